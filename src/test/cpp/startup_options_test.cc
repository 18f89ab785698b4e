// Tests of the startup options: defaults, the flag registry the splitter
// uses, every ProcessArg row with its check and message, the rc-file
// refusals, the recorded option sources, and ProcessArgs taking a value
// from the following entry.
#include "src/main/cpp/startup_options.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/options_test_util.h"

namespace strel {
namespace {

using options_test::ScopedEnv;
using options_test::ScopedTempDir;

// Test fixture that pins down everything the option defaults depend on here. TEST_TMPDIR is
// cleared so that test mode cannot change the defaults, USER is fixed so that the user root ends
// in a known name, and the process sits in a fresh directory so that relative paths have a known
// base. A test that wants another environment puts its own ScopedEnv on top of these before it
// builds any options.
class StartupOptionsTest : public testing::Test {
 protected:
  StartupOptionsTest()
      : test_tmpdir_("TEST_TMPDIR", std::nullopt),
        user_("USER", std::string("builder")),
        cwd_(/*enter=*/true) {}

  // Builds options from the environment as it stands at the time of the call, so a test has to set
  // its variables first. The result is given the address of layout_, which belongs to the fixture
  // and therefore outlives a local pointer in a test body.
  std::unique_ptr<StartupOptions> NewOptions() {
    return std::make_unique<StartupOptions>(&layout_);
  }

