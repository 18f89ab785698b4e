// Every startup option of the client with its default, the registry of known
// startup flags the command-line splitter consults, the code that applies
// options while remembering which rc file each came from, and the virtual
// hooks the server command line and the JVM selection call. One instance
// exists per process; it is owned by the OptionProcessor.
//
// Each option is described once, by a row of StartupOptionRows(): its forms,
// where its value goes, its check, its source key, whether an rc file may set
// it, how the server gets it, and its help line. The defaults, the registry,
// ProcessArg, the help table (packaging/startup_options.txt), the server's
// part of its argument vector and the option table the reference server
// parses with (strel_command_line.h) are all derived from those rows, so an
// option added or changed in one place is added or changed everywhere.
#ifndef QUARN_SRC_MAIN_CPP_STARTUP_OPTIONS_H_
#define QUARN_SRC_MAIN_CPP_STARTUP_OPTIONS_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace strel {

class WorkspaceLayout;

// Describes one known startup flag; the splitter asks every descriptor
// whether it accepts an argument.
class StartupFlag {
 public:
  virtual ~StartupFlag();
  virtual bool NeedsParameter() const = 0;
  // True when `arg` is a form of this flag. A nullary flag written with "="
  // ends the process with exit code 2 (see GetNullaryOption).
  virtual bool IsValid(const std::string& arg) const = 0;
};

// A boolean flag: "--name" and "--noname" are its forms.
class NullaryStartupFlag : public StartupFlag {
 public:
  explicit NullaryStartupFlag(const std::string& name) : name_(name) {}
  bool NeedsParameter() const override;
  bool IsValid(const std::string& arg) const override;
  // The name without dashes ("batch"); lets the completion and the help
  // be generated from the registry.
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

// A valued flag: "--name" (value in the next argument) or "--name=value".
class UnaryStartupFlag : public StartupFlag {
 public:
  explicit UnaryStartupFlag(const std::string& name) : name_(name) {}
  bool NeedsParameter() const override;
  bool IsValid(const std::string& arg) const override;
  // The name without dashes ("output_base").
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

// One startup option word and the rc file it came from (empty for the
// command line).
struct RcStartupFlag {
  RcStartupFlag(const std::string& source_arg, const std::string& value_arg)
      : source(source_arg), value(value_arg) {}
  std::string source;
  std::string value;
};

class StartupOptions {
 public:
  // Product "Quarn".
  explicit StartupOptions(const WorkspaceLayout* workspace_layout);
  // Sets every default. The layout is consulted once, for its output root
  // (only when TEST_TMPDIR is not set), and not kept. May end the process
  // with 36 when the user name cannot be found, or 37 when the working
  // directory cannot be read (TEST_TMPDIR relative).
  StartupOptions(const std::string& product_name,
                 const WorkspaceLayout* workspace_layout);
  virtual ~StartupOptions();

  StartupOptions(const StartupOptions&) = delete;
  StartupOptions& operator=(const StartupOptions&) = delete;

  // Appends product-specific startup options for the server. Base: nothing.
  virtual void AddExtraOptions(std::vector<std::string>* result) const;

  // Called by ProcessArg for an option no row knows. A variant that handles
  // it sets *is_processed (and *value = next_arg when it consumed it) and
  // returns non-zero with *error set to refuse it. Base: *is_processed =
  // false, returns 0.
  virtual int ProcessArgExtra(const char* arg, const char* next_arg,
                              const std::string& rcfile, const char** value,
                              bool* is_processed, std::string* error);

  // ---- JVM selection (startup_options_jvm.cc) ----

  // The host's default Java home (strel::GetDefaultHostJavabase). May end
  // the process with 36 when the host has no Java installation.
  virtual std::string GetDefaultHostJavabase() const;

  // The launcher (bin/java) under GetHostJavabase(), after checking that the
  // installation is usable: the launcher must be executable and the Java
  // home must hold a class library (jre/lib/rt.jar, lib/rt.jar, or the
  // runtime image lib/modules of Java 9 and later). Otherwise prints the
  // reason on standard error and ends the process with exit status 1.
  virtual std::string GetJvm();

  // The program batch mode executes. Base: `jvm` unchanged.
  virtual std::string GetExe(const std::string& jvm,
                             const std::string& jar_path);

  // Arguments that must come first on the JVM command line. Base: nothing.
  virtual void AddJVMArgumentPrefix(const std::string& javabase,
                                    std::vector<std::string>* result) const;

  // Appends "-jar" and PathAsJvmFlag(JoinPath(real_install_dir, jar_path)).
  virtual void AddJVMArgumentSuffix(const std::string& real_install_dir,
                                    const std::string& jar_path,
                                    std::vector<std::string>* result) const;

