// Tests of Java discovery: version parsing and comparison, the version
// probe of a real launcher, the host installation found through JAVA_HOME
// or a chain of links from the javac on PATH, and the search-path lookup,
// which passes over what a relative entry finds unless it can be trusted.
#include "src/main/cpp/strel_java.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/test/cpp/platform_test_util.h"

namespace strel {
namespace {

using platform_test::Canonical;
using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::TempDir;
using platform_test::WriteWholeFile;

// The launcher output formats of real JDKs, and texts that are not one.
TEST(ReadJvmVersionTest, ExtractsTheQuotedVersion) {
  struct Row {
    const char* output;
    const char* version;
  };
  const Row rows[] = {
      {"java version \"1.8.0_131\"\nJava(TM) SE Runtime Environment\n",
       "1.8.0_131"},
      {"openjdk version \"11.0.2\" 2019-01-15\nOpenJDK Runtime Environment\n",
       "11.0.2"},
      {"Picked up JAVA_TOOL_OPTIONS: x\nopenjdk version \"17.0.9\"", "17.0.9"},
      {"no marker here", ""},
      {"", ""},
      {"version 1.8", ""},
      {"java version \"21-ea", "21-ea"},
      {"java version \"\"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.version, ReadJvmVersion(row.output))
        << "output: " << row.output;
  }
}

TEST(CheckJavaVersionIsAtLeastTest, ComparesComponentByComponent) {
  struct Row {
    const char* version;
    const char* minimum;
    bool at_least;
  };
  const Row rows[] = {
      {"1.8.0_131", "1.8", true}, {"1.7.0_80", "1.8", false},
      {"9", "1.8", true},         {"1.8", "1.8.0", true},
      {"1.8", "1.8.1", false},    {"1.8.0_131", "1.8.0", true},
      {"11.0.2", "11", true},     {"17", "8", true},
      {"8", "17", false},         {"1.8", "1.8.0.0", true},
      {"1.8", "1.8.00", false},   {"", "0", true},
      {"", "1", false},           {"abc", "0", true},
      {"10", "9.9", true},        {"1.10", "1.9", true},
      {"99999999999", "1", true}, {"17.0.9", "17.0.10", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.at_least, CheckJavaVersionIsAtLeast(row.version, row.minimum))
        << row.version << " against " << row.minimum;
  }
}

// Release files as JDKs write them, and texts that must not yield a version.
TEST(ParseReleaseJavaVersionTest, TakesTheQuotedJavaVersionLine) {
  struct Row {
    const char* name;
    const char* text;
    const char* version;
  };
  const Row rows[] = {
      {"jdk 17",
       "IMPLEMENTOR=\"Debian\"\nJAVA_RUNTIME_VERSION=\"17.0.15+6\"\n"
       "JAVA_VERSION=\"17.0.15\"\nMODULES=\"java.base\"\n",
       "17.0.15"},
      {"jdk 8 first line", "JAVA_VERSION=\"1.8.0_292\"\nOS_NAME=\"Linux\"\n",
       "1.8.0_292"},
      {"no newline at the end", "A=1\nJAVA_VERSION=\"25\"", "25"},
      {"first of two", "JAVA_VERSION=\"11\"\nJAVA_VERSION=\"17\"\n", "11"},
      {"only inside another key", "MY_JAVA_VERSION=\"17\"\n", ""},
      {"unquoted", "JAVA_VERSION=17\n", ""},
      {"no closing quote", "JAVA_VERSION=\"17\n\"x\"\n", ""},
      {"cut short", "JAVA_VERSION=\"17", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.version, ParseReleaseJavaVersion(row.text)) << row.name;
  }
}

// The release file is read only when it is a plain file of sane size: a
// FIFO in its place must not block the client.
TEST(ReadJavabaseReleaseVersionTest, ReadsOnlyARegularFile) {
  TempDir dir;
  EXPECT_EQ("", ReadJavabaseReleaseVersion(dir.path()));
  WriteWholeFile(dir.Join("release"), "JAVA_VERSION=\"11.0.2\"\n");
  EXPECT_EQ("11.0.2", ReadJavabaseReleaseVersion(dir.path()));
  WriteWholeFile(dir.Join("release"),
                 std::string(1 << 20, '#') + "\nJAVA_VERSION=\"11\"\n");
  EXPECT_EQ("", ReadJavabaseReleaseVersion(dir.path()));
  ASSERT_EQ(0, unlink(dir.Join("release").c_str()));
  ASSERT_EQ(0, mkfifo(dir.Join("release").c_str(), 0644));
  EXPECT_EQ("", ReadJavabaseReleaseVersion(dir.path()));

  const std::string real = "/usr/lib/jvm/java-17-openjdk-amd64";
  if (access((real + "/release").c_str(), R_OK) == 0) {
    EXPECT_THAT(ReadJavabaseReleaseVersion(real), ::testing::StartsWith("17"));
  }
}

// Only JVMs before 13 get -Xverify:none; an unknown version does not.
TEST(JvmAcceptsVerifyNoneTest, OnlyBeforeThirteen) {
  struct Row {
    const char* version;
    bool accepts;
  };
  const Row rows[] = {
      {"1.8.0_131", true}, {"9", true},   {"11.0.2", true},
      {"12.0.2", true},    {"13", false}, {"13-ea", false},
      {"17.0.15", false},  {"25", false}, {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.accepts, JvmAcceptsVerifyNone(row.version)) << row.version;
  }
}

TEST(JavaNamesTest, SharedLibraryAndLauncherPath) {
  EXPECT_TRUE(IsSharedLibrary("libunix.so"));
  EXPECT_TRUE(IsSharedLibrary(".so"));
  EXPECT_FALSE(IsSharedLibrary("libunix.so.1"));
  EXPECT_FALSE(IsSharedLibrary("so"));
  EXPECT_FALSE(IsSharedLibrary("libunix.dylib"));
  EXPECT_EQ("bin/java", GetJavaBinaryUnderJavabase());
}

// The host's JDK answers the probe; a launcher that prints no version, or
// does not exist, gives the empty version.
TEST(GetJvmVersionTest, AsksARealLauncher) {
  const std::string java = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
  if (access(java.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no JDK 17 at " << java;
  }
  const std::string version = GetJvmVersion(java);
  EXPECT_THAT(version, ::testing::StartsWith("17"));
  EXPECT_TRUE(CheckJavaVersionIsAtLeast(version, "1.8"));

  TempDir dir;
  const std::string fake = dir.Join("java");
  WriteWholeFile(fake, "#!/bin/sh\necho \"args: $0 $*\" >&2\n");
  chmod(fake.c_str(), 0755);
  EXPECT_EQ("", GetJvmVersion(fake));
  EXPECT_EQ("", GetJvmVersion(dir.Join("missing")));
}

class DefaultJavabaseTest : public ::testing::Test {
 protected:
  // Runs GetDefaultHostJavabase in a child with the given JAVA_HOME (unset
  // when null) and PATH; its result goes to the child's stdout.
  std::unique_ptr<ForkedChild> Run(const char* java_home,
                                   const std::string& path) {
    return std::make_unique<ForkedChild>([=]() {
      if (java_home == nullptr) {
        unsetenv("JAVA_HOME");
      } else {
        setenv("JAVA_HOME", java_home, 1);
      }
      setenv("PATH", path.c_str(), 1);
      printf("%s", GetDefaultHostJavabase([] { return "17"; }).c_str());
      return 0;
    });
  }

  TempDir dir_;
};

TEST_F(DefaultJavabaseTest, JavaHomeWinsUnchanged) {
  auto child = Run("/opt/some jdk/", "/nonexistent");
  EXPECT_EQ(0, ExitCode(child->Wait()));
  EXPECT_EQ("/opt/some jdk/", child->Stdout());
}

// javac on PATH is a link to a link to the real launcher; the installation
// is the parent of the real bin directory, not of either link.
TEST_F(DefaultJavabaseTest, FollowsAChainOfLinksToTheRealInstallation) {
  const std::string root = Canonical(dir_.path());
  for (const char* sub :
       {"/jdk", "/jdk/bin", "/links", "/links/bin", "/path"}) {
    ASSERT_EQ(0, mkdir((root + sub).c_str(), 0755));
  }
  WriteWholeFile(root + "/jdk/bin/javac", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((root + "/jdk/bin/javac").c_str(), 0755));
  ASSERT_EQ(
      0, symlink("../../jdk/bin/javac", (root + "/links/bin/javac").c_str()));
  ASSERT_EQ(0, symlink((root + "/links/bin/javac").c_str(),
                       (root + "/path/javac").c_str()));

  for (const char* java_home : {static_cast<const char*>(nullptr), ""}) {
    auto child = Run(java_home, root + "/path");
    EXPECT_EQ(0, ExitCode(child->Wait())) << child->Stderr();
    EXPECT_EQ(root + "/jdk", child->Stdout());
  }
}

// No Java at all: the message names the minimum, the three places looked
// at and the package to install.
TEST_F(DefaultJavabaseTest, NoJavacEndsWith36) {
  auto child = Run(nullptr, dir_.path());
  EXPECT_EQ(36, ExitCode(child->Wait()));
  EXPECT_EQ(NoJavaFoundMessage("17") + "\n", child->Stderr());
  EXPECT_THAT(child->Stderr(),
              ::testing::StartsWith("Could not find javac: JAVA_HOME is not "
                                    "set and there is no javac on PATH.\n"));
  for (const char* part : {"a JDK 17 or newer", "--host_javabase", "JAVA_HOME",
                           "javac is on PATH", "default-jdk-headless"}) {
    EXPECT_THAT(child->Stderr(), ::testing::HasSubstr(part));
  }
  EXPECT_THAT(NoJavaFoundMessage(""), ::testing::HasSubstr("needs a JDK."));
}

class WhichTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* sub :
         {"/dirs", "/dirs/tool", "/noexec", "/bin", "/cwd", "/links"}) {
      ASSERT_EQ(0, mkdir((root_ + sub).c_str(), 0755));
    }
    MakeFile("/noexec/tool", 0644);
    MakeFile("/bin/tool", 0755);
    MakeFile("/cwd/tool", 0755);
    ASSERT_EQ(0, symlink((root_ + "/bin/tool").c_str(),
                         (root_ + "/links/tool").c_str()));
  }
  void MakeFile(const std::string& name, mode_t mode) {
    WriteWholeFile(root_ + name, "#!/bin/sh\n");
    ASSERT_EQ(0, chmod((root_ + name).c_str(), mode));
  }
  // Which("tool") in a child running in <root>/cwd with the given PATH.
  std::unique_ptr<ForkedChild> Run(const std::string& path) {
    const std::string cwd = root_ + "/cwd";
    return std::make_unique<ForkedChild>([=]() {
      if (chdir(cwd.c_str()) != 0) return 1;
      setenv("PATH", path.c_str(), 1);
      printf("%s", Which("tool").c_str());
      return 0;
    });
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(WhichTest, FindsTheFirstExecutableRegularFile) {
  struct Row {
    std::string path;
    std::string found;
  };
  const Row rows[] = {
      {root_ + "/dirs:" + root_ + "/noexec:" + root_ + "/bin",
       root_ + "/bin/tool"},
      {":" + root_ + "/bin", "./tool"},
      {root_ + "/noexec::" + root_ + "/bin", "./tool"},
      {root_ + "/noexec:", "./tool"},
      {root_ + "/links:" + root_ + "/bin", root_ + "/links/tool"},
      {root_ + "/dirs:" + root_ + "/noexec", ""},
      {"/nonexistent", ""},
  };
  for (const Row& row : rows) {
    auto child = Run(row.path);
    EXPECT_EQ(0, ExitCode(child->Wait())) << row.path;
    EXPECT_EQ(row.found, child->Stdout()) << "PATH=" << row.path;
  }
}

// What an empty or relative PATH entry finds lies below the working
// directory, which may be another user's: it is used only when it and the
// way to it are the user's or root's, else skipped with a warning naming it
// and its owner, and the search goes on. An absolute entry is the user's
// choice as it stands.
TEST_F(WhichTest, WhatARelativeEntryFindsMustBeTrusted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  ASSERT_EQ(0, mkdir((root_ + "/cwd/sub").c_str(), 0755));
  MakeFile("/cwd/sub/tool", 0755);
  ASSERT_EQ(0, lchown((root_ + "/cwd/tool").c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink((root_ + "/bin/tool").c_str(),
                       (root_ + "/cwd/linked").c_str()));
  ASSERT_EQ(0, lchown((root_ + "/cwd/linked").c_str(), 65534, 65534));
  ASSERT_EQ(0, mkdir((root_ + "/cwd/linked_dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("../linked", (root_ + "/cwd/linked_dir/tool").c_str()));
  const std::string skipped = "WARNING: Ignoring '";
  struct Row {
    std::string path;
    std::string found;
    std::string warning;  // the start of the one warning, or "" for none
  };
  const Row rows[] = {
      {":" + root_ + "/bin", root_ + "/bin/tool",
       skipped +
           "./tool', owned by uid 65534 (nobody), found through the PATH "
           "entry '', which is relative to the working directory: it cannot "
           "be trusted: '" +
           root_ + "/cwd/tool' owned by uid 65534"},
      {root_ + "/noexec:", "", skipped + "./tool', owned by uid 65534"},
      {"sub:" + root_ + "/bin", "sub/tool", ""},
      // A link of the user's that leads through a link of another user's.
      {"linked_dir:" + root_ + "/bin", root_ + "/bin/tool",
       skipped +
           "linked_dir/tool', owned by uid 0 (root), found through the "
           "PATH entry 'linked_dir', which is relative to the working "
           "directory: it cannot be trusted: '" +
           root_ + "/cwd/linked' is a symbolic link owned by uid 65534"},
      {root_ + "/cwd", root_ + "/cwd/tool", ""},
  };
  for (const Row& row : rows) {
    auto child = Run(row.path);
    EXPECT_EQ(0, ExitCode(child->Wait())) << row.path;
    EXPECT_EQ(row.found, child->Stdout()) << "PATH=" << row.path;
    const std::string warnings = child->Stderr();
    if (row.warning.empty()) {
      EXPECT_EQ("", warnings) << "PATH=" << row.path;
    } else {
      EXPECT_THAT(warnings, ::testing::StartsWith(row.warning))
          << "PATH=" << row.path;
      EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), '\n'))
          << warnings;
    }
  }
}

TEST_F(WhichTest, EmptyPathEndsWith36) {
  auto child = Run("");
  EXPECT_EQ(36, ExitCode(child->Wait()));
  EXPECT_EQ("Could not get PATH to find tool\n", child->Stderr());
}

}  // namespace
}  // namespace strel
