// Where the Windows side gets its names and reads its tools' text: the
// process snapshot, and tasklist's text in the console's OEM code page.
#include "files.hpp"
#include "stand_in_tools.hpp"
#include "windows/process_snapshot_win32.hpp"
#include "windows/windows_tools.hpp"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace host_inspect {
namespace {

using test_support::read_fixture;

// The OEM code page of the system's locale: what the console tools write in.
// (This program's own code pages are UTF-8, by its manifest.)
unsigned system_oem_code_page() {
  wchar_t digits[8] = {};
  ::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE, digits, 8);
  return static_cast<unsigned>(std::wcstoul(digits, nullptr, 10));
}

TEST(Manifest, TheTestsRunInTheProgramsUtf8CodePages) {
  EXPECT_EQ(::GetACP(), static_cast<unsigned>(CP_UTF8));
  EXPECT_EQ(::GetOEMCP(), static_cast<unsigned>(CP_UTF8));
}

TEST(ProcessSnapshot, NamesThisProcessAndTheOthersOfTheSystem) {
  const auto names = names_from_process_snapshot();
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_TRUE(names->contains(::GetCurrentProcessId()));
  EXPECT_EQ(names->at(::GetCurrentProcessId()), "windows_unit_tests.exe");
  EXPECT_GT(names->size(), 1U);
}

class TaskListFallback : public test_support::StandInTools {};

TEST_F(TaskListFallback, NamesInTheOemCodePageArriveWhole) {
  // A German tasklist writes code page 850, where 0x82 is "é" and 0xA4 "ñ"
  // (as in 437, the code page of an English console).
  ASSERT_TRUE(system_oem_code_page() == 850 || system_oem_code_page() == 437);
  install("tasklist", read_fixture("windows/tasklist-de.cp850.csv"));
  const ProcessNameTable names = names_from_task_list();
  EXPECT_EQ(names.size(), 5U);
  EXPECT_EQ(names.at(29320), "Caf\xC3\xA9-Kasse.exe");
  EXPECT_EQ(names.at(30448), "Se\xC3\xB1or.exe");
  EXPECT_EQ(names.at(4), "System");
}

TEST(OemCodePage, ToolTextInTheConsoleCodePageReadsAsItsUtf8Twin) {
  // Run once per console code page (the test's locale chooses it).
  struct Pair {
    unsigned code_page;
    const char* oem;
    const char* utf8;
  };
  const Pair pairs[] = {
      {850, "netstat-de.cp850.txt", "netstat-de.utf8.txt"},
      {850, "netstat-fr.cp850.txt", "netstat-fr.utf8.txt"},
      {850, "netstat-es.cp850.txt", "netstat-es.utf8.txt"},
      {932, "netstat-ja.cp932.txt", "netstat-ja.utf8.txt"},
      {866, "netstat-ru.cp866.txt", "netstat-ru.utf8.txt"},
  };
  int checked = 0;
  for (const auto& pair : pairs) {
    const std::string utf8 = read_fixture(std::string("windows/") + pair.utf8);
    EXPECT_EQ(decode_tool_text(utf8), utf8) << pair.utf8;
    if (pair.code_page == system_oem_code_page()) {
      EXPECT_EQ(decode_tool_text(read_fixture(std::string("windows/") + pair.oem)), utf8)
          << pair.oem;
      ++checked;
    }
  }
  if (checked == 0) {
    GTEST_SKIP() << "no fixture in code page " << system_oem_code_page();
  }
}

}  // namespace
}  // namespace host_inspect