  ScopedEnv test_tmpdir_;
  ScopedEnv user_;
  // Values such as "rel" are expected to come back as this directory's path plus "/rel", which is
  // why the tests compare with cwd_.path() and not with a literal.
  ScopedTempDir cwd_;
  WorkspaceLayout layout_;
};

TEST_F(StartupOptionsTest, Defaults) {
  // HOME stays set until the test ends, so the options built next and the later calls of
  // layout_.GetOutputRoot() see the same environment.
  ScopedEnv home("HOME", cwd_.path());
  std::unique_ptr<StartupOptions> options = NewOptions();
  EXPECT_EQ(options->product_name, "Quarn");
  EXPECT_EQ(options->GetLowercaseProductName(), "quarn");
  EXPECT_EQ(options->output_base, "");
  EXPECT_EQ(options->install_base, "");
  EXPECT_EQ(options->output_root, layout_.GetOutputRoot());
  // The user root is the output root plus "/_", the lower-case product name, "_" and USER. With
  // "Quarn" and "builder" this gives "/_quarn_builder".
  EXPECT_EQ(options->output_user_root,
            layout_.GetOutputRoot() + "/_quarn_builder");
  EXPECT_TRUE(options->deep_execroot);
  EXPECT_TRUE(options->block_for_lock);
  EXPECT_FALSE(options->host_jvm_debug);
  EXPECT_EQ(options->host_jvm_profile, "");
  EXPECT_TRUE(options->host_jvm_args.empty());
  EXPECT_FALSE(options->batch);
  EXPECT_FALSE(options->batch_cpu_scheduling);
  EXPECT_EQ(options->io_nice_level, -1);
  // Three hours, in seconds. With TEST_TMPDIR set the default drops to 15, which
  // TestTmpdirSetsTestModeDefaults checks.
  EXPECT_EQ(options->max_idle_secs, 10800);
  EXPECT_FALSE(options->oom_more_eagerly);
  EXPECT_EQ(options->oom_more_eagerly_threshold, 100);
  EXPECT_TRUE(options->write_command_log);
  EXPECT_FALSE(options->watchfs);
  EXPECT_FALSE(options->allow_configurable_attributes);
  EXPECT_FALSE(options->fatal_event_bus_exceptions);
  EXPECT_TRUE(options->option_sources.empty());
  EXPECT_EQ(options->command_port, 0);
  EXPECT_EQ(options->connect_timeout_secs, 10);
  // No policy at all is a different state from an empty one: "--invocation_policy=" leaves a value
  // that holds "", and that is enough to make a second policy a repeat.
  EXPECT_FALSE(options->invocation_policy.has_value());
  EXPECT_FALSE(options->client_debug);
  EXPECT_EQ(options->java_logging_formatter,
            "com.oxmar.devtools.build.lib.util.SingleLineFormatter");
  EXPECT_EQ(options->host_javabase, "");
  EXPECT_EQ(options->default_host_javabase, "");
  EXPECT_FALSE(options->list_servers);
  EXPECT_EQ(options->stop_servers, "");
  EXPECT_TRUE(options->class_data_sharing);
  EXPECT_FALSE(options->list_servers_json);
  // 28 forwarded and rc options, then --list_servers=json, --list_servers,
  // --stop_servers, --version and --help.
  EXPECT_EQ(options->valid_startup_flags.size(), 33u);

  // The product name given to the constructor reaches both the lower-case name and the user root,
  // so two products of one user get separate directories under the same output root.
  StartupOptions other("Other", &layout_);
  EXPECT_EQ(other.GetLowercaseProductName(), "other");
  EXPECT_EQ(other.output_user_root,
            layout_.GetOutputRoot() + "/_other_builder");
}

TEST_F(StartupOptionsTest, TestTmpdirSetsTestModeDefaults) {
  // Hides the cleared variable of the fixture, and must come before NewOptions because the roots
  // are already settled when the constructor returns. The relative value checks that the root is
  // made absolute: "rel/tmp" becomes the current directory plus "/rel/tmp".
  ScopedEnv test_tmpdir("TEST_TMPDIR", std::string("rel/tmp"));
  std::unique_ptr<StartupOptions> options = NewOptions();
  EXPECT_EQ(options->output_root, cwd_.path() + "/rel/tmp");
  EXPECT_EQ(options->output_user_root, cwd_.path() + "/rel/tmp/_quarn_builder");
  EXPECT_EQ(options->max_idle_secs, 15);
}

TEST_F(StartupOptionsTest, Registry) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  // One word and what the registry says about it. Nullary means the option stands alone, unary
  // means it takes a value; both false means that the registry does not know the word.
  struct Row {
    const char* arg;
    bool nullary;
    bool unary;
  };
  // The name has to match as a whole, so "--batchx" and "--output_basex" are unknown, while
  // "--output_base" is unary with or without "=/x". A valued option has no "no" form. The registry
  // is wider than ProcessArg: "--block_for_lock", "--nohost_jvm_debug" and "--noversion" are
  // nullary here, yet ProcessArg refuses each of them with 2. A yes from the registry therefore
  // does not promise that the option will be accepted.
  const Row rows[] = {
      {"--batch", true, false},          {"--nobatch", true, false},
      {"--block_for_lock", true, false}, {"--nohost_jvm_debug", true, false},
      {"--master_quarnrc", true, false}, {"--nomaster_strelrc", true, false},
      {"--batchx", false, false},        {"--output_base", false, true},
      {"--output_base=/x", false, true}, {"--output_basex", false, false},
      {"--quarnrc=a", false, true},      {"--nooutput_base", false, false},
      {"--unknown", false, false},       {"-batch", false, false},
      {"--list_servers", true, false},   {"--stop_servers", false, true},
      {"--version", true, false},        {"--noversion", true, false},
      {"--help", true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(options->IsNullary(row.arg), row.nullary) << row.arg;
    EXPECT_EQ(options->IsUnary(row.arg), row.unary) << row.arg;
  }
}

TEST_F(StartupOptionsTest, RegistryDiesOnBooleanWithValue) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  // A value on a boolean option ends the process with code 2; it is not reported as a plain false.
  // EXPECT_EXIT runs the call in a child process, so the test itself goes on, and it matches the
  // text against stderr as a regular expression, hence the escaped dot.
  EXPECT_EXIT(options->IsNullary("--batch=1"), testing::ExitedWithCode(2),
              "In argument '--batch=1': option '--batch' does not take a "
              "value\\.");
}

// One ProcessArg call and what it must do. `check` inspects the options
// after success; `source_key` names the option_sources entry that must
// then hold the rc file (empty: no entry may be recorded).
struct ProcessArgRow {
  std::string arg;
  // The word after arg, or empty when there is none. An empty word does not count as a value:
  // "--output_base" with nothing after it is refused, whereas "--output_base=" is accepted with an
  // empty value.
  std::string next_arg;
  // The file the option came from; empty stands for the command line. Some options are accepted
  // from the one and refused from the other, so several args appear twice in the table.
  std::string rcfile;
  int expected_code;
  // Compared when the call is refused. For a row that succeeds the test demands that the error
  // string was not written at all.
  std::string expected_error;
  // True when the value came from next_arg, which tells the caller to skip that word. It is
  // compared for successful rows and ignored for refused ones.
  bool space_separated;
  // The key is not always the spelling of the option: "--nodeep_execroot" is recorded as
  // "deep_execroot", and "--nomaster_quarnrc" as "strelrc".
  std::string source_key;
  // May be null, for refused rows and for accepted options that leave nothing here to inspect,
  // such as "--quarnrc=x".
  std::function<void(const StartupOptions&)> check;
};

// No test here creates this file. What matters is that the name is not empty and that it comes
// back unchanged as the recorded source.
const std::string kRc = "/w/tools/quarn.rc";

// Builds the table for a given current directory. The lambdas that need cwd capture a copy,
// because they run after this function has returned and its reference parameter may no longer
// refer to a living string.
std::vector<ProcessArgRow> ProcessArgRows(const std::string& cwd) {
  using O = const StartupOptions&;
  // Starts with the closing quote, so a row writes the opening text and the option and then
  // appends this. The same text serves for a word nobody knows and for a known option used in a
  // form it lacks.
  const std::string unknown_suffix =
      "'.\n  For more info, run 'quarn help startup_options'.";
  // Numeric options are tested on both sides of their limits: 7 and 8 for --io_nice_level, 0, 1,
  // 120 and 121 for --connect_timeout_secs, -1, 0, 65535 and 65536 for --command_port. 99999999999
  // for --max_idle_secs does not fit a 32-bit int and must be refused, not wrapped. Among the path
  // values, --output_base, --install_base and --host_javabase are made absolute, so an empty
  // --output_base becomes the current directory, while --host_jvm_profile keeps "rel/path" as
  // typed.
  return {
      {"--output_base=/o", "", "", 0, "", false, "output_base",
       [](O o) { EXPECT_EQ(o.output_base, "/o"); }},
      {"--output_base", "rel", kRc, 0, "", true, "output_base",
       [cwd](O o) { EXPECT_EQ(o.output_base, cwd + "/rel"); }},
      {"--output_base=", "", "", 0, "", false, "output_base",
       [cwd](O o) { EXPECT_EQ(o.output_base, cwd); }},
      {"--install_base=i", "", "", 0, "", false, "install_base",
       [cwd](O o) { EXPECT_EQ(o.install_base, cwd + "/i"); }},
      {"--output_user_root=/u", "", "", 0, "", false, "output_user_root",
       [](O o) { EXPECT_EQ(o.output_user_root, "/u"); }},
      {"--nodeep_execroot", "", kRc, 0, "", false, "deep_execroot",
       [](O o) { EXPECT_FALSE(o.deep_execroot); }},
      {"--deep_execroot", "", "", 0, "", false, "deep_execroot",
       [](O o) { EXPECT_TRUE(o.deep_execroot); }},
      {"--noblock_for_lock", "", "", 0, "", false, "block_for_lock",
       [](O o) { EXPECT_FALSE(o.block_for_lock); }},
      {"--block_for_lock", "", "", 2,
       "Unknown startup option: '--block_for_lock" + unknown_suffix, false, "",
       nullptr},
      {"--host_jvm_debug", "", "", 0, "", false, "host_jvm_debug",
       [](O o) { EXPECT_TRUE(o.host_jvm_debug); }},
      {"--nohost_jvm_debug", "", "", 2,
       "Unknown startup option: '--nohost_jvm_debug" + unknown_suffix, false,
       "", nullptr},
      {"--host_jvm_profile=rel/path", "", "", 0, "", false, "host_jvm_profile",
       [](O o) { EXPECT_EQ(o.host_jvm_profile, "rel/path"); }},
      {"--host_javabase=rel/jdk", "", "", 0, "", false, "host_javabase",
       [cwd](O o) {
         EXPECT_EQ(o.host_javabase, cwd + "/rel/jdk");
         // The getter has to return the absolute form too, not the relative text that was typed.
         EXPECT_EQ(o.GetExplicitHostJavabase(), cwd + "/rel/jdk");
       }},
      {"--host_jvm_args", "-Xmx1g", kRc, 0, "", true, "host_jvm_args",
       [](O o) {
         // The value starts with a dash and is still taken as the value of the option before it,
         // not read as an option of its own.
         EXPECT_EQ(o.host_jvm_args, std::vector<std::string>{"-Xmx1g"});
       }},
      {"--quarnrc=x", "", "", 0, "", false, "", nullptr},
      {"--quarnrc=x", "", kRc, 2,
       "Can't specify --quarnrc in the .quarnrc file.", false, "", nullptr},
      {"--strelrc", "x", "", 0, "", true, "", nullptr},
      {"--strelrc=x", "", kRc, 2,
       "Can't specify --strelrc in the .strelrc file.", false, "", nullptr},
      {"--nomaster_strelrc", "", "", 0, "", false, "strelrc", nullptr},
      {"--master_strelrc", "", kRc, 2,
       "Can't specify --[no]master_strelrc in .strelrc file.", false, "",
       nullptr},
      {"--nomaster_quarnrc", "", "", 0, "", false, "strelrc", nullptr},
      {"--nomaster_quarnrc", "", kRc, 2,
       "Can't specify --[no]master_quarnrc in .quarnrc file.", false, "",
       nullptr},
      {"--batch", "", "", 0, "", false, "batch",
       [](O o) { EXPECT_TRUE(o.batch); }},
      {"--nobatch", "", kRc, 0, "", false, "batch",
       [](O o) { EXPECT_FALSE(o.batch); }},
      {"--batch_cpu_scheduling", "", "", 0, "", false, "batch_cpu_scheduling",
       [](O o) { EXPECT_TRUE(o.batch_cpu_scheduling); }},
      {"--allow_configurable_attributes", "", "", 0, "", false,
       "allow_configurable_attributes",
       [](O o) { EXPECT_TRUE(o.allow_configurable_attributes); }},
      {"--fatal_event_bus_exceptions", "", "", 0, "", false,
       "fatal_event_bus_exceptions",
       [](O o) { EXPECT_TRUE(o.fatal_event_bus_exceptions); }},
      {"--io_nice_level=-5", "", "", 0, "", false, "io_nice_level",
       [](O o) { EXPECT_EQ(o.io_nice_level, -5); }},
      {"--io_nice_level=7", "", "", 0, "", false, "io_nice_level",
       [](O o) { EXPECT_EQ(o.io_nice_level, 7); }},
      {"--io_nice_level=8", "", "", 2,
       "Invalid argument to --io_nice_level: '8'. Must not exceed 7.", false,
       "", nullptr},
      {"--io_nice_level=x", "", "", 2,
       "Invalid argument to --io_nice_level: 'x'. Must not exceed 7.", false,
       "", nullptr},
      {"--max_idle_secs=0", "", "", 0, "", false, "max_idle_secs",
       [](O o) { EXPECT_EQ(o.max_idle_secs, 0); }},
      {"--max_idle_secs=-1", "", "", 2,
       "Invalid argument to --max_idle_secs: '-1'.", false, "", nullptr},
      {"--max_idle_secs=99999999999", "", "", 2,
       "Invalid argument to --max_idle_secs: '99999999999'.", false, "",
       nullptr},
      {"--experimental_oom_more_eagerly", "", "", 0, "", false,
       "experimental_oom_more_eagerly",
       [](O o) { EXPECT_TRUE(o.oom_more_eagerly); }},
      {"--experimental_oom_more_eagerly_threshold=0", "", "", 0, "", false,
       "experimental_oom_more_eagerly_threshold",
       [](O o) { EXPECT_EQ(o.oom_more_eagerly_threshold, 0); }},
      {"--experimental_oom_more_eagerly_threshold=-3", "", "", 2,
       "Invalid argument to --experimental_oom_more_eagerly_threshold: '-3'.",
       false, "", nullptr},
      {"--nowrite_command_log", "", "", 0, "", false, "write_command_log",
       [](O o) { EXPECT_FALSE(o.write_command_log); }},
      {"--watchfs", "", "", 0, "", false, "watchfs",
       [](O o) { EXPECT_TRUE(o.watchfs); }},
      {"--client_debug", "", "", 0, "", false, "client_debug",
       [](O o) { EXPECT_TRUE(o.client_debug); }},
      {"--connect_timeout_secs=1", "", "", 0, "", false, "connect_timeout_secs",
       [](O o) { EXPECT_EQ(o.connect_timeout_secs, 1); }},
      {"--connect_timeout_secs=120", "", "", 0, "", false,
       "connect_timeout_secs",
       [](O o) { EXPECT_EQ(o.connect_timeout_secs, 120); }},
      {"--connect_timeout_secs=0", "", "", 2,
       "Invalid argument to --connect_timeout_secs: '0'.\n"
       "Must be an integer between 1 and 120.\n",
       false, "", nullptr},
      {"--connect_timeout_secs=121", "", "", 2,
       "Invalid argument to --connect_timeout_secs: '121'.\n"
       "Must be an integer between 1 and 120.\n",
       false, "", nullptr},
      {"--command_port=0", "", "", 0, "", false, "command_port",
       [](O o) { EXPECT_EQ(o.command_port, 0); }},
      {"--command_port=65535", "", "", 0, "", false, "command_port",
       [](O o) { EXPECT_EQ(o.command_port, 65535); }},
      {"--command_port=65536", "", "", 2,
       "Invalid argument to --command_port: '65536'.\n"
       "Must be a valid port number or 0.\n",
       false, "", nullptr},
      {"--command_port=-1", "", "", 2,
       "Invalid argument to --command_port: '-1'.\n"
       "Must be a valid port number or 0.\n",
       false, "", nullptr},
      {"--invocation_policy=", "", "", 0, "", false, "invocation_policy",
       [](O o) {
         // ASSERT and not EXPECT, because the next line dereferences the optional. It leaves just
         // this lambda, so the remaining rows still run.
         ASSERT_TRUE(o.invocation_policy.has_value());
         EXPECT_EQ(*o.invocation_policy, "");
       }},
      // The client-only actions record no source: option_sources reaches
      // the server and decides whether a running server fits.
      {"--list_servers", "", "", 0, "", false, "",
       [](O o) { EXPECT_TRUE(o.list_servers); }},
      {"--nolist_servers", "", "", 0, "", false, "",
       [](O o) { EXPECT_FALSE(o.list_servers); }},
      {"--list_servers", "", kRc, 2,
       "Can't specify --[no]list_servers in an rc file.", false, "", nullptr},
      {"--stop_servers=idle", "", "", 0, "", false, "",
       [](O o) { EXPECT_EQ(o.stop_servers, "idle"); }},
      {"--stop_servers", "all", "", 0, "", true, "",
       [](O o) { EXPECT_EQ(o.stop_servers, "all"); }},
      {"--stop_servers=busy", "", "", 2,
       "Invalid argument to --stop_servers: 'busy'.\nMust be idle or all.\n",
       false, "", nullptr},
      {"--stop_servers=", "", "", 2,
       "Invalid argument to --stop_servers: ''.\nMust be idle or all.\n", false,
       "", nullptr},
      {"--stop_servers=idle|all", "", "", 2,
       "Invalid argument to --stop_servers: 'idle|all'.\n"
       "Must be idle or all.\n",
       false, "", nullptr},
      {"--stop_servers=idle", "", kRc, 2,
       "Can't specify --stop_servers in an rc file.", false, "", nullptr},
      {"--version", "", "", 0, "", false, "", nullptr},
      {"--version", "", kRc, 2, "Can't specify --version in an rc file.", false,
       "", nullptr},
      {"--noversion", "", "", 2,
       "Unknown startup option: '--noversion" + unknown_suffix, false, "",
       nullptr},
      {"--help", "", kRc, 2, "Can't specify --help in an rc file.", false, "",
       nullptr},
      {"--output_base", "", "", 2,
       "Unknown startup option: '--output_base" + unknown_suffix, false, "",
       nullptr},
      {"--bogus", "x", "", 2,
       "Unknown startup option: '--bogus" + unknown_suffix, false, "", nullptr},
  };
}

TEST_F(StartupOptionsTest, ProcessArgRows) {
  for (const ProcessArgRow& row : ProcessArgRows(cwd_.path())) {
    // Names the row in each failure below, including those raised inside a check lambda, which
    // knows nothing of its row.
    SCOPED_TRACE("arg '" + row.arg + "' next '" + row.next_arg + "' rc '" +
                 row.rcfile + "'");
    // A new object for each row keeps rows independent. With a shared one, option_sources would
    // pile up entries and the comparison with a single expected entry would fail.
    std::unique_ptr<StartupOptions> options = NewOptions();
    bool is_space_separated = false;
    // A marker that no message equals, so that a write to the error string on success shows up,
    // even a write of an empty string.
    std::string error = "untouched";
    const int code = options->ProcessArg(row.arg, row.next_arg, row.rcfile,
                                         &is_space_separated, &error);
    EXPECT_EQ(code, row.expected_code);
    // A refused option must leave no trace in option_sources. The rest of the loop body describes
    // success, so it is skipped.
    if (code != 0) {
      EXPECT_EQ(error, row.expected_error);
      EXPECT_TRUE(options->option_sources.empty());
      continue;
    }
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(is_space_separated, row.space_separated);
    // The whole map is compared, so a surplus entry fails as well as a missing one. An option from
    // the command line is recorded with an empty file name: "--batch" gives {"batch": ""}, which
    // is not the same as no entry.
    std::map<std::string, std::string> expected_sources;
    if (!row.source_key.empty()) {
      expected_sources[row.source_key] = row.rcfile;
    }
    EXPECT_EQ(options->option_sources, expected_sources);
    // Calling an empty std::function would throw, so rows without a check stop here.
    if (row.check) {
      row.check(*options);
    }
  }
}

TEST_F(StartupOptionsTest, ProcessArgDiesOnBooleanWithValue) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  bool is_space_separated;
  std::string error;
  // The message quotes the word in full and then the option cut at "=", with its "no" prefix kept:
  // '--nowatchfs=1' and '--nowatchfs'.
  EXPECT_EXIT(
      options->ProcessArg("--nowatchfs=1", "", "", &is_space_separated, &error),
      testing::ExitedWithCode(2),
      "In argument '--nowatchfs=1': option '--nowatchfs' does not "
      "take a value\\.");
}

