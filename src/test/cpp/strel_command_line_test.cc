// Tests of the server command line: the whole argument vector for default
// and changed startup options (compared in one assertion each, so a failure
// shows the full difference), the logging arguments, the option-source
// escaping, the restart reasons, and the Java version check against
// install archives that carry a "java.version" entry.
#include "src/main/cpp/strel_command_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/test/cpp/install_test_util.h"
#include "src/test/cpp/util/util_test_util.h"
#include "src/test/quote.h"

namespace strel {
namespace {

using install_test::ScopedGlobals;
using install_test::TempDir;
using install_test::TestInstallKey;
using install_test::WriteArchive;
using install_test::ZipEntry;
using quarn_test::Quote;

using Args = std::vector<std::string>;

// Inserts `items` just before the first element that starts with `prefix`.
void InsertBefore(Args* args, const std::string& prefix, const Args& items) {
  auto it = std::find_if(args->begin(), args->end(), [&](const std::string& a) {
    return a.compare(0, prefix.size(), prefix) == 0;
  });
  ASSERT_NE(args->end(), it) << prefix;
  args->insert(it, items.begin(), items.end());
}

void Replace(Args* args, const std::string& old_value, const Args& items) {
  auto it = std::find(args->begin(), args->end(), old_value);
  ASSERT_NE(args->end(), it) << old_value;
  it = args->erase(it);
  args->insert(it, items.begin(), items.end());
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    output_base_ = tmp_.Join("output");
    install_base_ = tmp_.Join("install/key");
    ASSERT_EQ(0, mkdir(output_base_.c_str(), 0755));
    StartupOptions* options = scoped_.options();
    options->output_base = output_base_;
    options->install_base = install_base_;
    globals->workspace = "/w/ws";
    globals->jvm_path = "/jdk/bin/java";
    globals->install_md5 = TestInstallKey();
    globals->extracted_binaries = {"A-server.jar", "install_base_key"};
  }

  // The vector for the default options of SetUp.
  Args DefaultArgs() const {
    const std::string embedded = install_base_ + "/_embedded_binaries";
    return {
        "quarn(w)",
        "-XX:+HeapDumpOnOutOfMemoryError",
        "-XX:HeapDumpPath=" + output_base_,
        "-Djava.util.logging.config.file=" + output_base_ +
            "/javalog.properties",
        "-Djava.library.path=" + embedded,
        "-Dfile.encoding=ISO-8859-1",
        "-jar",
        // The server finds its jars through the embedded binaries it
        // inherits on descriptor 3.
        "/proc/self/fd/3/A-server.jar",
        "--max_idle_secs=10800",
        "--connect_timeout_secs=10",
        "--install_base=" + install_base_,
        "--install_md5=" + std::string(TestInstallKey()),
        "--output_base=" + output_base_,
        "--workspace_directory=/w/ws",
        "--deep_execroot",
        "--experimental_oom_more_eagerly_threshold=100",
        "--nofatal_event_bus_exceptions",
        "--client_debug=false",
        "--product_name=Quarn",
        "--option_sources=",
    };
  }