  // Writes <output_base>/javalog.properties (mode 0644) and appends
  // "-Djava.util.logging.config.file=<that path>". When the write fails,
  // prints "Couldn't write logging file <path>: <error>" on standard error
  // and appends nothing. Always returns 0 in the base class.
  virtual int AddJVMArguments(const std::string& host_javabase,
                              std::vector<std::string>* result,
                              const std::vector<std::string>& user_options,
                              std::string* error) const;

  // The Java home that runs the server: host_javabase when given, else the
  // embedded runtime of the install base when it has an executable
  // bin/java, else GetDefaultHostJavabase(). The default is chosen once and
  // cached in default_host_javabase, so install_base must be final first.
  std::string GetHostJavabase();

  // host_javabase; empty when --host_javabase was not given.
  std::string GetExplicitHostJavabase() const;

  // ---- Option registry and processing ----

  // product_name with ASCII letters lowered ("quarn").
  std::string GetLowercaseProductName() const;

  // The output user root used when none is given: the user's own directory
  // in output_root.
  std::string DefaultOutputUserRoot() const;

  void RegisterNullaryStartupFlag(const std::string& name);
  void RegisterUnaryStartupFlag(const std::string& name);

  // True when some registered boolean flag accepts `arg`. Ends the process
  // with exit code 2 when `arg` is a boolean flag followed by "=".
  bool IsNullary(const std::string& arg) const;
  // True when some registered valued flag accepts `arg` ("--name" or
  // "--name=...").
  bool IsUnary(const std::string& arg) const;

  // The refusal of an option no row takes: "Unknown startup option: '<arg>'."
  // and where to read more. When `arg` looks like a mistyped form of a real
  // option (a dash for an underscore, a letter missing, added, changed or
  // two swapped), a line in between names that form: "Did you mean
  // --list_servers?". A known option in a form it lacks (--block_for_lock)
  // gets no such line.
  std::string UnknownStartupOptionMessage(const std::string& arg) const;

  // Applies one option. `next_arg` is the entry after it (empty: none);
  // `rcfile` the rc file it came from (empty: command line). Returns 0 and
  // sets *is_space_separated when the value was taken from `next_arg`;
  // returns 2 with *error set (and *is_space_separated untouched) when the
  // option is unknown, refused in an rc file or fails its check. Ends the
  // process with 2 for a boolean option written with "=".
  int ProcessArg(const std::string& arg, const std::string& next_arg,
                 const std::string& rcfile, bool* is_space_separated,
                 std::string* error);

  // Applies the list in order; a valued option without "=" takes the next
  // entry's value as its value and skips it. Returns 0, or the first
  // failure's code with *error set (options before it stay applied).
  int ProcessArgs(const std::vector<RcStartupFlag>& rcstartup_flags,
                  std::string* error);

  // ---- Fields, read directly by the rest of the client ----
  // The defaults of the option fields come from their rows; the zero
  // initialisers below only keep a field without a row from being garbage.

  std::string product_name;
  std::string output_base;
  std::string install_base;
  std::string output_root;
  std::string output_user_root;
  bool deep_execroot = false;
  bool block_for_lock = false;
  bool host_jvm_debug = false;
  std::string host_jvm_profile;
  std::vector<std::string> host_jvm_args;
  bool batch = false;
  bool batch_cpu_scheduling = false;
  int io_nice_level = 0;
  int max_idle_secs = 0;
  bool oom_more_eagerly = false;
  int oom_more_eagerly_threshold = 0;
  bool write_command_log = false;
  bool watchfs = false;
  bool allow_configurable_attributes = false;
  bool fatal_event_bus_exceptions = false;
  // Whether the server JVM makes and maps a class-data archive.
  bool class_data_sharing = false;
  // Option key -> rc file it last came from; empty means the command line.
  std::map<std::string, std::string> option_sources;
  int command_port = 0;
  int connect_timeout_secs = 0;
  // Absent until --invocation_policy is applied (even with an empty value).
  std::optional<std::string> invocation_policy;
  bool client_debug = false;
  std::string java_logging_formatter;
  std::string host_javabase;
  std::string default_host_javabase;
  // Client-only actions across every server of the output user root; never
  // sent to a server, so they do not decide whether a running server fits.
  // --list_servers: print the servers; --list_servers=json: as JSON.
  bool list_servers = false;
  bool list_servers_json = false;
  // --stop_servers: "idle" or "all"; empty when not asked.
  std::string stop_servers;
  std::vector<std::unique_ptr<StartupFlag>> valid_startup_flags;