TEST_F(StartupOptionsTest, RepeatedOptions) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  std::string error;
  // Each entry is a pair of source file and word, and the entries are handled in order. The two
  // JVM arguments come from different sources on purpose.
  EXPECT_EQ(options->ProcessArgs({{"", "--host_jvm_args=-Xmx1g"},
                                  {"/a.rc", "--host_jvm_args=-Dx=y"},
                                  {"", "--invocation_policy="}},
                                 &error),
            0)
      << error;
  // A repeated --host_jvm_args adds to the list in the order given and does not replace what is
  // there.
  EXPECT_EQ(options->host_jvm_args,
            (std::vector<std::string>{"-Xmx1g", "-Dx=y"}));
  // There is one source per option, not per value, so the later entry overwrites the empty source
  // of the first.
  EXPECT_EQ(options->option_sources["host_jvm_args"], "/a.rc");

  // A second invocation policy is refused even when the first was empty.
  EXPECT_EQ(options->ProcessArgs({{"/b.rc", "--invocation_policy=p"}}, &error),
            2);
  EXPECT_EQ(error,
            "The startup flag --invocation_policy cannot be specified "
            "multiple times.");
  // The refused call changes nothing: the value is still "" and not "p", and the source below is
  // still "" and not "/b.rc".
  EXPECT_EQ(*options->invocation_policy, "");
  EXPECT_EQ(options->option_sources["invocation_policy"], "");
}

