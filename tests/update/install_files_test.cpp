// Installations through the real program against what a hostile local user
// or bad luck puts in their way: links and pipes under the staging name, a
// kill in the middle of the swap, a full disk, and a program owned by another
// user than the one who runs the Web HUD.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <thread>
#include <vector>

namespace {

using update_test::folder_contents;
using update_test::sign_release;
using Folder = std::map<std::string, std::string>;
namespace fs = std::filesystem;

class InstallFiles : public update_test::InstallTest {
 protected:
  // Installs the signed release of 1.0.1 into the running HUD and checks
  // that it went in.
  void install_release() {
    const auto release = add_release("release", "1.0.1");
    const std::string url = server().base + "/files/release";
    install(sign_release(release, "1.0.1", url));
    EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url) +
                                 verified("1.0.1", fs::file_size(release)) + swapped());
    EXPECT_EQ(updater_err(), "");
    EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
  }

  // A fresh copy of the program, for the next HUD of a test.
  void reset_program() {
    m_hud.reset();
    fs::remove_all(m_app);
    fs::create_directory(m_app);
    fs::copy_file(test_support::program_path(), m_exe);
  }

  // The folder as the HUD sees it, through mounts of its own.
  fs::path seen_by_hud(const fs::path& path) const {
    return "/proc/" + std::to_string(m_hud->pid) + "/root" + path.string();
  }
};

bool mount_namespaces_work() {
  return test_support::run_program("/usr/bin/unshare", {"--mount", "/bin/true"}).status == 0;
}

