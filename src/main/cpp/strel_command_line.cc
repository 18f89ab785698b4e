// Builds the server's argument vector and the per-command logging arguments,
// and checks the Java runtime against the minimum the install data names.
//
// The vector is compared element by element with the one stored when the
// running server was started, so every element must be a pure function of
// the startup options, the paths and the install data: two invocations with
// the same configuration must yield byte-identical vectors. The one
// exception are the class-data sharing flags, which follow the archive's
// state and which that comparison leaves out.
//
// The server's part (everything after the jar) is not written out here
// option by option: it is a walk over the startup option rows, each saying
// whether and how the server gets it, plus the few facts the client adds.
// The reference server parses it with a table generated from the same rows
// (ServerOptionTable), so an option added as a row reaches the server, and
// is understood there, with no edit in this file or in the server.
#include "src/main/cpp/strel_command_line.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_class_sharing.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

// Indexed by RestartReason.
const char* const kRestartReasonText[] = {
    "no_restart",
    "no_daemon",
    "new_version",
    "new_options",
    "pid_file_but_no_server",
    "server_vanished",
    "server_unresponsive",
};

constexpr char kListSeparator = ':';

// "quarn(<parent of the workspace's name>)": the name under which the
// server process is listed, so users can tell servers of sibling checkouts
// apart in a process listing.
std::string ProcessTitle(const StartupOptions& options,
                         const std::string& workspace) {
  return options.GetLowercaseProductName() + "(" +
         strel_util::Basename(strel_util::Dirname(workspace)) + ")";
}

// The directory of every packed native library, once per library, joined
// with ":". Without any, the embedded-binaries root: an empty path would
// make the JVM look for libraries in its working directory, which outside
// a workspace may be anyone's.
std::string LibraryPath(const std::string& embedded_binaries,
                        const std::vector<std::string>& extracted) {
  std::string result;
  bool first = true;
  for (const std::string& name : extracted) {
    if (!IsSharedLibrary(name)) continue;
    if (!first) result += kListSeparator;
    first = false;
    result +=
        strel_util::JoinPath(embedded_binaries, strel_util::Dirname(name));
  }
  return first ? embedded_binaries : result;
}

// Where the server's class path finds the jars. A server inherits the
// embedded-binaries root on a descriptor, so every output root names the
// same jars by the same path and can use one class-data archive; the JVM of
// batch mode, which the client becomes, has its own descriptors and names
// the jars where they are.
std::string ClassPathDirectory(const StartupOptions& options) {
  return options.batch ? GetEmbeddedBinariesRoot(options.install_base)
                       : kInheritedClassPathDirectory;
}

// The user's class-data archives, for every output root: in the default
// output user root, which only the user can write.
std::string SharedClassDataDirectory(const StartupOptions& options) {
  return strel_util::JoinPath(options.DefaultOutputUserRoot(),
                              kClassDataDirectory);
}