TEST_F(StartupOptionsTest, ProcessArgsTakesValuesFromTheNextEntry) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  std::string error;
  // Two words of one rc line, then a trailing valued option in the rc file
  // that takes the first command-line option as its value.
  EXPECT_EQ(options->ProcessArgs({{kRc, "--host_jvm_args"},
                                  {kRc, "-Xmx1g"},
                                  {kRc, "--batch"},
                                  {kRc, "--host_jvm_profile"},
                                  {"", "--nobatch"},
                                  {"", "--watchfs"}},
                                 &error),
            0)
      << error;
  EXPECT_EQ(options->host_jvm_args, std::vector<std::string>{"-Xmx1g"});
  // The entry after a valued option is taken whatever it looks like and wherever it came from.
  // Here "--nobatch" becomes the profile value and is not run as an option, which is why batch is
  // still true from the rc file on the next line.
  EXPECT_EQ(options->host_jvm_profile, "--nobatch");
  EXPECT_TRUE(options->batch);
  EXPECT_TRUE(options->watchfs);
  // The source of host_jvm_profile is the rc file that named the option, although its value came
  // from a command-line entry. The swallowed "--nobatch" leaves no mark, so batch keeps kRc as
  // well.
  EXPECT_EQ(options->option_sources,
            (std::map<std::string, std::string>{{"host_jvm_args", kRc},
                                                {"batch", kRc},
                                                {"host_jvm_profile", kRc},
                                                {"watchfs", ""}}));
}