  // A Java home given explicitly would appear on the command line, so the
  // default is steered through JAVA_HOME instead.
  install_test::ScopedEnv java_home_{"JAVA_HOME", "/jdk"};
  // The locale the client sets for the JVM on a host with a Latin-1 locale.
  install_test::ScopedEnv lc_ctype_{"LC_CTYPE", "en_US.ISO-8859-1"};
  TempDir tmp_;
  ScopedGlobals scoped_;
  std::string output_base_;
  std::string install_base_;
};

TEST_F(CommandLineTest, DefaultOptionsGiveTheStandardVector) {
  EXPECT_EQ(DefaultArgs(), GetArgumentArray());
  // The logging configuration it names was written.
  EXPECT_EQ(0, access((output_base_ + "/javalog.properties").c_str(), R_OK));
  // Nothing in it depends on the moment: a second call gives the same.
  EXPECT_EQ(GetArgumentArray(), GetArgumentArray());
}

// -Xverify:none only for a JVM known to be older than 13: newer ones warn
// about it on every start, and one that drops it would not start at all.
TEST_F(CommandLineTest, VerifyNoneOnlyForJvmsBeforeThirteen) {
  struct Row {
    const char* jvm_version;
    bool verify_none;
  };
  const Row rows[] = {
      {"1.8.0_292", true}, {"11.0.2", true}, {"12", true}, {"13", false},
      {"17.0.15", false},  {"25", false},    {"", false},
  };
  for (const Row& row : rows) {
    globals->jvm_version = row.jvm_version;
    Args expected = DefaultArgs();
    if (row.verify_none) {
      expected.insert(expected.begin() + 3, "-Xverify:none");
    }
    EXPECT_EQ(expected, GetArgumentArray())
        << "JVM version " << row.jvm_version;
  }
}

// The server is told the bases and its jar byte for byte: a blank, a
// backslash, a colon and a UTF-8 name are the user's and reach it unchanged.
TEST_F(CommandLineTest, PathsReachTheServerByteForByte) {
  output_base_ = tmp_.Join("out put\\b:c \xc3\xa9t\xc3\xa9");
  install_base_ = tmp_.Join("in stall\\b:c \xc3\xa9t\xc3\xa9/key");
  ASSERT_EQ(0, mkdir(output_base_.c_str(), 0755));
  scoped_.options()->output_base = output_base_;
  scoped_.options()->install_base = install_base_;
  EXPECT_EQ(DefaultArgs(), GetArgumentArray());
}

// Programs the server starts get their arguments, environment and working
// directory in the JVM's default charset: it must be the locale's.
TEST_F(CommandLineTest, FileEncodingFollowsTheLocaleSetForTheJvm) {
  install_test::ScopedEnv utf8("LC_CTYPE", "C.UTF-8");
  Args expected = DefaultArgs();
  std::replace(expected.begin(), expected.end(),
               std::string("-Dfile.encoding=ISO-8859-1"),
               std::string("-Dfile.encoding=UTF-8"));
  EXPECT_EQ(expected, GetArgumentArray());
}

// Each row changes the options or the process-wide state and edits the
// default vector to what the server must then receive.
TEST_F(CommandLineTest, ChangedOptionsChangeExactlyTheirElements) {
  struct Row {
    const char* name;
    std::function<void(StartupOptions*)> change;
    std::function<void(Args*)> expect;
  };
  const std::string embedded = install_base_ + "/_embedded_binaries";
  const std::vector<Row> rows = {
      {"batch with a policy",
       [](StartupOptions* o) {
         o->batch = true;
         o->invocation_policy = "policy text";
       },
       [&](Args* a) {
         Replace(a, "--max_idle_secs=10800", {"--batch"});
         InsertBefore(a,
                      "--product_name=", {"--invocation_policy=policy text"});
         // The JVM of batch mode is the client itself: the jars where
         // they lie.
         Replace(a, "/proc/self/fd/3/A-server.jar",
                 {embedded + "/A-server.jar"});
       }},
      {"policy in server mode travels per request",
       [](StartupOptions* o) { o->invocation_policy = "policy text"; },
       [](Args*) {}},
      {"empty policy in batch mode",
       [](StartupOptions* o) {
         o->batch = true;
         o->invocation_policy = "";
       },
       [&](Args* a) {
         Replace(a, "--max_idle_secs=10800", {"--batch"});
         Replace(a, "/proc/self/fd/3/A-server.jar",
                 {embedded + "/A-server.jar"});
       }},
      {"every boolean flipped",
       [](StartupOptions* o) {
         o->allow_configurable_attributes = true;
         o->deep_execroot = false;
         o->oom_more_eagerly = true;
         o->write_command_log = false;
         o->watchfs = true;
         o->fatal_event_bus_exceptions = true;
         o->client_debug = true;
       },
       [](Args* a) {
         InsertBefore(a, "--deep_execroot",
                      {"--allow_configurable_attributes"});
         Replace(a, "--deep_execroot", {"--nodeep_execroot"});
         InsertBefore(a, "--experimental_oom_more_eagerly_threshold=",
                      {"--experimental_oom_more_eagerly"});
         Replace(a, "--nofatal_event_bus_exceptions",
                 {"--nowrite_command_log", "--watchfs",
                  "--fatal_event_bus_exceptions"});
         Replace(a, "--client_debug=false", {"--client_debug=true"});
       }},
      {"numbers",
       [](StartupOptions* o) {
         o->command_port = 7;
         o->max_idle_secs = 0;
         o->connect_timeout_secs = 120;
         o->oom_more_eagerly_threshold = 0;
       },
       [](Args* a) {
         Replace(a, "--max_idle_secs=10800",
                 {"--max_idle_secs=0", "--command_port=7"});
         Replace(a, "--connect_timeout_secs=10",
                 {"--connect_timeout_secs=120"});
         Replace(a, "--experimental_oom_more_eagerly_threshold=100",
                 {"--experimental_oom_more_eagerly_threshold=0"});
       }},
      {"jvm debugging, profile, explicit Java home",
       [](StartupOptions* o) {
         o->host_jvm_debug = true;
         o->host_jvm_profile = "rel/profile";
         o->host_javabase = "/opt/jdk";
       },
       [](Args* a) {
         InsertBefore(a, "-jar",
                      {"-Xdebug",
                       "-Xrunjdwp:transport=dt_socket,server=y,address=5005"});
         InsertBefore(a, "--product_name=",
                      {"--host_javabase=/opt/jdk", "--host_jvm_debug",
                       "--host_jvm_profile=rel/profile"});
       }},
      {"host jvm args, twice each",
       [](StartupOptions* o) {
         o->host_jvm_args = {"-Xmx1g", "-Dx=y"};
       },
       [](Args* a) {
         InsertBefore(a, "-jar", {"-Xmx1g", "-Dx=y"});
         InsertBefore(a, "--product_name=",
                      {"--host_jvm_args=-Xmx1g", "--host_jvm_args=-Dx=y"});
       }},
      {"option sources in key order, escaped",
       [](StartupOptions* o) {
         o->option_sources = {{"host_jvm_args", "/home/u/.quarnrc"},
                              {"batch", ""},
                              {"a:b", "x_y:z"}};
       },
       [](Args* a) {
         Replace(a, "--option_sources=",
                 {"--option_sources=a_Cb:x_Uy_Cz:batch::host_Ujvm_Uargs:/home/"
                  "u/.quarnrc"});
       }},
      {"shared libraries, directory once per library",
       [](StartupOptions*) {
         globals->extracted_binaries = {"A-server.jar", "lib/a.so",  "lib/b.so",
                                        "top.so",       "lib/c.sox", "lib/"};
       },
       [embedded](Args* a) {
         Replace(a, "-Djava.library.path=" + embedded,
                 {"-Djava.library.path=" + embedded + "/lib:" + embedded +
                  "/lib:" + embedded + "/"});
       }},
      {"workspace directly under the root",
       [](StartupOptions*) { globals->workspace = "/ws"; },
       [](Args* a) {
         Replace(a, "quarn(w)", {"quarn()"});
         Replace(a, "--workspace_directory=/w/ws",
                 {"--workspace_directory=/ws"});
       }},
      {"no workspace", [](StartupOptions*) { globals->workspace = ""; },
       [](Args* a) {
         Replace(a, "quarn(w)", {"quarn()"});
         Replace(a, "--workspace_directory=/w/ws", {"--workspace_directory="});
       }},
      {"deeper workspace names its parent",
       [](StartupOptions*) { globals->workspace = "/home/u/src/proj"; },
       [](Args* a) {
         Replace(a, "quarn(w)", {"quarn(src)"});
         Replace(a, "--workspace_directory=/w/ws",
                 {"--workspace_directory=/home/u/src/proj"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedGlobals scoped;
    scoped.options()->output_base = output_base_;
    scoped.options()->install_base = install_base_;
    globals->workspace = "/w/ws";
    globals->jvm_path = "/jdk/bin/java";
    globals->install_md5 = TestInstallKey();
    globals->extracted_binaries = {"A-server.jar", "install_base_key"};
    row.change(scoped.options());
    Args expected = DefaultArgs();
    row.expect(&expected);
    testing::internal::CaptureStderr();
    const Args actual = GetArgumentArray();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(expected, actual);
    EXPECT_EQ(scoped.options()->host_jvm_debug
                  ? "Running host JVM under debugger (listening on TCP port "
                    "5005).\n"
                  : "",
              err);
  }
}

// The server's part is made from the rows alone: a row planted at the end
// of the table reaches the server (before the product name, after every
// other row) and the server's option table, with no other edit.
TEST_F(CommandLineTest, APlantedRowReachesTheServerWithNoOtherEdit) {
  std::vector<StartupOptionRow> rows(StartupOptionRows().begin(),
                                     StartupOptionRows().end());
  StartupOptionRow planted{};
  for (const StartupOptionRow& row : rows) {
    if (std::string(row.name) == "io_nice_level") planted = row;
  }
  ASSERT_NE(nullptr, planted.name);
  planted.name = "planted_level";
  planted.server = ServerForm::kAlways;
  rows.push_back(planted);
  const StartupOptionTable table(rows.data(), rows.size());

  StartupOptions* options = scoped_.options();
  options->io_nice_level = 3;
  const ServerFacts facts{globals->install_md5, globals->workspace};
  Args with_row;
  AddServerPart(table, *options, facts, &with_row);
  Args expected;
  AddServerPart(StartupOptionRows(), *options, facts, &expected);
  InsertBefore(&expected, "--product_name=", {"--planted_level=3"});
  EXPECT_EQ(expected, with_row);

  const std::string server_table = ServerOptionTable(table);
  EXPECT_NE(std::string::npos,
            server_table.find("\nplanted_level\tinteger\t-1\t-2147483648\t7\n"))
      << server_table;
  EXPECT_EQ(server_table.size(), ServerOptionTable(StartupOptionRows()).size() +
                                     strlen("planted_level\tinteger\t-1\t"
                                            "-2147483648\t7\n"));
}

// The option name of a server argument: "--nowatchfs" -> "watchfs" when
// only "watchfs" is in the table, "--x=1" -> "x".
std::string ServerOptionName(const std::string& arg,
                             const std::map<std::string, std::string>& kinds) {
  std::string name = arg.substr(2, arg.find('=') - 2);
  if (kinds.count(name) == 0 && name.compare(0, 2, "no") == 0 &&
      kinds.count(name.substr(2)) != 0) {
    name = name.substr(2);
  }
  return name;
}

// Every element the client can put into the server's part is an option of
// the table the server parses with, of the kind the element needs (a bare
// "--x" or "--nox" only for a flag): with every option set and with none,
// in both modes.
TEST_F(CommandLineTest, TheServerTableTakesEveryElementOfTheServerPart) {
  std::map<std::string, std::string> kinds;
  std::istringstream lines(ServerOptionTable(StartupOptionRows()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(std::string::npos, tab) << line;
    kinds[line.substr(0, tab)] =
        line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
  }
  for (bool batch : {false, true}) {
    for (bool everything : {false, true}) {
      SCOPED_TRACE(std::string(batch ? "batch" : "server") +
                   (everything ? ", every option set" : ", defaults"));
      ScopedGlobals scoped;
      StartupOptions* o = scoped.options();
      o->batch = batch;
      if (everything) {
        o->allow_configurable_attributes = o->oom_more_eagerly = true;
        o->watchfs = o->fatal_event_bus_exceptions = o->client_debug = true;
        o->host_jvm_debug = true;
        o->deep_execroot = o->write_command_log = false;
        o->command_port = 7;
        o->host_javabase = "/jdk";
        o->host_jvm_profile = "p";
        o->host_jvm_args = {"-Xmx1g"};
        o->invocation_policy = "policy";
        o->option_sources = {{"batch", ""}};
      }
      Args part;
      AddServerPart(StartupOptionRows(), *o, ServerFacts{"key", "/w"}, &part);
      ASSERT_FALSE(part.empty());
      for (const std::string& arg : part) {
        ASSERT_EQ(0u, arg.compare(0, 2, "--")) << arg;
        const std::string name = ServerOptionName(arg, kinds);
        ASSERT_EQ(1u, kinds.count(name)) << arg << " is not in the table";
        if (arg.find('=') == std::string::npos) {
          EXPECT_EQ("flag", kinds[name]) << arg;
        }
      }
    }
  }
}

// A failing AddJVMArguments ends the client with its own code and message.
class RefusingOptions : public StartupOptions {
 public:
  explicit RefusingOptions(const WorkspaceLayout* layout)
      : StartupOptions(layout) {}
  int AddJVMArguments(const std::string&, std::vector<std::string>*,
                      const std::vector<std::string>&,
                      std::string* error) const override {
    *error = "no JVM arguments for you";
    return strel_util::kBadArgv;
  }
};

TEST(CommandLineDeathTest, AddJVMArgumentsErrorEndsTheClient) {
  TempDir tmp;
  ScopedGlobals scoped([](const WorkspaceLayout* layout) {
    return new RefusingOptions(layout);
  });
  scoped.options()->output_base = tmp.path();
  scoped.options()->install_base = tmp.Join("install");
  scoped.options()->host_javabase = "/opt/jdk";
  globals->jvm_path = "/opt/jdk/bin/java";
  EXPECT_EXIT(GetArgumentArray(),
              ::testing::ExitedWithCode(strel_util::kBadArgv),
              "^no JVM arguments for you\n$");
}

TEST(GetArgumentStringTest, JoinsWithNulBetweenElements) {
  EXPECT_EQ(std::string("a\0b c\0\0d", 8),
            GetArgumentString({"a", "b c", "", "d"}));
  EXPECT_EQ("only", GetArgumentString({"only"}));
  EXPECT_EQ("", GetArgumentString({}));
}

TEST(EscapeForOptionSourceTest, EscapesUnderscoreBeforeColon) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"host_jvm_args", "host_Ujvm_Uargs"},
      {"/home/u/.quarnrc", "/home/u/.quarnrc"},
      {":", "_C"},  // the "_" of "_C" is not escaped again
      {"_:", "_U_C"},
      {"a_C", "a_UC"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.out, EscapeForOptionSource(row.in)) << row.in;
  }
}

// Every reason the client can give reaches the server as one
// --restart_reason of its own, in lower case, and "no restart" as none: a
// reason missing from the texts, or two sharing one, would tell the server
// the wrong story.
TEST(RestartReasonTest, EveryReasonReachesTheServerUnderItsOwnName) {
  std::set<std::string> names;
  for (int i = NO_RESTART; i <= SERVER_UNRESPONSIVE; ++i) {
    ScopedGlobals scoped;
    globals->restart_reason = static_cast<RestartReason>(i);
    Args args;
    AddLoggingArgs(&args);
    Args given;
    for (const std::string& arg : args) {
      if (arg.compare(0, 17, "--restart_reason=") == 0) {
        given.push_back(arg.substr(17));
      }
    }
    if (i == NO_RESTART) {
      EXPECT_EQ(Args(), given) << "reason " << i;
      continue;
    }
    ASSERT_EQ(1u, given.size()) << "reason " << i;
    EXPECT_EQ(std::string::npos,
              given[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz_"))
        << "reason " << i << ": " << given[0];
    EXPECT_TRUE(names.insert(given[0]).second)
        << "reason " << i << " shares its name " << given[0];
  }
}

TEST(RestartReasonTest, SetIfNotSetKeepsTheFirstReason) {
  ScopedGlobals scoped;
  SetRestartReasonIfNotSet(NO_DAEMON);
  EXPECT_EQ(NO_DAEMON, globals->restart_reason);
  globals->restart_reason = NEW_OPTIONS;
  SetRestartReasonIfNotSet(NO_DAEMON);
  EXPECT_EQ(NEW_OPTIONS, globals->restart_reason);
}

TEST(AddLoggingArgsTest, OptionalTimesAndReasonOnlyWhenSet) {
  struct Row {
    const char* name;
    uint64_t startup, wait, extract;
    RestartReason reason;
    Args expected;
  };
  const std::vector<Row> rows = {
      {"nothing set",
       0,
       0,
       0,
       NO_RESTART,
       {"--startup_time=0", "--binary_path=/bin/quarn"}},
      {"everything set",
       12,
       34,
       18446744073709551615u,
       NEW_OPTIONS,
       {"--startup_time=12", "--command_wait_time=34",
        "--extract_data_time=18446744073709551615",
        "--restart_reason=new_options", "--binary_path=/bin/quarn"}},
      {"only the reason",
       5,
       0,
       0,
       PID_FILE_BUT_NO_SERVER,
       {"--startup_time=5", "--restart_reason=pid_file_but_no_server",
        "--binary_path=/bin/quarn"}},
  };
  for (const Row& row : rows) {
    ScopedGlobals scoped;
    globals->startup_time = row.startup;
    globals->command_wait_time = row.wait;
    globals->extract_data_time = row.extract;
    globals->restart_reason = row.reason;
    globals->binary_path = "/bin/quarn";
    Args args = {"build"};
    AddLoggingArgs(&args);
    Args expected = {"build"};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(expected, args) << row.name;
  }
}

// The Java check with install archives that do or do not carry a minimum
// version, against the machine's real JDK and against launchers that report
// no version or record that they ran.
class JavaVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    scoped_.options()->output_base = tmp_.Join("output");
    mkdir(scoped_.options()->output_base.c_str(), 0755);
  }

  // Extracts an archive with `java_version` (none when null) as the driver
  // would.
  void Install(const char* java_version) {
    std::vector<ZipEntry> entries = {
        {"A-server.jar", "jar"},
        {"install_base_key", std::string(TestInstallKey()) + "\n"}};
    if (java_version != nullptr)
      entries.push_back({"java.version", java_version});
    const std::string archive = tmp_.Join("quarn");
    ASSERT_TRUE(WriteArchive(archive, entries));
    scoped_.options()->install_base =
        GetInstallBase(tmp_.Join("install"), archive);
    testing::internal::CaptureStderr();
    ExtractData(archive);
    testing::internal::GetCapturedStderr();
  }

  // A Java home whose launcher runs `script` (a shell script body).
  std::string FakeJavaHome(const std::string& script) {
    const std::string home = tmp_.Join("fakejdk");
    mkdir(home.c_str(), 0755);
    mkdir((home + "/bin").c_str(), 0755);
    mkdir((home + "/lib").c_str(), 0755);
    std::ofstream(home + "/lib/modules") << "image";
    std::ofstream(home + "/bin/java") << "#!/bin/sh\n" << script << "\n";
    chmod((home + "/bin/java").c_str(), 0755);
    return home;
  }

  // The Java home of the machine's JDK, found the way the client finds it.
  static std::string RealJavaHome() {
    const char* home = getenv("JAVA_HOME");
    if (home != nullptr && *home != '\0' &&
        access((std::string(home) + "/bin/java").c_str(), X_OK) == 0) {
      return home;
    }
    char path[4096];
    if (realpath("/usr/bin/javac", path) == nullptr) return "";
    std::string javac = path;
    return javac.substr(0, javac.rfind("/bin/javac"));
  }

  TempDir tmp_;
  ScopedGlobals scoped_;
};

TEST_F(JavaVersionTest, RealJdkMeetsAnOldMinimum) {
  const std::string home = RealJavaHome();
  ASSERT_FALSE(home.empty());
  Install(" 1.8\n");
  scoped_.options()->host_javabase = home;
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(home + "/bin/java", globals->jvm_path);
}

TEST_F(JavaVersionTest, RealJdkBelowTheMinimumIsRefused) {
  const std::string home = RealJavaHome();
  ASSERT_FALSE(home.empty());
  Install("999.1\n");
  scoped_.options()->host_javabase = home;
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(),
              ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
              "Java version is [0-9][^ ]* while at least 999\\.1 is "
              "needed\\.\nPlease set JAVA_HOME\\.");
}

TEST_F(JavaVersionTest, LauncherWithoutVersionIsRefused) {
  Install("11");
  scoped_.options()->host_javabase = FakeJavaHome("echo no version here");
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(),
              ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
              Quote("Java version not detected while at least 11 is needed.\n"
                    "Please set JAVA_HOME."));
}

// A Java home's release file answers for the launcher: no JVM is started,
// an old version is refused with the usual message, and the version found
// is kept for the JVM flags.
TEST_F(JavaVersionTest, ReleaseFileAnswersWithoutRunningTheLauncher) {
  Install("17\n");
  const std::string marker = tmp_.Join("launcher_ran");
  const std::string home = FakeJavaHome("touch '" + marker + "'");
  scoped_.options()->host_javabase = home;

  std::ofstream(home + "/release") << "JAVA_VERSION=\"17.0.15\"\n";
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ("17.0.15", globals->jvm_version);
  EXPECT_NE(0, access(marker.c_str(), F_OK));

  std::ofstream(home + "/release") << "JAVA_VERSION=\"11.0.2\"\n";
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(), ::testing::ExitedWithCode(36),
              Quote("Java version is 11.0.2 while at least 17 is needed.\n"
                    "Please set JAVA_HOME."));
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// Without a release file the launcher is asked, as an old JDK 11 answers.
TEST_F(JavaVersionTest, LauncherOfAnOldJavaIsRefused) {
  Install("17\n");
  scoped_.options()->host_javabase =
      FakeJavaHome("echo 'openjdk version \"11.0.20\" 2023-07-18' >&2");
  EXPECT_EXIT(VerifyJavaVersionAndSetJvm(), ::testing::ExitedWithCode(36),
              Quote("Java version is 11.0.20 while at least 17 is needed.\n"
                    "Please set JAVA_HOME."));
}

// Without "java.version" in the install data no launcher is started at all:
// every command would otherwise pay for a JVM start.
TEST_F(JavaVersionTest, NoMinimumMeansNoProbe) {
  Install(nullptr);
  const std::string marker = tmp_.Join("launcher_ran");
  const std::string home = FakeJavaHome("touch '" + marker + "'");
  scoped_.options()->host_javabase = home;
  VerifyJavaVersionAndSetJvm();
  EXPECT_EQ(home + "/bin/java", globals->jvm_path);
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// The C library looks locales up under LOCPATH first. A directory holding a
// compiled en_US.ISO-8859-1 stands for a host that has it; an empty one
// leaves the host's own locales, which give C.UTF-8 on a host without a
// Latin-1 locale (a stock Debian). Each row runs in a child: the library
// keeps what it loaded.
TEST(ServerLocaleTest, FollowsTheLocalesTheHostHas) {
  TempDir tmp;
  const std::string latin1 = tmp.Join("latin1");
  const std::string empty = tmp.Join("empty");
  for (const std::string& dir : {latin1, empty}) {
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  }
  const std::string localedef = "localedef -i en_US -f ISO-8859-1 " + latin1 +
                                "/en_US.ISO-8859-1 >/dev/null 2>&1";
  if (system(localedef.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot compile en_US.ISO-8859-1 here";
  }
  const bool host_has_latin1 =
      system("locale -a 2>/dev/null | grep -qix 'en_US.iso88591'") == 0;
  struct Row {
    std::string locpath;
    std::string expected;
  };
  std::vector<Row> rows = {{latin1, "en_US.ISO-8859-1 ISO-8859-1"}};
  if (!host_has_latin1) {
    rows.push_back({empty, "C.UTF-8 UTF-8"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locpath);
    const strel_test::ChildOutcome outcome = strel_test::RunInChild([&row] {
      setenv("LOCPATH", row.locpath.c_str(), 1);
      const std::string locale = ServerLocale();
      printf("%s %s", locale.c_str(), ServerFileEncoding(locale).c_str());
      return 0;
    });
    EXPECT_EQ(0, outcome.exit_code) << outcome.err;
    EXPECT_EQ(row.expected, outcome.out);
  }
}

}  // namespace
}  // namespace strel