// What the class-data archive depends on. The JVM reads two variables of
// arguments by itself; class-sharing flags in them count as the user's.
ClassSharingRequest ClassSharingRequestFor(const StartupOptions& options) {
  ClassSharingRequest request;
  request.output_base = options.output_base;
  request.shared_dir = [&options]() {
    return SharedClassDataDirectory(options);
  };
  request.class_path_dir = ClassPathDirectory(options);
  request.server_jar = strel_util::JoinPath(
      GetEmbeddedBinariesRoot(options.install_base), globals->ServerJarPath());
  request.install_md5 = globals->install_md5;
  request.jvm_path = globals->jvm_path;
  request.jvm_version = globals->jvm_version;
  request.may_dump = !options.batch;
  request.user_jvm_args = options.host_jvm_args;
  for (const char* variable : {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS"}) {
    request.user_jvm_args.push_back(GetEnv(variable));
  }
  return request;
}

// The JVM's part, up to and with the jar: read by the JVM itself. Without
// `with_class_sharing` the class-data flags are left out, and the archive
// directory is not looked at.
void AddJvmPart(StartupOptions* options, bool with_class_sharing,
                std::vector<std::string>* result) {
  const std::string& output_base = options->output_base;
  const std::string embedded_binaries =
      GetEmbeddedBinariesRoot(options->install_base);

  result->push_back(ProcessTitle(*options, globals->workspace));
  options->AddJVMArgumentPrefix(
      strel_util::Dirname(strel_util::Dirname(globals->jvm_path)), result);
  result->push_back("-XX:+HeapDumpOnOutOfMemoryError");
  result->push_back("-XX:HeapDumpPath=" + PathAsJvmFlag(output_base));
  // Skipping bytecode verification speeds up an old JVM's start; from 13 on
  // the flag only prints a deprecation warning, and a JVM that drops it
  // would refuse to start.
  if (JvmAcceptsVerifyNone(globals->jvm_version)) {
    result->push_back("-Xverify:none");
  }

  std::string error;
  const std::vector<std::string> user_options = options->host_jvm_args;
  int exit_code = options->AddJVMArguments(options->GetHostJavabase(), result,
                                           user_options, &error);
  if (exit_code != strel_util::kSuccess) {
    strel_util::die(exit_code, "%s", error.c_str());
  }

  result->push_back(
      "-Djava.library.path=" +
      LibraryPath(embedded_binaries, globals->extracted_binaries));
  // The locale the JVM inherits, set by CheckEnvironmentOrDie.
  result->push_back("-Dfile.encoding=" +
                    ServerFileEncoding(GetEnv("LC_CTYPE")));
  if (options->host_jvm_debug) {
    fprintf(stderr,
            "Running host JVM under debugger (listening on TCP port 5005).\n");
    result->push_back("-Xdebug");
    result->push_back("-Xrunjdwp:transport=dt_socket,server=y,address=5005");
  }
  if (options->class_data_sharing && with_class_sharing) {
    const std::vector<std::string> sharing =
        ClassSharingJvmFlags(ClassSharingRequestFor(*options));
    result->insert(result->end(), sharing.begin(), sharing.end());
  }
  result->insert(result->end(), options->host_jvm_args.begin(),
                 options->host_jvm_args.end());
  options->AddJVMArgumentSuffix(ClassPathDirectory(*options),
                                globals->ServerJarPath(), result);
}

// The server's options that are no startup option: what the client tells
// the server about itself. Each has its place in the vector: after the row
// it belongs with, after every row, or last (after the product's extras).
enum class FactPlace { kAfterRow, kAfterRows, kLast };

struct ServerFact {
  const char* name;
  FactPlace place;
  const char* row;             // kAfterRow: the row it follows
  const char* server_default;  // what the server assumes when it is missing
  std::string (*value)(const StartupOptions& options, const ServerFacts& facts);
};

const ServerFact kServerFacts[] = {
    {"install_md5", FactPlace::kAfterRow, "install_base", "",
     [](const StartupOptions&, const ServerFacts& facts) {
       return facts.install_md5;
     }},
    {"workspace_directory", FactPlace::kAfterRow, "output_base", "",
     [](const StartupOptions&, const ServerFacts& facts) {
       return ConvertPath(facts.workspace);
     }},
    {"product_name", FactPlace::kAfterRows, nullptr, "Quarn",
     [](const StartupOptions& options, const ServerFacts&) {
       return options.product_name;
     }},
    {"option_sources", FactPlace::kLast, nullptr, "",
     [](const StartupOptions& options, const ServerFacts&) {
       return OptionSourcesValue(options.option_sources);
     }},
};

// The facts of `place`; for kAfterRow, those that follow the row `row`.
void AddFacts(FactPlace place, const char* row, const StartupOptions& options,
              const ServerFacts& facts, std::vector<std::string>* result) {
  for (const ServerFact& fact : kServerFacts) {
    if (fact.place == place && (row == nullptr || strcmp(fact.row, row) == 0)) {
      result->push_back(std::string("--") + fact.name + "=" +
                        fact.value(options, facts));
    }
  }
}

// Whether a row of `mode` is sent in this mode (batch or server).
bool InMode(ServerMode mode, bool batch) {
  switch (mode) {
    case ServerMode::kEither:
      return true;
    case ServerMode::kServerOnly:
      return !batch;
    case ServerMode::kBatchOnly:
      return batch;
  }
  return true;
}

// A flag's element, if its form sends one for `on`.
void AddFlag(const std::string& name, ServerForm form, bool on,
             std::vector<std::string>* result) {
  switch (form) {
    case ServerForm::kAlways:
      result->push_back((on ? "--" : "--no") + name);
      return;
    case ServerForm::kWhenOn:
    case ServerForm::kWhenSet:
      if (on) result->push_back("--" + name);
      return;
    case ServerForm::kWhenOff:
      if (!on) result->push_back("--no" + name);
      return;
    case ServerForm::kAsValue:
      result->push_back("--" + name + (on ? "=true" : "=false"));
      return;
    case ServerForm::kNotSent:
      return;
  }
}

// "--name=value", unless the row sends only a value that is set and this
// one is not.
void AddValue(const std::string& name, ServerForm form, bool set,
              const std::string& value, std::vector<std::string>* result) {
  if (form == ServerForm::kWhenSet && !set) return;
  result->push_back("--" + name + "=" + value);
}

// What one row puts into the server's part of the vector: nothing, one
// element, or (a list) one element per value.
void AddServerArguments(const StartupOptionRow& row,
                        const StartupOptions& options,
                        std::vector<std::string>* result) {
  if (row.server == ServerForm::kNotSent ||
      !InMode(row.server_mode, options.batch)) {
    return;
  }
  const std::string name = row.name;
  switch (row.kind) {
    case StartupOptionKind::kFlag:
      AddFlag(name, row.server, options.*row.flag, result);
      return;
    case StartupOptionKind::kInteger: {
      const int value = options.*row.number;
      AddValue(name, row.server, value != 0, std::to_string(value), result);
      return;
    }
    case StartupOptionKind::kPath: {
      const std::string& value = options.*row.text;
      AddValue(name, row.server, !value.empty(), ConvertPath(value), result);
      return;
    }
    case StartupOptionKind::kText: {
      const std::string& value = options.*row.text;
      AddValue(name, row.server, !value.empty(), value, result);
      return;
    }
    case StartupOptionKind::kList:
      for (const std::string& value : options.*row.list) {
        result->push_back("--" + name + "=" + value);
      }
      return;
    case StartupOptionKind::kSpecial: {
      if (row.optional_text == nullptr) return;
      const std::optional<std::string>& value = options.*row.optional_text;
      if (!value.has_value()) return;
      AddValue(name, row.server, !value->empty(), *value, result);
      return;
    }
  }
}

// The kind of value the server's parser expects, with its default and
// (for a number) its range, as one line of the server's option table.
std::string ServerTableLine(const StartupOptionRow& row) {
  const std::string name = row.name;
  switch (row.kind) {
    case StartupOptionKind::kFlag:
      return name + "\tflag\t" + (row.default_value != 0 ? "true" : "false");
    case StartupOptionKind::kInteger:
      return name + "\tinteger\t" + std::to_string(row.default_value) + "\t" +
             std::to_string(row.low) + "\t" + std::to_string(row.high);
    case StartupOptionKind::kList:
      return name + "\tlist\t";
    case StartupOptionKind::kPath:
    case StartupOptionKind::kText:
    case StartupOptionKind::kSpecial:
      return name + "\ttext\t";
  }
  return name + "\ttext\t";
}

const char kServerTableHeader[] =
    "# The options the reference server takes, generated at build time from "
    "the\n"
    "# client's option rows and the facts the client adds "
    "(print_startup_flags\n"
    "# --server_table). One option a line, fields separated by tabs: the "
    "name, the\n"
    "# kind (flag, integer, text or list), the default, and for an integer "
    "the\n"
    "# lowest and the highest value. A flag is given as --name, --noname or\n"
    "# --name=true|false; any other as --name=<value>.\n";

}  // namespace

