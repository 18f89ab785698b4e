// Builds the server's argument vector and the per-command logging arguments,
// and checks the Java runtime against the minimum the install data names.
//
// The vector is compared element by element with the one stored when the
// running server was started, so every element must be a pure function of
// the startup options, the paths and the install data: two invocations with
// the same configuration must yield byte-identical vectors. The one
// exception are the class-data sharing flags, which follow the archive's
// state and which that comparison leaves out.
#include "src/main/cpp/strel_command_line.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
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
// with ":".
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
  return result;
}

std::string OptionSourcesArgument(
    const std::map<std::string, std::string>& sources) {
  std::string result = "--option_sources=";
  bool first = true;
  for (const auto& entry : sources) {
    if (!first) result += ":";
    first = false;
    result += EscapeForOptionSource(entry.first) + ":" +
              EscapeForOptionSource(entry.second);
  }
  return result;
}

// What the class-data archive depends on. The JVM reads two variables of
// arguments by itself; class-sharing flags in them count as the user's.
ClassSharingRequest ClassSharingRequestFor(const StartupOptions& options) {
  ClassSharingRequest request;
  request.output_base = options.output_base;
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

// Elements 1 to 11: read by the JVM itself.
void AddJvmPart(StartupOptions* options, std::vector<std::string>* result) {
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
  if (options->class_data_sharing) {
    const std::vector<std::string> sharing =
        ClassSharingJvmFlags(ClassSharingRequestFor(*options));
    result->insert(result->end(), sharing.begin(), sharing.end());
  }
  result->insert(result->end(), options->host_jvm_args.begin(),
                 options->host_jvm_args.end());
  options->AddJVMArgumentSuffix(embedded_binaries, globals->ServerJarPath(),
                                result);
}

// Elements 12 to 34: read by the server program.
void AddServerPart(const StartupOptions& options,
                   std::vector<std::string>* result) {
  if (options.batch) {
    result->push_back("--batch");
  } else {
    result->push_back("--max_idle_secs=" +
                      std::to_string(options.max_idle_secs));
  }
  if (options.command_port != 0) {
    result->push_back("--command_port=" + std::to_string(options.command_port));
  }
  result->push_back("--connect_timeout_secs=" +
                    std::to_string(options.connect_timeout_secs));
  result->push_back("--install_base=" + ConvertPath(options.install_base));
  result->push_back("--install_md5=" + globals->install_md5);
  result->push_back("--output_base=" + ConvertPath(options.output_base));
  result->push_back("--workspace_directory=" + ConvertPath(globals->workspace));
  if (options.allow_configurable_attributes) {
    result->push_back("--allow_configurable_attributes");
  }
  result->push_back(options.deep_execroot ? "--deep_execroot"
                                          : "--nodeep_execroot");
  if (options.oom_more_eagerly) {
    result->push_back("--experimental_oom_more_eagerly");
  }
  result->push_back("--experimental_oom_more_eagerly_threshold=" +
                    std::to_string(options.oom_more_eagerly_threshold));
  if (!options.write_command_log) {
    result->push_back("--nowrite_command_log");
  }
  if (options.watchfs) {
    result->push_back("--watchfs");
  }
  result->push_back(options.fatal_event_bus_exceptions
                        ? "--fatal_event_bus_exceptions"
                        : "--nofatal_event_bus_exceptions");
  result->push_back(options.client_debug ? "--client_debug=true"
                                         : "--client_debug=false");
  const std::string explicit_javabase = options.GetExplicitHostJavabase();
  if (!explicit_javabase.empty()) {
    result->push_back("--host_javabase=" + explicit_javabase);
  }
  if (options.host_jvm_debug) {
    result->push_back("--host_jvm_debug");
  }
  if (!options.host_jvm_profile.empty()) {
    result->push_back("--host_jvm_profile=" + options.host_jvm_profile);
  }
  for (const std::string& arg : options.host_jvm_args) {
    result->push_back("--host_jvm_args=" + arg);
  }
  // In server mode the policy travels with each request instead.
  if (options.batch && options.invocation_policy.has_value() &&
      !options.invocation_policy->empty()) {
    result->push_back("--invocation_policy=" + *options.invocation_policy);
  }
  result->push_back("--product_name=" + options.product_name);
  options.AddExtraOptions(result);
  result->push_back(OptionSourcesArgument(options.option_sources));
}

}  // namespace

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

std::vector<std::string> GetArgumentArray() {
  std::vector<std::string> result;
  AddJvmPart(globals->options, &result);
  AddServerPart(*globals->options, &result);
  return result;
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
