// The startup options: the one table of rows that describes every option,
// and what is derived from it: the defaults, the flag registry the splitter
// consults, ProcessArg, which applies one option and records the rc file it
// came from, and the help table. The order of the rows is the order in which
// the server receives the options it gets (strel_command_line.cc), and a
// stored server/cmdline is compared with a new one element by element, so a
// row is added at the end and an existing row is not moved. No form belongs
// to two rows (a table test checks it), so the order in which ProcessArg
// tries them does not change which row applies.
#include "src/main/cpp/startup_options.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_options_match.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/utf8.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

using Forms = StartupOptionForms;
using Kind = StartupOptionKind;
using O = StartupOptions;

// The constructor copies this into java_logging_formatter. No row of kRows points at that field,
// so ProcessArg reaches no row that would replace it.
const char kDefaultJavaLoggingFormatter[] =
    "com.oxmar.devtools.build.lib.util.SingleLineFormatter";

// The format is a row's invalid_message, not a literal at the call, so a compiler cannot check it
// against the argument. Each message passed here must hold exactly one conversion, a %s for the
// refused value; a literal percent sign has to be doubled.
std::string Format(const char* format, const char* value) {
  std::string result;
  strel_util::StringPrintf(&result, format, value);
  return result;
}

// The listing of servers in the form scripts read.
int ApplyListServersJson(StartupOptions* options, const char* /*value*/,
                         std::string* /*error*/) {
  // ProcessArg stops at the first row that matches, so the row of the plain flag never runs for
  // this argument. The listing itself therefore has to be switched on here along with its form.
  options->list_servers = true;
  options->list_servers_json = true;
  return strel_util::kSuccess;
}

// A policy may be given once, from whatever source, and travels in a string
// field of the protocol, which protobuf refuses to send unless it is UTF-8.
int ApplyInvocationPolicy(StartupOptions* options, const char* value,
                          std::string* error) {
  // Asks whether a policy was stored, not whether it has text, so an empty policy that was stored
  // also counts as the one allowed.
  if (options->invocation_policy.has_value()) {
    *error =
        "The startup flag --invocation_policy cannot be specified multiple "
        "times.";
    return strel_util::kBadArgv;
  }
  // The result is an offset in bytes, not in characters, and npos means that the whole text is
  // valid. The check comes before the store, so a refused policy leaves the field unset.
  const size_t invalid = strel_util::FindInvalidUtf8(value);
  if (invalid != std::string::npos) {
    // The byte is converted to unsigned char before it is widened. Where char is signed, 0xff
    // would otherwise become 0xffffffff and be printed with eight digits instead of two.
    strel_util::StringPrintf(
        error,
        "Invalid argument to --invocation_policy: byte %zu (0x%02x) is not "
        "part of UTF-8 text.\n"
        "Must be UTF-8 text.\n",
        invalid,
        static_cast<unsigned int>(static_cast<unsigned char>(value[invalid])));
    return strel_util::kBadArgv;
  }
  options->invocation_policy = std::string(value);
  return strel_util::kSuccess;
}

// ---- Row builders, one per kind; each records the source under the
// option's own name and lets rc files set it unless changed below. ----

constexpr StartupOptionRow Row(const char* name, Forms forms, Kind kind,
                               bool to_server, const char* placeholder,
                               const char* default_help, const char* help) {
  // The braces give a definite value to the fields that no builder sets. Code below compares
  // rc_refusal, choices and apply with null on rows whose builder never touched them, so a new
  // field needs a default that means "not used" for the older rows.
  StartupOptionRow row{};
  row.name = name;
  row.forms = forms;
  row.kind = kind;
  row.source_key = name;
  row.server = to_server ? ServerForm::kAlways : ServerForm::kNotSent;
  row.server_mode = ServerMode::kEither;
  row.placeholder = placeholder;
  row.default_help = default_help;
  row.help = help;
  return row;
}

// Builds a row for a bool option. The field is held as a pointer to member, so the constant table
// is tied to no particular StartupOptions object; the object is supplied when the row is applied.
// The default shares the int default_value with the integer rows, as 1 or 0, which
// SetDefaultsAndRegisterRows and HelpDefault turn back into a bool.
constexpr StartupOptionRow Flag(const char* name, Forms forms, bool O::*field,
                                bool default_value, bool to_server,
                                const char* default_help, const char* help) {
  StartupOptionRow row =
      Row(name, forms, Kind::kFlag, to_server, nullptr, default_help, help);
  row.flag = field;
  row.default_value = default_value ? 1 : 0;
  return row;
}

// Builds a row for an int option, which takes its value after "=" or from the next argument. Both
// bounds are inclusive: with 0 and 65535, as for command_port, 65535 is taken and 65536 refused.
// The default is written to the field without being compared with the bounds. ApplyRow formats
// invalid_message with the refused text, so it must not be null and must hold one %s.
constexpr StartupOptionRow Integer(const char* name, int O::*field,
                                   int default_value, int low, int high,
                                   const char* invalid_message, bool to_server,
                                   const char* placeholder,
                                   const char* default_help, const char* help) {
  StartupOptionRow row = Row(name, Forms::kValued, Kind::kInteger, to_server,
                             placeholder, default_help, help);
  row.number = field;
  row.default_value = default_value;
  row.low = low;
  row.high = high;
  row.invalid_message = invalid_message;
  return row;
}