TEST_F(StartupOptionsTest, ProcessArgsStopsAtTheFirstRefusal) {
  std::unique_ptr<StartupOptions> options = NewOptions();
  std::string error;
  // The second of three entries is bad. What came before it stays applied, with no rollback, and
  // what follows is not looked at: batch ends up true and watchfs false. After a failure the
  // options are therefore partly filled in.
  EXPECT_EQ(options->ProcessArgs(
                {{"", "--batch"}, {"", "--max_idle_secs=x"}, {"", "--watchfs"}},
                &error),
            2);
  EXPECT_EQ(error, "Invalid argument to --max_idle_secs: 'x'.");
  EXPECT_TRUE(options->batch);
  EXPECT_FALSE(options->watchfs);
  // A valued option as the very last entry has nothing to take.
  EXPECT_EQ(options->ProcessArgs({{"", "--host_jvm_args"}}, &error), 2);
  // An option without its value gets the text for unknown options, and no guess, since the name
  // itself is spelled correctly.
  EXPECT_EQ(error,
            "Unknown startup option: '--host_jvm_args'.\n"
            "  For more info, run 'quarn help startup_options'.");
}

// A mistyped option is still refused with 2, and the refusal names the form
// the user most likely meant; a known option in a form it lacks, or a word
// far from every option, gets no guess.
TEST_F(StartupOptionsTest, UnknownOptionsCloseToARealOneGetAGuess) {
  struct Row {
    const char* typed;
    const char* meant;  // "": no guess
  };
  // The guess is the bare option even when a value was typed: "--outptu_base=/o" yields
  // "--output_base". Dashes for underscores, wrong case and a single leading dash all still lead
  // to the real name, while "--nope" and the bare dashes are too far from everything to get one.
  const Row rows[] = {
      {"--list-servers", "--list_servers"},   // dash for underscore
      {"--outptu_base=/o", "--output_base"},  // two letters swapped
      {"--output_bse", "--output_base"},      // a letter missing
      {"--watchfss", "--watchfs"},            // a letter added
      {"--nobatsh", "--nobatch"},             // a letter changed
      {"-batch", "--batch"},                  // one dash
      {"--Version", "--version"},             // capital
      {"--stop-servers=all", "--stop_servers"},
      {"--host-jvm-args=-Xmx1g", "--host_jvm_args"},
      {"--block_for_lock", ""},    // a form a real option lacks
      {"--nohost_jvm_debug", ""},  // likewise
      {"--output_base", ""},       // a real form without its value
      {"--nope", ""},
      {"--bogus=1", ""},
      {"--", ""},
      {"-", ""},
      {"--xyzzy_frobnicate", ""},
  };
  std::unique_ptr<StartupOptions> options = NewOptions();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(row.meant, ClosestStartupOption(row.typed));
    // The guess is a line of its own between the other two, so without one the message closes up
    // to two lines. For "--watchfss" it reads "  Did you mean --watchfs?".
    const std::string guess =
        *row.meant == '\0' ? ""
                           : std::string("  Did you mean ") + row.meant + "?\n";
    const std::string expected = std::string("Unknown startup option: '") +
                                 row.typed + "'.\n" + guess +
                                 "  For more info, run 'quarn help "
                                 "startup_options'.";
    // Asked directly for each row, including the correctly spelled ones that the registry
    // recognises and the block below leaves out.
    EXPECT_EQ(expected, options->UnknownStartupOptionMessage(row.typed));
    std::string error;
    bool is_space_separated = false;
    // Words the registry knows, such as "--block_for_lock" and "--output_base", are skipped here;
    // their refusals are rows of ProcessArgRows. For the others ProcessArg must return 2 with
    // exactly the message built above.
    if (!options->IsNullary(row.typed) && !options->IsUnary(row.typed)) {
      EXPECT_EQ(2, options->ProcessArg(row.typed, "", "", &is_space_separated,
                                       &error));
      EXPECT_EQ(expected, error);
    }
  }
}