 private:
  // Gives every option field its row's default and registers every row's
  // flag with the splitter.
  void SetDefaultsAndRegisterRows();
};

// Which forms of an option exist and which of them do something.
enum class StartupOptionForms {
  kBoth,      // "--x" and "--nox"
  kPositive,  // "--x" only; "--nox" is registered but unknown to ProcessArg
  kNegative,  // "--nox" only; "--x" is registered but unknown to ProcessArg
  kValued,    // "--x=<value>" or "--x <value>"
};

// What a matching form does with the record.
enum class StartupOptionKind {
  kFlag,     // the bool field := whether the positive form was given
  kInteger,  // the int field := the value, a decimal integer in [low, high]
  kPath,     // the text field := the value made absolute
  kText,     // the text field := the value, one of `choices` when those exist
  kList,     // the value is appended to the list field
  kSpecial,  // `apply` does the work; none: read elsewhere, nothing stored
};

// How an option appears in the server's part of its argument vector.
enum class ServerForm {
  kNotSent,  // the client's own business
  kAlways,   // a flag as "--x" or "--nox", a list as one "--x=<value>" per
             // value, anything else as "--x=<value>"
  kWhenOn,   // a flag, as "--x", only when it is on
  kWhenOff,  // a flag, as "--nox", only when it is off
  kAsValue,  // a flag as "--x=true" or "--x=false"
  kWhenSet,  // "--x=<value>" only when there is a value: a number not 0, a
             // text not empty, an optional text present and not empty
};

// In which of the server's two modes an option is sent.
enum class ServerMode {
  kEither,
  kServerOnly,  // not with --batch
  kBatchOnly,   // only with --batch
};

// One startup option. Only the member pointer that fits `kind` is set.
struct StartupOptionRow {
  const char* name;  // without dashes: "batch"
  StartupOptionForms forms;
  StartupOptionKind kind;
  bool StartupOptions::*flag;
  int StartupOptions::*number;
  std::string StartupOptions::*text;
  std::vector<std::string> StartupOptions::*list;
  // kSpecial: applies `value` (null for a flag); returns an exit code with
  // *error set on refusal.
  int (*apply)(StartupOptions* options, const char* value, std::string* error);
  int default_value;    // kFlag (0 or 1) and kInteger
  int low;              // kInteger
  int high;             // kInteger
  const char* choices;  // kText: the accepted values, "a|b"; null: any
  // The refusal when the check fails; "%s" stands for the value.
  const char* invalid_message;
  const char* source_key;  // the option_sources key; null: not recorded
  const char* rc_refusal;  // the refusal for an rc file; null: allowed there
  // Whether and how the server gets it. The rows that reach the server do so
  // in the order of the table.
  ServerForm server;
  ServerMode server_mode;
  // kSpecial rows that keep their value in an optional text: where the value
  // sent to the server is read from.
  std::optional<std::string> StartupOptions::*optional_text;
  // The help line: the value's placeholder ("<port>"), the default as a user
  // reads it (null: the flag's or the number's default), what it does.
  const char* placeholder;
  const char* default_help;
  const char* help;
};

// The rows, in the order in which the server receives the options. No form
// belongs to two rows, so the order ProcessArg tries them in changes nothing.
class StartupOptionTable {
 public:
  constexpr StartupOptionTable(const StartupOptionRow* rows, size_t size)
      : rows_(rows), size_(size) {}
  const StartupOptionRow* begin() const { return rows_; }
  const StartupOptionRow* end() const { return rows_ + size_; }
  size_t size() const { return size_; }

 private:
  const StartupOptionRow* rows_;
  size_t size_;
};
StartupOptionTable StartupOptionRows();

// The forms of `row` that ProcessArg acts on, as a user types them:
// "--batch", "--nobatch", "--output_base=".
std::vector<std::string> ActedOnForms(const StartupOptionRow& row);

// The form a user most likely meant by `arg`, which matches no row: the
// acted-on form ("--list_servers", "--output_base") whose name is closest
// to the name `arg` gives (case, dashes for underscores and leading dashes
// aside), when it is close enough to be a typing slip; empty otherwise, and
// for `arg` that is exactly a form of some row.
std::string ClosestStartupOption(const std::string& arg);

// The help table: a commented header, then one line per option sorted by
// name, with the form, the default and the description separated by tabs.
// packaging/startup_options.txt holds this text; the server's help and the
// man page are made from it.
std::string StartupOptionHelpTable();

// The startup options as a user reads them in a terminal: one paragraph per
// option, sorted by name, a heading "  <form> (default: <default>)" and the
// description indented by six, both wrapped at 78 columns. The same text as
// the server's "help startup_options", which packaging/startup_options.cmake
// makes from the help table (an end-to-end test compares the two).
std::string StartupOptionHelpText();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STARTUP_OPTIONS_H_