// Builds a row for a single string, as a path or as plain text. It sets no default_value, and
// SetDefaultsAndRegisterRows leaves string fields alone, so a default has to come from the
// constructor or a later step. default_help must not be null here, or HelpDefault would print a
// number for a string option.
constexpr StartupOptionRow Valued(const char* name, Kind kind,
                                  std::string O::*field, bool to_server,
                                  const char* placeholder,
                                  const char* default_help, const char* help) {
  StartupOptionRow row = Row(name, Forms::kValued, kind, to_server, placeholder,
                             default_help, help);
  row.text = field;
  return row;
}

// Builds a row whose values add up: ApplyRow appends each one in the order given, where the other
// stored kinds replace the earlier value. As with Valued, default_help has to be given.
constexpr StartupOptionRow List(const char* name,
                                std::vector<std::string> O::*field,
                                bool to_server, const char* placeholder,
                                const char* default_help, const char* help) {
  StartupOptionRow row = Row(name, Forms::kValued, Kind::kList, to_server,
                             placeholder, default_help, help);
  row.list = field;
  return row;
}

// Builds a row that has no typed field of its own. With an `apply` function, that function checks
// and stores the value and must set *error when it fails. With null, the option is recognised and
// accepted, but ApplyRow stores nothing.
constexpr StartupOptionRow Special(const char* name, Forms forms,
                                   int (*apply)(StartupOptions*, const char*,
                                                std::string*),
                                   bool to_server, const char* placeholder,
                                   const char* default_help, const char* help) {
  StartupOptionRow row = Row(name, forms, Kind::kSpecial, to_server,
                             placeholder, default_help, help);
  row.apply = apply;
  return row;
}

// Only the command line may give it; an rc file gets `refusal`.
constexpr StartupOptionRow CommandLineOnly(StartupOptionRow row,
                                           const char* refusal) {
  // The row comes in by value and goes out as a changed copy, so this and the functions after it
  // can be nested around a builder inside the constant table. ProcessArg tests this field before
  // it applies the row, so a refused option changes nothing.
  row.rc_refusal = refusal;
  return row;
}

// Recorded in option_sources under `key` (null: not recorded, so it never
// reaches the server and never decides whether a running server fits).
constexpr StartupOptionRow SourceKey(StartupOptionRow row, const char* key) {
  // Rows may share a key: both master rc options are recorded under "strelrc", and the one
  // processed later overwrites the source of the earlier.
  row.source_key = key;
  return row;
}

// Accepts one of `choices` ("a|b") and refuses anything else with `invalid`.
constexpr StartupOptionRow OneOf(StartupOptionRow row, const char* choices,
                                 const char* invalid) {
  // ApplyRow consults `choices` for Kind::kText alone, so wrapping a row of another kind would
  // check nothing. The message needs one %s, for the refused value.
  row.choices = choices;
  row.invalid_message = invalid;
  return row;
}

// Sent to the server as `form` instead of the builders' ServerForm::kAlways.
constexpr StartupOptionRow SentAs(StartupOptionRow row, ServerForm form) {
  row.server = form;
  return row;
}

// Sent to the server only in `mode`.
constexpr StartupOptionRow SentIn(StartupOptionRow row, ServerMode mode) {
  row.server_mode = mode;
  return row;
}

// A kSpecial row whose `apply` keeps the value in `field`, from which it is
// sent to the server.
constexpr StartupOptionRow KeptIn(StartupOptionRow row,
                                  std::optional<std::string> O::*field) {
  // The field is an optional, so a policy that was never given stays distinct from one that is
  // empty.
  row.optional_text = field;
  return row;
}

// Names for the builders' to_server argument: true becomes ServerForm::kAlways, which SentAs may
// replace, and false becomes ServerForm::kNotSent. In a Flag row this argument directly follows
// the bool default, and the names keep the two from being swapped unnoticed.
constexpr bool kToServer = true;
constexpr bool kClientOnly = false;
const char kPassedOn[] = "Passed on to the server.";