bool strace_works() {
  return test_support::run_program("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status == 0;
}

// The HUD that strace (`tracer`) started.
pid_t traced_child(pid_t tracer) {
  std::string children;
  std::ifstream("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                "/children") >>
      children;
  return std::atoi(children.c_str());
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// The file system of tests/update/fuse_nolink.py mounted at `mount_point`,
// passing `root` through without hard links; unmounted with its owner.
struct NoLinkMount {
  fs::path mount_point;
  pid_t pid = -1;
  NoLinkMount(const fs::path& root, const fs::path& at) : mount_point(at) {
    pid = fork();
    if (pid == 0) {
      execl("/usr/bin/python3", "python3", VC_FUSE_NOLINK, root.c_str(), at.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !mounted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" " + mount_point.string() + " fuse") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  ~NoLinkMount() {
    (void)test_support::run_program("/bin/umount", {"-l", mount_point.string()});
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  NoLinkMount(const NoLinkMount&) = delete;
  NoLinkMount& operator=(const NoLinkMount&) = delete;
};

bool fuse_works() {
  return geteuid() == 0 && fs::exists("/dev/fuse") &&
         test_support::run_program("/usr/bin/python3", {"-c", "import fuse"}).status == 0;
}

// The name a staging file had when it was named after the process ID, which
// anybody can read: a link or a pipe planted there must not be followed.
TEST_F(InstallFiles, NeverWritesThroughWhatIsPlantedUnderAStagingName) {
  const fs::path secret = m_dir.path / "secret";
  const struct {
    const char* kind;
    void (*plant)(const fs::path& at, const fs::path& secret);
  } cases[] = {
      {"symbolic link",
       [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
      {"hard link",
       [](const fs::path& at, const fs::path& target) { fs::create_hard_link(target, at); }},
      {"pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    reset_program();
    update_test::write_file(secret, "another user's file", fs::perms(0600));
    start();
    const fs::path planted = m_app / (".update_new_" + std::to_string(m_hud->pid) + ".tmp");
    c.plant(planted, secret);
    install_release();
    EXPECT_EQ(test_support::read_file(secret), "another user's file");
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_exe)));
    EXPECT_EQ(fs::hard_link_count(m_exe), 1U);
    EXPECT_EQ(test_support::run_program(m_exe.string(), {}).out, "release 1.0.1\n");
  }
}

// strace holds the swap's rename back for three seconds after the kernel did
// it, and the HUD is killed in that time: the executable was never missing.
TEST_F(InstallFiles, AKillDuringTheSwapLeavesAnExecutableInPlace) {
  if (!strace_works()) {
    GTEST_SKIP() << "needs strace, allowed to trace";
  }
  start_command("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e",
                                    "inject=rename,renameat,renameat2:delay_exit=3000000",
                                    m_exe.string(), "ui", "-p", "0"});
  const pid_t hud = traced_child(m_hud->pid);
  ASSERT_GT(hud, 0);
  const auto release = add_release("release", "1.0.1");
  offer(sign_release(release, "1.0.1", server().base + "/files/release"));
  const fs::path backup = m_app / "velarion-container.old";
  for (int i = 0; i < 3000 && !fs::exists(fs::symlink_status(backup)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(backup)) << updater_out() << updater_err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(hud, SIGKILL), 0);
  for (int i = 0; i < 1000 && m_hud->running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(m_exe)));
  const std::string now = test_support::read_file(m_exe);
  EXPECT_TRUE(now == m_program_bytes || now == test_support::read_file(release));
  EXPECT_EQ(test_support::read_file(backup), m_program_bytes);
}

// A file system without hard links (a FUSE passthrough whose link() fails):
// the backup is a copy, made under a name of the updater's and renamed into
// place whole. Killed in the middle of the copy (strace holds each piece of
// it back), the HUD leaves the executable as it was and no backup at all,
// never a cut one; the next start removes the unfinished copy, and an
// installation then keeps a whole backup.
TEST_F(InstallFiles, WithoutHardLinksTheBackupIsWholeOrAbsent) {
  if (!fuse_works() || !strace_works()) {
    GTEST_SKIP() << "needs root, /dev/fuse, python3-fuse and strace";
  }
  const fs::path backing = m_dir.path / "backing";
  fs::create_directory(backing);
  fs::rename(m_exe, backing / "velarion-container");
  const NoLinkMount mount(backing, m_app);
  ASSERT_TRUE(mount.mounted());
  const fs::path backup = m_app / "velarion-container.old";
  const auto release = add_release("release", "1.0.1");
  const std::string url = server().base + "/files/release";

  start_command("/usr/bin/strace",
                {"-f", "-qq", "-o", "/dev/null", "-e", "inject=sendfile:delay_exit=1000000",
                 m_exe.string(), "ui", "-p", "0"});
  const pid_t hud = traced_child(m_hud->pid);
  ASSERT_GT(hud, 0);
  offer(sign_release(release, "1.0.1", url));
  for (int i = 0; i < 3000 && names_starting(m_app, ".update_old_").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(names_starting(m_app, ".update_old_").size(), 1U) << updater_out() << updater_err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(kill(hud, SIGKILL), 0);
  for (int i = 0; i < 1000 && m_hud->running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(test_support::read_file(m_exe) == m_program_bytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  const auto unfinished = names_starting(m_app, ".update_old_");
  ASSERT_EQ(unfinished.size(), 1U);
  EXPECT_LT(fs::file_size(m_app / unfinished[0]), m_program_bytes.size());

  m_hud.reset();
  start();
  EXPECT_EQ(names_starting(m_app, ""), (std::vector<std::string>{"velarion-container"}));
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_err(), "");
  auto names = names_starting(m_app, "");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velarion-container", "velarion-container.old"}));
  EXPECT_EQ(test_support::read_file(m_exe), test_support::read_file(release));
  // (Compared whole, not shown: the program is megabytes long.)
  EXPECT_TRUE(test_support::read_file(backup) == m_program_bytes);
}

// Each way the staging file cannot be had says why, with the system's
// reason: a disk that fills up (a small tmpfs holding the program), a
// read-only folder (a read-only bind mount), a folder the HUD's user may not
// write to, and a program owned by another user than the HUD's (run as
// nobody). Nothing of the staging file stays.
TEST_F(InstallFiles, StagingFailuresNameTheSystemsReason) {
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (!mount_namespaces_work() || geteuid() != 0 || nobody == nullptr || nogroup == nullptr) {
    GTEST_SKIP() << "needs root, mount namespaces and the user nobody, group nogroup";
  }
  const std::string as_nobody = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  const std::string prefix = "Failed to write new binary to staging path: ";
  const struct {
    const char* fault;
    std::string script;  // $1 the folder, $2 the program, $3 a size
    bool folder_of_nobody;
    std::string message;
  } cases[] = {
      {"disk full",
       "/bin/mount -t tmpfs -o size=\"$3\" tmpfs \"$1\" && /bin/cp \"$2\" \"$1/\" && "
       "exec \"$1/velarion-container\" ui -p 0",
       false, prefix + "writing it failed: No space left on device"},
      {"read-only",
       "/bin/mount --bind \"$1\" \"$1\" && /bin/mount -o remount,bind,ro \"$1\" && "
       "exec \"$1/velarion-container\" ui -p 0",
       false, prefix + "cannot create a file in " + m_app.string() + ": Read-only file system"},
      {"permission", "exec " + as_nobody + "\"$1/velarion-container\" ui -p 0", false,
       prefix + "cannot create a file in " + m_app.string() + ": Permission denied"},
      {"owner", "exec " + as_nobody + "\"$1/velarion-container\" ui -p 0", true,
       prefix + "cannot give it the owner and group of the executable: Operation not permitted"},
  };
  const fs::path release = m_srv / "large";
  update_test::write_file(release,
                          std::string(4 * 1024 * 1024, 'x') + update_test::version_marker("1.0.1"));
  const std::string url = server().base + "/files/large";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    reset_program();
    if (c.folder_of_nobody) {
      ASSERT_EQ(chown(m_app.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
    }
    const auto size = fs::file_size(m_exe) + 1024 * 1024;
    start_command("/usr/bin/unshare",
                  {"--mount", "--propagation", "private", "/bin/sh", "-c", c.script, "sh",
                   m_app.string(), test_support::program_path(), std::to_string(size)});
    install(sign_release(release, "1.0.1", url));
    EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url) +
                                 verified("1.0.1", fs::file_size(release)));
    EXPECT_EQ(updater_err(), swap_failed(c.message));
    EXPECT_EQ(folder_contents(seen_by_hud(m_app)),
              (Folder{{"velarion-container", m_program_bytes}}));
  }
}

// A root HUD updating a program of another user's: the release and the
// backup keep the program's owner and group, and never a setuid or setgid bit.
TEST_F(InstallFiles, KeepsOwnerAndGroupAndDropsSetuidAndSetgid) {
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (geteuid() != 0 || nobody == nullptr || nogroup == nullptr) {
    GTEST_SKIP() << "needs root and the user nobody, group nogroup";
  }
  const struct {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t installed;
  } cases[] = {
      {nobody->pw_uid, nogroup->gr_gid, 0750, 0750},
      {0, 0, 06755, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    reset_program();
    ASSERT_EQ(chown(m_exe.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(m_exe.c_str(), c.mode), 0);
    start();
    install_release();
    // The new release and the backup of the old one alike.
    for (const fs::path& path : {m_exe, m_app / "velarion-container.old"}) {
      struct stat installed {};
      ASSERT_EQ(stat(path.c_str(), &installed), 0);
      EXPECT_EQ(installed.st_uid, c.uid) << path;
      EXPECT_EQ(installed.st_gid, c.gid) << path;
      EXPECT_EQ(installed.st_mode & 07777, c.installed) << path;
    }
  }
}

}  // namespace