std::string OptionSourcesValue(
    const std::map<std::string, std::string>& sources) {
  std::string result;
  bool first = true;
  for (const auto& entry : sources) {
    if (!first) result += ":";
    first = false;
    result += EscapeForOptionSource(entry.first) + ":" +
              EscapeForOptionSource(entry.second);
  }
  return result;
}

void AddServerPart(const StartupOptionTable& rows,
                   const StartupOptions& options, const ServerFacts& facts,
                   std::vector<std::string>* result) {
  for (const StartupOptionRow& row : rows) {
    AddServerArguments(row, options, result);
    AddFacts(FactPlace::kAfterRow, row.name, options, facts, result);
  }
  AddFacts(FactPlace::kAfterRows, nullptr, options, facts, result);
  options.AddExtraOptions(result);
  AddFacts(FactPlace::kLast, nullptr, options, facts, result);
}

std::string ServerOptionTable(const StartupOptionTable& rows) {
  std::string result = kServerTableHeader;
  for (const StartupOptionRow& row : rows) {
    if (row.server != ServerForm::kNotSent) {
      result += ServerTableLine(row) + "\n";
    }
  }
  for (const ServerFact& fact : kServerFacts) {
    result += std::string(fact.name) + "\ttext\t" + fact.server_default + "\n";
  }
  return result;
}