// The client's own options first; then those the server gets, in the order
// it gets them; then the client's own actions. A new option goes at the end.
constexpr StartupOptionRow kRows[] = {
    Valued("output_user_root", Kind::kPath, &O::output_user_root, kClientOnly,
           "<directory>", "~/.cache/quarn/_quarn_<user>",
           "Directory under which output bases and install bases are "
           "created."),
    Flag("block_for_lock", Forms::kNegative, &O::block_for_lock, true,
         kClientOnly, "waits for the lock",
         "Fails at once when another command of the same output base holds "
         "its lock, instead of waiting for it to finish."),
    SourceKey(CommandLineOnly(
                  Special("quarnrc", Forms::kValued, nullptr, kClientOnly,
                          "<file>", "the workspace's .quarnrc, else ~/.quarnrc",
                          "The user's rc file. Only on the command line."),
                  "Can't specify --quarnrc in the .quarnrc file."),
              nullptr),
    SourceKey(CommandLineOnly(
                  Special("strelrc", Forms::kValued, nullptr, kClientOnly,
                          "<file>", "the workspace's .quarnrc, else ~/.quarnrc",
                          "Same as --quarnrc. When both are given, --strelrc "
                          "wins."),
                  "Can't specify --strelrc in the .strelrc file."),
              nullptr),
    SourceKey(CommandLineOnly(
                  Special("master_strelrc", Forms::kBoth, nullptr, kClientOnly,
                          nullptr, "true", "Same as --[no]master_quarnrc."),
                  "Can't specify --[no]master_strelrc in .strelrc file."),
              "strelrc"),
    SourceKey(CommandLineOnly(
                  Special("master_quarnrc", Forms::kBoth, nullptr, kClientOnly,
                          nullptr, "true",
                          "Reads the workspace, installation and system rc "
                          "files. --nomaster_quarnrc skips them. Only on the "
                          "command line."),
                  "Can't specify --[no]master_quarnrc in .quarnrc file."),
              "strelrc"),
    Flag("batch_cpu_scheduling", Forms::kBoth, &O::batch_cpu_scheduling, false,
         kClientOnly, nullptr,
         "Runs the server (or the batch JVM) under batch CPU scheduling."),
    Flag("class_data_sharing", Forms::kBoth, &O::class_data_sharing, true,
         kClientOnly, nullptr,
         "Starts the server JVM with an archive of its classes, which the "
         "first server of the output base writes when it exits (Java 13 or "
         "later). --noclass_data_sharing starts it without."),
    Integer("io_nice_level", &O::io_nice_level, -1, INT32_MIN, 7,
            "Invalid argument to --io_nice_level: '%s'. Must not exceed 7.",
            kClientOnly, "<n>", nullptr,
            "I/O priority (at most 7) of the server. A negative value leaves "
            "it unchanged."),
    SentAs(
        Flag("batch", Forms::kBoth, &O::batch, false, kToServer, nullptr,
             "Runs the command in the foreground in one JVM, without a server. "
             "Forced outside a workspace."),
        ServerForm::kWhenOn),
    SentIn(Integer(
               "max_idle_secs", &O::max_idle_secs, 10800, 0, INT32_MAX,
               "Invalid argument to --max_idle_secs: '%s'.", kToServer,
               "<seconds>", "10800 (15 when TEST_TMPDIR is set)",
               "Seconds the server waits without work before it exits. 0 means "
               "never."),
           ServerMode::kServerOnly),
    SentAs(
        Integer(
            "command_port", &O::command_port, 0, 0, 65535,
            "Invalid argument to --command_port: '%s'.\n"
            "Must be a valid port number or 0.\n",
            kToServer, "<port>", nullptr,
            "Port the server listens on, on 127.0.0.1. 0 lets the server pick "
            "a free one."),
        ServerForm::kWhenSet),
    Integer("connect_timeout_secs", &O::connect_timeout_secs, 10, 1, 120,
            "Invalid argument to --connect_timeout_secs: '%s'.\n"
            "Must be an integer between 1 and 120.\n",
            kToServer, "<1..120>", nullptr,
            "Seconds allowed for each attempt to reach the server."),
    Valued("install_base", Kind::kPath, &O::install_base, kToServer,
           "<directory>", "<output user root>/install/<install key>",
           "Directory into which the client unpacks its install data."),
    Valued("output_base", Kind::kPath, &O::output_base, kToServer,
           "<directory>", "<output user root>/<MD5 of the workspace path>",
           "Directory holding the server's state and outputs for this "
           "workspace."),
    SentAs(Flag("allow_configurable_attributes", Forms::kBoth,
                &O::allow_configurable_attributes, false, kToServer, nullptr,
                kPassedOn),
           ServerForm::kWhenOn),
    Flag("deep_execroot", Forms::kBoth, &O::deep_execroot, true, kToServer,
         nullptr, kPassedOn),
    SentAs(Flag("experimental_oom_more_eagerly", Forms::kBoth,
                &O::oom_more_eagerly, false, kToServer, nullptr, kPassedOn),
           ServerForm::kWhenOn),
    Integer("experimental_oom_more_eagerly_threshold",
            &O::oom_more_eagerly_threshold, 100, 0, INT32_MAX,
            "Invalid argument to --experimental_oom_more_eagerly_threshold: "
            "'%s'.",
            kToServer, "<n>", nullptr, kPassedOn),
    SentAs(Flag("write_command_log", Forms::kBoth, &O::write_command_log, true,
                kToServer, nullptr, kPassedOn),
           ServerForm::kWhenOff),
    SentAs(Flag("watchfs", Forms::kBoth, &O::watchfs, false, kToServer, nullptr,
                kPassedOn),
           ServerForm::kWhenOn),
    Flag("fatal_event_bus_exceptions", Forms::kBoth,
         &O::fatal_event_bus_exceptions, false, kToServer, nullptr, kPassedOn),
    SentAs(Flag("client_debug", Forms::kBoth, &O::client_debug, false,
                kToServer, nullptr,
                "Prints the client's debug messages (\"CLIENT: \") to standard "
                "error."),
           ServerForm::kAsValue),
    SentAs(Valued("host_javabase", Kind::kPath, &O::host_javabase, kToServer,
                  "<directory>",
                  "the Java found through JAVA_HOME or the javac on PATH",
                  "Java home whose runtime runs the server."),
           ServerForm::kWhenSet),
    SentAs(Flag("host_jvm_debug", Forms::kPositive, &O::host_jvm_debug, false,
                kToServer, "no debugger",
                "Starts the server JVM under a debugger listening on TCP port "
                "5005."),
           ServerForm::kWhenOn),
    SentAs(Valued("host_jvm_profile", Kind::kText, &O::host_jvm_profile,
                  kToServer, "<profiler>", "none", kPassedOn),
           ServerForm::kWhenSet),
    List("host_jvm_args", &O::host_jvm_args, kToServer, "<argument>", "none",
         "One more argument for the server JVM. May be given several times."),
    SentIn(
        SentAs(
            KeptIn(
                Special(
                    "invocation_policy", Forms::kValued, ApplyInvocationPolicy,
                    kToServer, "<policy>", "none",
                    "Policy sent with every command. May be given only once."),
                &O::invocation_policy),
            ServerForm::kWhenSet),
        ServerMode::kBatchOnly),
    // Before the flag's own row, which refuses "--list_servers=" values.
    SourceKey(CommandLineOnly(
                  Special("list_servers=json", Forms::kPositive,
                          ApplyListServersJson, kClientOnly, nullptr, "off",
                          "Lists the servers as --list_servers does, as one "
                          "JSON document for scripts. Only on the command "
                          "line."),
                  "Can't specify --list_servers=json in an rc file."),
              nullptr),
    SourceKey(
        CommandLineOnly(
            Flag("list_servers", Forms::kBoth, &O::list_servers, false,
                 kClientOnly, nullptr,
                 "Lists every server under the output user root, whichever "
                 "workspace it belongs to, and exits without starting one. "
                 "Only on the command line."),
            "Can't specify --[no]list_servers in an rc file."),
        nullptr),
    SourceKey(
        CommandLineOnly(
            OneOf(Valued("stop_servers", Kind::kText, &O::stop_servers,
                         kClientOnly, "<idle|all>", "none",
                         "Stops every server under the output user root "
                         "that runs no command (idle) or every one (all), "
                         "and exits. A server whose lock another command "
                         "holds is left by idle, and all waits for that lock "
                         "as shutdown does. Only on the command line."),
                  "idle|all",
                  "Invalid argument to --stop_servers: '%s'.\n"
                  "Must be idle or all.\n"),
            "Can't specify --stop_servers in an rc file."),
        nullptr),
    SourceKey(CommandLineOnly(
                  Special("version", Forms::kPositive, nullptr, kClientOnly,
                          nullptr, "off",
                          "Prints the client's version and exits, without "
                          "Java or a server. Only on the command line."),
                  "Can't specify --version in an rc file."),
              nullptr),
    // Taken in the place of the command word, never as a startup option
    // (IsArg); the row makes it known to the help, the man page and the
    // completion like the options beside it.
    SourceKey(CommandLineOnly(
                  Special("help", Forms::kPositive, nullptr, kClientOnly,
                          nullptr, "off",
                          "In the place of the command: prints how to use "
                          "the client and its startup options, and exits, "
                          "without Java or a server (as -h and -help do). "
                          "Only on the command line."),
                  "Can't specify --help in an rc file."),
              nullptr),
};

