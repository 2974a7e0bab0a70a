// The version marker that the signed bytes of a release carry.
#include "files.hpp"
#include "release_marker.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ReleaseVersion, ReadsTheOneMarkerOfARelease) {
  const struct {
    std::string bytes;
    std::string version;  // empty when refused
  } cases[] = {
      {"\x7f"
       "ELF...\0VELARION-VERSION:1.0.1\0..."s,
       "1.0.1"},
      {"\0VELARION-VERSION:2.0.0-rc.1+b7\0"s, "2.0.0-rc.1+b7"},
      {"#!/bin/sh\nexit 0\n\0VELARION-VERSION:v1.0.01\0\n"s, "v1.0.01"},
      // The tag alone, as the updater's own code holds it, is no marker.
      {"\0VELARION-VERSION\0 and \0VELARION-VERSION:\0"s, ""},
      {"VELARION-VERSION:1.0.1\0"s, ""},                              // no NUL before it
      {"\0VELARION-VERSION:1.0.1"s, ""},                              // no NUL after it
      {"\0VELARION-VERSION:1.0.1\n\0"s, ""},                          // not a version
      {"\0VELARION-VERSION:1.0.1\0\0VELARION-VERSION:1.0.1\0"s, ""},  // two
      {"\0VELARION-VERSION:"s + std::string(65, '1') + "\0"s, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto version = self_update::release_version(c.bytes);
    if (c.version.empty()) {
      EXPECT_FALSE(version) << c.bytes;
    } else {
      ASSERT_TRUE(version) << c.bytes << ": " << version.error().message;
      EXPECT_EQ(*version, c.version);
    }
  }
  EXPECT_EQ(self_update::release_version("").error().message,
            "the release carries no version marker");
  EXPECT_EQ(
      self_update::release_version("\0VELARION-VERSION:1\0VELARION-VERSION:2\0"s).error().message,
      "the release carries more than one version marker");
}

TEST(ReleaseVersion, TheBuiltProgramNamesItsOwnVersion) {
  const auto version =
      self_update::release_version(test_support::read_file(test_support::program_path()));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "1.0.0");
}

}  // namespace