// A product variant that knows one extra option.
class ExtendedStartupOptions : public StartupOptions {
 public:
  explicit ExtendedStartupOptions(const WorkspaceLayout* layout)
      : StartupOptions("Ext", layout) {}
  // Hook for options the base class does not know. is_processed says whether the word was
  // recognised, value hands back the following word if it was used, and the return code counts as
  // the outcome when the word was recognised. Both outputs have to be set with care, because the
  // caller goes by them when it decides what to do with the next entry.
  int ProcessArgExtra(const char* arg, const char* next_arg, const std::string&,
                      const char** value, bool* is_processed,
                      std::string* error) override {
    // Wrapping arg in a std::string makes this a comparison of text; two plain char pointers would
    // be compared by address.
    if (std::string(arg) == "--extra") {
      *is_processed = true;
      *value = next_arg;
      // next_arg may be null, and assigning a null pointer to a std::string is undefined, so that
      // case becomes an empty string.
      extra = next_arg == nullptr ? "" : next_arg;
      return 0;
    }
    if (std::string(arg) == "--refused") {
      *is_processed = true;
      *error = "refused";
      // A code other than the usual 2, so the test can tell that ProcessArgs passes the hook's own
      // code and message on unchanged.
      return 5;
    }
    *is_processed = false;
    // Zero here does not mean success. With is_processed false the base class goes on to refuse
    // the word itself, which is why "--nope" ends in 2 below.
    return 0;
  }
  std::string extra;
};

TEST_F(StartupOptionsTest, ProcessArgExtraHandlesUnknownOptions) {
  ExtendedStartupOptions options(&layout_);
  std::string error;
  EXPECT_EQ(options.ProcessArgs({{"", "--extra"}, {"", "v"}, {"", "--batch"}},
                                &error),
            0)
      << error;
  // "v" was used up as the value and not refused as an unknown word, and "--batch" after it was
  // still handled, so the walk went on at the right entry.
  EXPECT_EQ(options.extra, "v");
  EXPECT_TRUE(options.batch);
  EXPECT_EQ(options.ProcessArgs({{"", "--refused"}}, &error), 5);
  EXPECT_EQ(error, "refused");
  EXPECT_EQ(options.ProcessArgs({{"", "--nope"}}, &error), 2);
  // The help hint uses the lower-case product name, so "Ext" turns into "ext help".
  EXPECT_EQ(error,
            "Unknown startup option: '--nope'.\n"
            "  For more info, run 'ext help startup_options'.");
  std::vector<std::string> extra_options;
  // The subclass does not override this, so the base version runs and must leave the list empty.
  options.AddExtraOptions(&extra_options);
  EXPECT_TRUE(extra_options.empty());
}

}  // namespace
}  // namespace strel