// True when `value` is one of the '|'-separated words of `choices`.
bool IsOneOf(const std::string& value, const std::string& choices) {
  // Whole words are compared, and case counts: with "idle|all", the value "idle" is accepted,
  // while "Idle", "id" and "idle|all" are not.
  for (const std::string& choice : strel_util::Split(choices, '|')) {
    if (value == choice) {
      return true;
    }
  }
  return false;
}

// Whether `arg` is a form of `row` that does something. On a match, sets
// *positive (false for "--noname") and, for a valued form, *value (the text
// after "=", or `next` when `arg` is the bare form). Ends the process with
// kBadArgv for a flag form followed by "=".
bool MatchRow(const StartupOptionRow& row, const char* arg, const char* next,
              bool* positive, const char** value) {
  // `positive` and `value` carry a meaning only when the result is true. A flag form never writes
  // *value, so the caller has to start it as null.
  const std::string name = row.name;
  switch (row.forms) {
    case Forms::kValued:
      *value = GetUnaryOption(arg, next, ("--" + name).c_str());
      *positive = true;
      // Null here means that `arg` is not this option. It also leaves the caller's pointer null
      // again, so a flag row matched later does not inherit a value.
      return *value != nullptr;
    case Forms::kBoth:
      if (GetNullaryOption(arg, ("--" + name).c_str())) {
        *positive = true;
        return true;
      }
      // Reached only when the plain form did not match. For the row "batch", "--batch" gives true
      // above and "--nobatch" gives false here.
      if (GetNullaryOption(arg, ("--no" + name).c_str())) {
        *positive = false;
        return true;
      }
      return false;
    case Forms::kPositive:
      *positive = true;
      // The name may itself contain "=": for the row "list_servers=json" the whole text
      // "--list_servers=json" is matched as one flag, without a value.
      return GetNullaryOption(arg, ("--" + name).c_str());
    case Forms::kNegative:
      *positive = false;
      // The plain name is not a form of such a row: "--noblock_for_lock" matches, and
      // "--block_for_lock" does not.
      return GetNullaryOption(arg, ("--no" + name).c_str());
  }
  return false;
}