const char* RestartReasonText(RestartReason reason) {
  const int index = static_cast<int>(reason);
  const int count = static_cast<int>(sizeof(kRestartReasonText) /
                                     sizeof(kRestartReasonText[0]));
  if (index < 0 || index >= count) return kRestartReasonText[0];
  return kRestartReasonText[index];
}

void AddLoggingArgs(std::vector<std::string>* args) {
  args->push_back("--startup_time=" + std::to_string(globals->startup_time));
  if (globals->command_wait_time != 0) {
    args->push_back("--command_wait_time=" +
                    std::to_string(globals->command_wait_time));
  }
  if (globals->extract_data_time != 0) {
    args->push_back("--extract_data_time=" +
                    std::to_string(globals->extract_data_time));
  }
  if (globals->restart_reason != NO_RESTART) {
    args->push_back(std::string("--restart_reason=") +
                    RestartReasonText(globals->restart_reason));
  }
  args->push_back("--binary_path=" + globals->binary_path);
}

namespace {

std::vector<std::string> ArgumentArray(bool with_class_sharing) {
  std::vector<std::string> result;
  AddJvmPart(globals->options, with_class_sharing, &result);
  const ServerFacts facts{globals->install_md5, globals->workspace};
  AddServerPart(StartupOptionRows(), *globals->options, facts, &result);
  return result;
}

}  // namespace

std::vector<std::string> GetArgumentArray() {
  return ArgumentArray(/*with_class_sharing=*/true);
}

std::vector<std::string> GetArgumentArrayWithoutClassSharing() {
  return ArgumentArray(/*with_class_sharing=*/false);
}

std::string ServerFileEncoding(const std::string& locale) {
  return locale == "C.UTF-8" ? "UTF-8" : "ISO-8859-1";
}

std::string GetArgumentString(const std::vector<std::string>& args) {
  std::string result;
  strel_util::JoinStrings(args, '\0', &result);
  return result;
}

std::string EscapeForOptionSource(const std::string& s) {
  std::string result = s;
  strel_util::Replace("_", "_U", &result);
  strel_util::Replace(":", "_C", &result);
  return result;
}

void SetRestartReasonIfNotSet(RestartReason reason) {
  if (globals->restart_reason == NO_RESTART) {
    globals->restart_reason = reason;
  }
}

void VerifyJavaVersionAndSetJvm() {
  const std::string jvm = globals->options->GetJvm();
  // The release file answers at the cost of a file read; the launcher is
  // asked only when a minimum must be checked and the file does not tell.
  std::string found =
      ReadJavabaseReleaseVersion(globals->options->GetHostJavabase());
  const std::string required = ReadRequiredJavaVersion(
      GetEmbeddedBinariesRoot(globals->options->install_base));
  if (!required.empty()) {
    if (found.empty()) found = GetJvmVersion(jvm);
    if (found.empty()) {
      strel_util::die(strel_util::kLocalEnvironmentalError,
                      "Java version not detected while at least %s is "
                      "needed.\nPlease set JAVA_HOME.",
                      required.c_str());
    }
    if (!CheckJavaVersionIsAtLeast(found, required)) {
      strel_util::die(strel_util::kLocalEnvironmentalError,
                      "Java version is %s while at least %s is needed.\n"
                      "Please set JAVA_HOME.",
                      found.c_str(), required.c_str());
    }
  }
  globals->jvm_version = found;
  globals->jvm_path = jvm;
}

}  // namespace strel
