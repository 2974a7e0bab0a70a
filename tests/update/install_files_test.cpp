// Installations through the real program against what a hostile local user
// or bad luck puts in their way: links and pipes under the staging name, a
// kill in the middle of the swap, a full disk, and a program owned by another
// user than the one who runs the Web HUD.
#include "install_fixture.hpp"
#include "self_update/update.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <signal.h>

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
  if (test_support::run_program("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "needs strace, allowed to trace";
  }
  start_command("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e",
                                    "inject=rename,renameat,renameat2:delay_exit=3000000",
                                    m_exe.string(), "ui", "-p", "0"});
  std::string children;
  std::ifstream("/proc/" + std::to_string(m_hud->pid) + "/task/" + std::to_string(m_hud->pid) +
                "/children") >>
      children;
  const pid_t hud = std::atoi(children.c_str());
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

// A disk that fills up while the staging file is written (a small tmpfs
// holding the program, in a mount namespace of the HUD's own): nothing of
// the staging file stays.
TEST_F(InstallFiles, ADiskFullLeavesNoStagingFile) {
  if (!mount_namespaces_work()) {
    GTEST_SKIP() << "needs mount namespaces (root)";
  }
  const auto size = fs::file_size(m_exe) + 1024 * 1024;
  start_command("/usr/bin/unshare",
                {"--mount", "--propagation", "private", "/bin/sh", "-c",
                 "/bin/mount -t tmpfs -o size=\"$3\" tmpfs \"$1\" && /bin/cp \"$2\" \"$1/\" && "
                 "exec \"$1/velarion-container\" ui -p 0",
                 "sh", m_app.string(), test_support::program_path(), std::to_string(size)});
  const fs::path release = m_srv / "large";
  update_test::write_file(release,
                          std::string(4 * 1024 * 1024, 'x') + update_test::version_marker("1.0.1"));
  const std::string url = server().base + "/files/large";
  install(sign_release(release, "1.0.1", url));
  EXPECT_EQ(updater_out(), available("1.0.1") + downloading("1.0.1", url) +
                               verified("1.0.1", fs::file_size(release)));
  EXPECT_EQ(updater_err(), swap_failed("Failed to write new binary to staging path"));
  EXPECT_EQ(folder_contents(seen_by_hud(m_app)), (Folder{{"velarion-container", m_program_bytes}}));
}

// A root HUD updating a program of another user's: the release keeps the
// program's owner and group, and never a setuid or setgid bit.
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
    struct stat installed {};
    ASSERT_EQ(stat(m_exe.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_uid, c.uid);
    EXPECT_EQ(installed.st_gid, c.gid);
    EXPECT_EQ(installed.st_mode & 07777, c.installed);
  }
}

}  // namespace