// Checks `value` against the row and stores it. Returns kSuccess, or
// kBadArgv with *error set and nothing changed.
int ApplyRow(const StartupOptionRow& row, bool positive, const char* value,
             StartupOptions* options, std::string* error) {
  // The kind selects which pointer of the row is used, so a row must have the one for its kind
  // set; its builder sees to that. The kinds that read `value` as text belong to kValued rows,
  // where MatchRow has made sure that it is not null.
  switch (row.kind) {
    case Kind::kFlag:
      options->*row.flag = positive;
      return strel_util::kSuccess;
    case Kind::kInteger: {
      int parsed;
      // The order of the tests matters: `parsed` has no initial value and is compared only after
      // the conversion succeeded. For "--connect_timeout_secs=0", the text converts to 0, which is
      // below the row's low of 1, so the message quotes '0' and the field keeps its earlier value.
      if (!strel_util::safe_strto32(value, &parsed) || parsed < row.low ||
          parsed > row.high) {
        *error = Format(row.invalid_message, value);
        return strel_util::kBadArgv;
      }
      options->*row.number = parsed;
      return strel_util::kSuccess;
    }
    case Kind::kPath:
      // Paths go through MakeAbsolute, as the TEST_TMPDIR root does in the constructor, while text
      // and list values are stored just as they were typed.
      options->*row.text = MakeAbsolute(value);
      return strel_util::kSuccess;
    case Kind::kText:
      // A row without choices, such as host_jvm_profile, takes any text. With choices, the test
      // comes before the store, so a refused word leaves the earlier value in place.
      if (row.choices != nullptr && !IsOneOf(value, row.choices)) {
        *error = Format(row.invalid_message, value);
        return strel_util::kBadArgv;
      }
      options->*row.text = value;
      return strel_util::kSuccess;
    case Kind::kList:
      (options->*row.list).push_back(value);
      return strel_util::kSuccess;
    case Kind::kSpecial:
      // Rows such as "quarnrc", "version" and "help" have no function: they succeed here without
      // storing anything, so that ProcessArg does not report them as unknown. Whoever acts on them
      // has to look at the arguments itself.
      return row.apply == nullptr ? strel_util::kSuccess
                                  : row.apply(options, value, error);
  }
  return strel_util::kSuccess;
}

// The form column of the help: "--[no]batch", "--host_jvm_debug",
// "--noblock_for_lock", "--output_base=<directory>".
std::string HelpForm(const StartupOptionRow& row) {
  const std::string name = row.name;
  switch (row.forms) {
    case Forms::kBoth:
      return "--[no]" + name;
    case Forms::kPositive:
      return "--" + name;
    case Forms::kNegative:
      return "--no" + name;
    case Forms::kValued:
      // A kValued row must have a placeholder, since appending a null pointer to a string is
      // undefined behaviour. The flag forms above never read it.
      return "--" + name + "=" + row.placeholder;
  }
  return "--" + name;
}

// Text given in the row wins, for defaults that a bare value would not explain: max_idle_secs says
// that it also depends on TEST_TMPDIR. Without it, a flag shows true or false and other kinds show
// default_value, so io_nice_level prints "-1". Rows that are neither flags nor integers therefore
// need the text.
std::string HelpDefault(const StartupOptionRow& row) {
  if (row.default_help != nullptr) {
    return row.default_help;
  }
  if (row.kind == Kind::kFlag) {
    return row.default_value != 0 ? "true" : "false";
  }
  return std::to_string(row.default_value);
}

// `text` in lines of at most 78 columns, the first after `first_indent`,
// the others after `indent`; a word longer than a line stays whole.
std::string Wrap(const std::string& text, const std::string& first_indent,
                 const std::string& indent) {
  std::string wrapped;
  std::string line;
  std::string prefix = first_indent;
  for (const std::string& word : strel_util::Split(text, ' ')) {
    // The 1 is the space that joins the word to the line. With an indent of 6 and 65 columns of
    // text, a word of 6 letters gives 6 + 65 + 1 + 6 = 78 and still fits, while one of 7 starts a
    // new line. The test for an empty line keeps an overlong first word from being preceded by a
    // blank line.
    if (!line.empty() && prefix.size() + line.size() + 1 + word.size() > 78) {
      wrapped += prefix + line + "\n";
      prefix = indent;
      line = word;
    } else if (line.empty()) {
      line = word;
    } else {
      line += " " + word;
    }
  }
  // The last line is still pending when the words run out, so it is added here. Empty text yields
  // just the first indent and a newline.
  return wrapped + prefix + line + "\n";
}

// The rows sorted by name, as every list a user reads shows them.
std::vector<const StartupOptionRow*> RowsByName() {
  std::vector<const StartupOptionRow*> sorted;
  for (const StartupOptionRow& row : StartupOptionRows()) {
    // The pointers are used after this loop has ended, so the table must hand out the rows of
    // kRows themselves and not copies that end with it.
    sorted.push_back(&row);
  }
  // Pointers are sorted, not the rows, because the order of kRows is also the order in which the
  // server gets its options. The names are turned into strings for the comparison: "<" on two
  // const char pointers would compare addresses.
  std::sort(sorted.begin(), sorted.end(),
            [](const StartupOptionRow* a, const StartupOptionRow* b) {
              return std::string(a->name) < std::string(b->name);
            });
  return sorted;
}

// A name as compared for typing slips: no leading dashes, lower case, "-"
// read as "_".
std::string SlipForm(const std::string& name) {
  // For a name that is empty or all dashes the search gives npos, and substr would throw on that;
  // taking the smaller of it and the size yields an empty string instead. "--Output-Base" becomes
  // "output_base".
  std::string result = strel_util::AsLower(
      name.substr(std::min(name.find_first_not_of('-'), name.size())));
  std::replace(result.begin(), result.end(), '-', '_');
  return result;
}

// Edits (a letter added, removed or changed, two neighbours swapped) that
// turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i letters of `a` into the first j letters
  // of `b`. The extra row and column stand for the empty prefix, and the loops fill the table so
  // that each cell finds the ones it depends on already done.
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  // Against an empty prefix, the distance is the length of the other one: i letters to remove, or
  // j letters to add.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates are, in order, removing a letter of `a`, adding a letter of `b`, and
      // changing one letter into the other, which costs nothing when they are equal.
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbours in the wrong order count as one edit, not two changes: "bacth" is at
      // distance 1 from "batch". The bounds on i and j keep the indexes i - 2 and j - 2 from
      // wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// How many edits still read as a slip: one in a short name, up to three in
// a long one, so that "--nope" is not taken for any option.
size_t SlipsAllowed(const std::string& name) {
  // The length is that of the slip form, without dashes: up to 4 letters allow one edit, 5 to 8
  // allow two, and 9 or more allow three. "nope" has 4 letters and so gets one.
  return name.size() < 5 ? 1 : name.size() < 9 ? 2 : 3;
}

// True when `typed` is "--x" or "--nox" for some row's name x: a known
// option in a form it lacks, not a typing slip.
bool IsFormOfSomeRow(const std::string& typed) {
  // The comparison is exact, so case and "-" for "_" still count as slips. "--block_for_lock" is
  // caught here although its row has just the "--no" form; without this, the user would be offered
  // the opposite of what was typed.
  for (const StartupOptionRow& row : StartupOptionRows()) {
    const std::string name = row.name;
    if (typed == "--" + name || typed == "--no" + name) return true;
  }
  return false;
}

// This text is part of what StartupOptionHelpTable returns, so a change of its wording changes the
// generated file just as a change to a row does. Each line begins with "#", which sets it apart
// from the rows of options.
const char kHelpTableHeader[] =
    "# The startup options as a user sees them: one option a line, three "
    "fields\n"
    "# separated by tabs: the form the client accepts, its default, and what "
    "it\n"
    "# does. \"help startup_options\" of the reference server and the man "
    "page are\n"
    "# generated from this file. The file itself is generated from the "
    "client's\n"
    "# option table: after changing an option, run (in the build "
    "directory)\n"
    "#   packaging/print_startup_flags --help_table \\\n"
    "#       > ../packaging/startup_options.txt\n"
    "# (a unit test fails while they differ). A form \"--[no]name\" stands "
    "for both\n"
    "# \"--name\" and \"--noname\". Semicolons are not allowed in the text.\n";

}  // namespace

// The count is computed from the array, so adding a row needs no other number changed. Parsing,
// defaults, registration and help all take their rows through this function.
StartupOptionTable StartupOptionRows() {
  return StartupOptionTable(kRows, sizeof(kRows) / sizeof(kRows[0]));
}

// Lists the forms that MatchRow accepts for the row, so the two have to change together. A valued
// option is given with a trailing "=", which tells it apart from a flag; its bare form, with the
// value in the next argument, gets no entry of its own.
std::vector<std::string> ActedOnForms(const StartupOptionRow& row) {
  const std::string name = row.name;
  switch (row.forms) {
    case Forms::kBoth:
      return {"--" + name, "--no" + name};
    case Forms::kPositive:
      return {"--" + name};
    case Forms::kNegative:
      return {"--no" + name};
    case Forms::kValued:
      return {"--" + name + "="};
  }
  return {};
}

// Puts one line for each row after the header, in order of name, so moving a row in kRows does not
// change the table. Tabs separate the fields and a newline ends the row, so no name, default or
// help text may contain either.
std::string StartupOptionHelpTable() {
  std::string result = kHelpTableHeader;
  for (const StartupOptionRow* row : RowsByName()) {
    result +=
        HelpForm(*row) + "\t" + HelpDefault(*row) + "\t" + row->help + "\n";
  }
  return result;
}

// Finds the accepted form nearest to a mistyped option, or returns an empty string. For
// "--ouput_base=/x", the part before "=" gives the slip form "ouput_base"; its 10 letters allow
// three edits, and "--output_base" is one edit away, so that is returned, without its "=".
std::string ClosestStartupOption(const std::string& arg) {
  const std::string typed = arg.substr(0, arg.find('='));
  const std::string slip = SlipForm(typed);
  if (slip.empty() || IsFormOfSomeRow(typed)) return "";
  std::string best;
  // One more than the allowed number, so that the strict comparison below still accepts a form at
  // exactly the limit.
  size_t best_distance = SlipsAllowed(slip) + 1;
  for (const StartupOptionRow* row : RowsByName()) {
    for (std::string form : ActedOnForms(*row)) {
      // The "=" of a valued form is dropped because the typed text was cut before its own. Left in
      // place, it would add an edit to the distance and show up in the suggestion.
      if (!form.empty() && form.back() == '=') form.pop_back();
      const size_t distance = EditDistance(slip, SlipForm(form));
      // On a tie the earlier form stays. The rows come in order of name, so the suggestion does
      // not depend on the order of kRows.
      if (distance < best_distance) {
        best = form;
        best_distance = distance;
      }
    }
  }
  return best;
}

// The same content as the table, laid out for a terminal: form and default start at column 2 and
// continue at 6, and the description is wrapped at 6 below them.
std::string StartupOptionHelpText() {
  std::string result;
  for (const StartupOptionRow* row : RowsByName()) {
    result += Wrap(HelpForm(*row) + " (default: " + HelpDefault(*row) + ")",
                   "  ", "      ");
    result += Wrap(row->help, "      ", "      ");
  }
  return result;
}

StartupFlag::~StartupFlag() {}

namespace {

// Whether `arg` begins with `dashes` followed by `name`: what every matcher
// below needs before it can match at all. Every argument is tried against
// every flag, so this is asked without building "--name" each time.
bool BeginsWithFlag(const std::string& arg, const char* dashes,
                    const std::string& name) {
  // A match here is necessary but not enough: "--batch_cpu_scheduling" also begins with "--batch",
  // so callers still ask the exact matcher. The length is tested first because compare throws when
  // its start lies beyond the end of the string.
  const size_t length = strlen(dashes);
  return arg.size() >= length + name.size() &&
         arg.compare(0, length, dashes) == 0 &&
         arg.compare(length, name.size(), name) == 0;
}

}  // namespace

bool NullaryStartupFlag::NeedsParameter() const { return false; }

// Both forms count, whatever forms the row has, since the registry answers whether an argument
// takes a value and not whether it has an effect. "--nohost_jvm_debug" is valid here, yet MatchRow
// finds no row for it.
bool NullaryStartupFlag::IsValid(const std::string& arg) const {
  return (BeginsWithFlag(arg, "--", name_) &&
          GetNullaryOption(arg.c_str(), ("--" + name_).c_str())) ||
         (BeginsWithFlag(arg, "--no", name_) &&
          GetNullaryOption(arg.c_str(), ("--no" + name_).c_str()));
}

bool UnaryStartupFlag::NeedsParameter() const { return true; }

bool UnaryStartupFlag::IsValid(const std::string& arg) const {
  // The value is not known here, so an empty string is passed as the next argument. It is not
  // null, so the bare "--output_base" is recognised as well as "--output_base=/x".
  return BeginsWithFlag(arg, "--", name_) &&
         GetUnaryOption(arg.c_str(), "", ("--" + name_).c_str()) != nullptr;
}

// The product name is used in lower case, through GetLowercaseProductName, in the default output
// user root and in the command named by the error for an unknown option.
StartupOptions::StartupOptions(const WorkspaceLayout* workspace_layout)
    : StartupOptions("Quarn", workspace_layout) {}

StartupOptions::StartupOptions(const std::string& product_name_arg,
                               const WorkspaceLayout* workspace_layout)
    : product_name(product_name_arg),
      java_logging_formatter(kDefaultJavaLoggingFormatter) {
  // Has to come before the shorter idle time is set below, because it writes the row's 10800 into
  // max_idle_secs.
  SetDefaultsAndRegisterRows();
  // A variable that is set but empty counts as not testing. In that case workspace_layout is
  // dereferenced and must not be null; under a test it is not used here.
  const std::string test_tmpdir = GetEnv("TEST_TMPDIR");
  const bool testing = !test_tmpdir.empty();
  output_root =
      testing ? MakeAbsolute(test_tmpdir) : workspace_layout->GetOutputRoot();
  // Built from output_root, so it can be computed only once that is set.
  output_user_root = DefaultOutputUserRoot();
  // Tests start many short-lived servers; they should not linger for hours.
  if (testing) {
    // Still just a starting value: arguments are processed after construction, so an explicit
    // --max_idle_secs replaces it.
    max_idle_secs = 15;
  }
}

StartupOptions::~StartupOptions() {}

// With the output root "/tmp/t", the product name "Quarn" and the user "u1", the result is
// "/tmp/t/_quarn_u1". Users who share an output root thus get separate directories.
std::string StartupOptions::DefaultOutputUserRoot() const {
  return strel_util::JoinPath(
      output_root, "_" + GetLowercaseProductName() + "_" + GetUserName());
}

// Flags and integers get their default from the row; fields of other kinds keep what their own
// construction gave them. The same pass registers the name as taking a value or not, so the
// splitter and ProcessArg rely on one description of each option.
void StartupOptions::SetDefaultsAndRegisterRows() {
  for (const StartupOptionRow& row : StartupOptionRows()) {
    if (row.kind == Kind::kFlag) {
      this->*row.flag = row.default_value != 0;
    } else if (row.kind == Kind::kInteger) {
      this->*row.number = row.default_value;
    }
    if (row.forms == Forms::kValued) {
      RegisterUnaryStartupFlag(row.name);
    } else {
      RegisterNullaryStartupFlag(row.name);
    }
  }
}

std::string StartupOptions::GetLowercaseProductName() const {
  return strel_util::AsLower(product_name);
}

void StartupOptions::RegisterNullaryStartupFlag(const std::string& name) {
  valid_startup_flags.push_back(std::make_unique<NullaryStartupFlag>(name));
}

void StartupOptions::RegisterUnaryStartupFlag(const std::string& name) {
  valid_startup_flags.push_back(std::make_unique<UnaryStartupFlag>(name));
}

// The flags are asked in the order of the rows, and that matters once: "--list_servers=json" has
// to be answered by its own flag before the one for "list_servers", whose matcher ends the process
// on a form followed by "=".
bool StartupOptions::IsNullary(const std::string& arg) const {
  for (const auto& flag : valid_startup_flags) {
    if (!flag->NeedsParameter() && flag->IsValid(arg)) {
      return true;
    }
  }
  return false;
}

// True for "--name=value" and for the bare "--name" alike, so the answer does not tell whether the
// next argument is the value; ProcessArg reports that through is_space_separated.
bool StartupOptions::IsUnary(const std::string& arg) const {
  for (const auto& flag : valid_startup_flags) {
    if (flag->NeedsParameter() && flag->IsValid(arg)) {
      return true;
    }
  }
  return false;
}

// Leaves the vector as it is: this version has no options beyond the table to add.
void StartupOptions::AddExtraOptions(std::vector<std::string>*) const {}

// Claims no argument. Success together with *is_processed false is what makes ProcessArg report
// the option as unknown; a version that accepts an argument has to set it to true, and point the
// value at `next` if it used that.
int StartupOptions::ProcessArgExtra(const char*, const char*,
                                    const std::string&, const char**,
                                    bool* is_processed, std::string*) {
  *is_processed = false;
  return strel_util::kSuccess;
}

int StartupOptions::ProcessArg(const std::string& argstr,
                               const std::string& next_argstr,
                               const std::string& rcfile,
                               bool* is_space_separated, std::string* error) {
  // An empty `rcfile` means the command line; anything else is the rc file that the option came
  // from.
  const char* arg = argstr.c_str();
  // Empty text means that there is no next argument, which is how ProcessArgs marks the end of its
  // list. An empty argument is therefore not taken as a value.
  const char* next = next_argstr.empty() ? nullptr : next_argstr.c_str();
  // Compared with `next` below as a pointer, not as text, to learn whether the next argument was
  // used up. In "--output_base=/x" followed by "/x", the value points into `arg`, so the second
  // argument is not skipped although the texts are equal.
  const char* value = nullptr;

  for (const StartupOptionRow& row : StartupOptionRows()) {
    bool positive = true;
    if (!MatchRow(row, arg, next, &positive, &value)) {
      continue;
    }
    // Comes before the row is applied, so a refused option in an rc file neither stores its value
    // nor records a source.
    if (!rcfile.empty() && row.rc_refusal != nullptr) {
      *error = row.rc_refusal;
      return strel_util::kBadArgv;
    }
    const int code = ApplyRow(row, positive, value, this, error);
    if (code != strel_util::kSuccess) {
      return code;
    }
    // Recorded only after the value was accepted. A later occurrence overwrites the entry, so it
    // names the source of the last one, with an empty string for the command line.
    if (row.source_key != nullptr) {
      option_sources[row.source_key] = rcfile;
    }
    *is_space_separated = value != nullptr && value == next;
    return strel_util::kSuccess;
  }

  // Reached when no row matched, so ProcessArgExtra cannot take over an option that the table
  // already handles. Nothing on this path writes to option_sources.
  value = nullptr;
  bool is_processed = false;
  const int extra_error =
      ProcessArgExtra(arg, next, rcfile, &value, &is_processed, error);
  if (extra_error != strel_util::kSuccess) {
    return extra_error;
  }
  // An error from the extra handler has already been returned above, with its own message; this
  // covers the argument that nobody claimed.
  if (!is_processed) {
    *error = UnknownStartupOptionMessage(argstr);
    return strel_util::kBadArgv;
  }
  *is_space_separated = value != nullptr && value == next;
  return strel_util::kSuccess;
}

std::string StartupOptions::UnknownStartupOptionMessage(
    const std::string& arg) const {
  // Empty when nothing is close enough or the option is known in another form; the middle line of
  // the message is then left out.
  const std::string meant = ClosestStartupOption(arg);
  std::string message;
  strel_util::StringPrintf(&message, "Unknown startup option: '%s'.\n",
                           arg.c_str());
  if (!meant.empty()) {
    message += "  Did you mean " + meant + "?\n";
  }
  return message + "  For more info, run '" + GetLowercaseProductName() +
         " help startup_options'.";
}

// Applies the flags in order, so for an option that holds one value the last one wins, and the
// caller's order of sources decides which source that is. The first error ends the run; flags
// applied before it stay applied.
int StartupOptions::ProcessArgs(
    const std::vector<RcStartupFlag>& rcstartup_flags, std::string* error) {
  for (size_t i = 0; i < rcstartup_flags.size(); ++i) {
    const RcStartupFlag& flag = rcstartup_flags[i];
    // The last flag gets an empty string, which ProcessArg reads as no next argument.
    const std::string next_value =
        i + 1 < rcstartup_flags.size() ? rcstartup_flags[i + 1].value : "";
    bool is_space_separated = false;
    const int result = ProcessArg(flag.value, next_value, flag.source,
                                  &is_space_separated, error);
    if (result != strel_util::kSuccess) {
      return result;
    }
    // Steps over an argument that was used as a value. For "--output_base", "/x", "--batch", the
    // first call takes "/x", so i goes from 0 to 1 here and to 2 in the loop, where "--batch" is
    // next.
    if (is_space_separated) {
      ++i;
    }
  }
  return strel_util::kSuccess;
}

}  // namespace strel
