// The startup options: defaults, the flag registry the splitter consults,
// and ProcessArg, which applies one option and records the rc file it came
// from. The option rows are tried in a fixed order and the first match wins,
// so the order of the checks below is part of the behaviour.
#include "src/main/cpp/startup_options.h"

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/utf8.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

const char kDefaultJavaLoggingFormatter[] =
    "com.oxmar.devtools.build.lib.util.SingleLineFormatter";

// Parses `value` as a 32-bit decimal integer within [low, high].
bool ParseIntInRange(const char* value, int low, int high, int* result) {
  int parsed;
  if (!strel_util::safe_strto32(value, &parsed) || parsed < low ||
      parsed > high) {
    return false;
  }
  *result = parsed;
  return true;
}

std::string Format(const char* format, const char* value) {
  std::string result;
  strel_util::StringPrintf(&result, format, value);
  return result;
}

}  // namespace

StartupFlag::~StartupFlag() {}

bool NullaryStartupFlag::NeedsParameter() const { return false; }

bool NullaryStartupFlag::IsValid(const std::string& arg) const {
  return GetNullaryOption(arg.c_str(), ("--" + name_).c_str()) ||
         GetNullaryOption(arg.c_str(), ("--no" + name_).c_str());
}

bool UnaryStartupFlag::NeedsParameter() const { return true; }

bool UnaryStartupFlag::IsValid(const std::string& arg) const {
  return GetUnaryOption(arg.c_str(), "", ("--" + name_).c_str()) != nullptr;
}

StartupOptions::StartupOptions(const WorkspaceLayout* workspace_layout)
    : StartupOptions("Quarn", workspace_layout) {}

StartupOptions::StartupOptions(const std::string& product_name_arg,
                               const WorkspaceLayout* workspace_layout)
    : product_name(product_name_arg),
      deep_execroot(true),
      block_for_lock(true),
      host_jvm_debug(false),
      batch(false),
      batch_cpu_scheduling(false),
      io_nice_level(-1),
      max_idle_secs(10800),
      oom_more_eagerly(false),
      oom_more_eagerly_threshold(100),
      write_command_log(true),
      watchfs(false),
      allow_configurable_attributes(false),
      fatal_event_bus_exceptions(false),
      command_port(0),
      connect_timeout_secs(10),
      client_debug(false),
      java_logging_formatter(kDefaultJavaLoggingFormatter) {
  const std::string test_tmpdir = GetEnv("TEST_TMPDIR");
  const bool testing = !test_tmpdir.empty();
  output_root =
      testing ? MakeAbsolute(test_tmpdir) : workspace_layout->GetOutputRoot();
  output_user_root = strel_util::JoinPath(
      output_root, "_" + GetLowercaseProductName() + "_" + GetUserName());
  max_idle_secs = testing ? 15 : 10800;

  const char* const kNullaryFlags[] = {
      "allow_configurable_attributes",
      "batch",
      "batch_cpu_scheduling",
      "block_for_lock",
      "client_debug",
      "deep_execroot",
      "experimental_oom_more_eagerly",
      "fatal_event_bus_exceptions",
      "host_jvm_debug",
      "master_quarnrc",
      "master_strelrc",
      "watchfs",
      "write_command_log",
  };
  const char* const kUnaryFlags[] = {
      "quarnrc",
      "strelrc",
      "command_port",
      "connect_timeout_secs",
      "experimental_oom_more_eagerly_threshold",
      "host_javabase",
      "host_jvm_args",
      "host_jvm_profile",
      "invocation_policy",
      "io_nice_level",
      "install_base",
      "max_idle_secs",
      "output_base",
      "output_user_root",
  };
  for (const char* name : kNullaryFlags) {
    RegisterNullaryStartupFlag(name);
  }
  for (const char* name : kUnaryFlags) {
    RegisterUnaryStartupFlag(name);
  }
}

StartupOptions::~StartupOptions() {}

std::string StartupOptions::GetLowercaseProductName() const {
  return strel_util::AsLower(product_name);
}

void StartupOptions::RegisterNullaryStartupFlag(const std::string& name) {
  valid_startup_flags.push_back(std::make_unique<NullaryStartupFlag>(name));
}

void StartupOptions::RegisterUnaryStartupFlag(const std::string& name) {
  valid_startup_flags.push_back(std::make_unique<UnaryStartupFlag>(name));
}

bool StartupOptions::IsNullary(const std::string& arg) const {
  for (const auto& flag : valid_startup_flags) {
    if (!flag->NeedsParameter() && flag->IsValid(arg)) {
      return true;
    }
  }
  return false;
}

bool StartupOptions::IsUnary(const std::string& arg) const {
  for (const auto& flag : valid_startup_flags) {
    if (flag->NeedsParameter() && flag->IsValid(arg)) {
      return true;
    }
  }
  return false;
}

void StartupOptions::AddExtraOptions(std::vector<std::string>*) const {}

int StartupOptions::ProcessArgExtra(const char*, const char*,
                                    const std::string&, const char**,
                                    bool* is_processed, std::string*) {
  *is_processed = false;
  return 0;
}

int StartupOptions::ProcessArg(const std::string& argstr,
                               const std::string& next_argstr,
                               const std::string& rcfile,
                               bool* is_space_separated, std::string* error) {
  const char* arg = argstr.c_str();
  const char* next = next_argstr.empty() ? nullptr : next_argstr.c_str();
  const char* value = nullptr;
  const bool from_rc = !rcfile.empty();

  if ((value = GetUnaryOption(arg, next, "--output_base")) != nullptr) {
    output_base = MakeAbsolute(value);
    option_sources["output_base"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--install_base")) != nullptr) {
    install_base = MakeAbsolute(value);
    option_sources["install_base"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--output_user_root")) !=
             nullptr) {
    output_user_root = MakeAbsolute(value);
    option_sources["output_user_root"] = rcfile;
  } else if (GetNullaryOption(arg, "--deep_execroot")) {
    deep_execroot = true;
    option_sources["deep_execroot"] = rcfile;
  } else if (GetNullaryOption(arg, "--nodeep_execroot")) {
    deep_execroot = false;
    option_sources["deep_execroot"] = rcfile;
  } else if (GetNullaryOption(arg, "--noblock_for_lock")) {
    block_for_lock = false;
    option_sources["block_for_lock"] = rcfile;
  } else if (GetNullaryOption(arg, "--host_jvm_debug")) {
    host_jvm_debug = true;
    option_sources["host_jvm_debug"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--host_jvm_profile")) !=
             nullptr) {
    host_jvm_profile = value;
    option_sources["host_jvm_profile"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--host_javabase")) !=
             nullptr) {
    host_javabase = MakeAbsolute(value);
    option_sources["host_javabase"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--host_jvm_args")) !=
             nullptr) {
    host_jvm_args.push_back(value);
    option_sources["host_jvm_args"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--quarnrc")) != nullptr) {
    if (from_rc) {
      *error = "Can't specify --quarnrc in the .quarnrc file.";
      return 2;
    }
  } else if ((value = GetUnaryOption(arg, next, "--strelrc")) != nullptr) {
    if (from_rc) {
      *error = "Can't specify --strelrc in the .strelrc file.";
      return 2;
    }
  } else if (GetNullaryOption(arg, "--nomaster_strelrc") ||
             GetNullaryOption(arg, "--master_strelrc")) {
    if (from_rc) {
      *error = "Can't specify --[no]master_strelrc in .strelrc file.";
      return 2;
    }
    option_sources["strelrc"] = rcfile;
  } else if (GetNullaryOption(arg, "--nomaster_quarnrc") ||
             GetNullaryOption(arg, "--master_quarnrc")) {
    if (from_rc) {
      *error = "Can't specify --[no]master_quarnrc in .quarnrc file.";
      return 2;
    }
    option_sources["strelrc"] = rcfile;
  } else if (GetNullaryOption(arg, "--batch")) {
    batch = true;
    option_sources["batch"] = rcfile;
  } else if (GetNullaryOption(arg, "--nobatch")) {
    batch = false;
    option_sources["batch"] = rcfile;
  } else if (GetNullaryOption(arg, "--batch_cpu_scheduling")) {
    batch_cpu_scheduling = true;
    option_sources["batch_cpu_scheduling"] = rcfile;
  } else if (GetNullaryOption(arg, "--nobatch_cpu_scheduling")) {
    batch_cpu_scheduling = false;
    option_sources["batch_cpu_scheduling"] = rcfile;
  } else if (GetNullaryOption(arg, "--allow_configurable_attributes")) {
    allow_configurable_attributes = true;
    option_sources["allow_configurable_attributes"] = rcfile;
  } else if (GetNullaryOption(arg, "--noallow_configurable_attributes")) {
    allow_configurable_attributes = false;
    option_sources["allow_configurable_attributes"] = rcfile;
  } else if (GetNullaryOption(arg, "--fatal_event_bus_exceptions")) {
    fatal_event_bus_exceptions = true;
    option_sources["fatal_event_bus_exceptions"] = rcfile;
  } else if (GetNullaryOption(arg, "--nofatal_event_bus_exceptions")) {
    fatal_event_bus_exceptions = false;
    option_sources["fatal_event_bus_exceptions"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--io_nice_level")) !=
             nullptr) {
    if (!ParseIntInRange(value, INT32_MIN, 7, &io_nice_level)) {
      *error = Format(
          "Invalid argument to --io_nice_level: '%s'. Must not exceed 7.",
          value);
      return 2;
    }
    option_sources["io_nice_level"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--max_idle_secs")) !=
             nullptr) {
    if (!ParseIntInRange(value, 0, INT32_MAX, &max_idle_secs)) {
      *error = Format("Invalid argument to --max_idle_secs: '%s'.", value);
      return 2;
    }
    option_sources["max_idle_secs"] = rcfile;
  } else if (GetNullaryOption(arg, "--experimental_oom_more_eagerly")) {
    oom_more_eagerly = true;
    option_sources["experimental_oom_more_eagerly"] = rcfile;
  } else if (GetNullaryOption(arg, "--noexperimental_oom_more_eagerly")) {
    oom_more_eagerly = false;
    option_sources["experimental_oom_more_eagerly"] = rcfile;
  } else if ((value = GetUnaryOption(
                  arg, next, "--experimental_oom_more_eagerly_threshold")) !=
             nullptr) {
    if (!ParseIntInRange(value, 0, INT32_MAX, &oom_more_eagerly_threshold)) {
      *error = Format(
          "Invalid argument to --experimental_oom_more_eagerly_threshold: "
          "'%s'.",
          value);
      return 2;
    }
    option_sources["experimental_oom_more_eagerly_threshold"] = rcfile;
  } else if (GetNullaryOption(arg, "--write_command_log")) {
    write_command_log = true;
    option_sources["write_command_log"] = rcfile;
  } else if (GetNullaryOption(arg, "--nowrite_command_log")) {
    write_command_log = false;
    option_sources["write_command_log"] = rcfile;
  } else if (GetNullaryOption(arg, "--watchfs")) {
    watchfs = true;
    option_sources["watchfs"] = rcfile;
  } else if (GetNullaryOption(arg, "--nowatchfs")) {
    watchfs = false;
    option_sources["watchfs"] = rcfile;
  } else if (GetNullaryOption(arg, "--client_debug")) {
    client_debug = true;
    option_sources["client_debug"] = rcfile;
  } else if (GetNullaryOption(arg, "--noclient_debug")) {
    client_debug = false;
    option_sources["client_debug"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--connect_timeout_secs")) !=
             nullptr) {
    if (!ParseIntInRange(value, 1, 120, &connect_timeout_secs)) {
      *error = Format(
          "Invalid argument to --connect_timeout_secs: '%s'.\n"
          "Must be an integer between 1 and 120.\n",
          value);
      return 2;
    }
    option_sources["connect_timeout_secs"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--command_port")) != nullptr) {
    if (!ParseIntInRange(value, 0, 65535, &command_port)) {
      *error = Format(
          "Invalid argument to --command_port: '%s'.\n"
          "Must be a valid port number or 0.\n",
          value);
      return 2;
    }
    option_sources["command_port"] = rcfile;
  } else if ((value = GetUnaryOption(arg, next, "--invocation_policy")) !=
             nullptr) {
    if (invocation_policy.has_value()) {
      *error =
          "The startup flag --invocation_policy cannot be specified multiple "
          "times.";
      return 2;
    }
    // The policy travels in a string field of the protocol, which protobuf
    // refuses to send unless it is UTF-8.
    const size_t invalid = strel_util::FindInvalidUtf8(value);
    if (invalid != std::string::npos) {
      strel_util::StringPrintf(
          error,
          "Invalid argument to --invocation_policy: byte %zu (0x%02x) is not "
          "part of UTF-8 text.\n"
          "Must be UTF-8 text.\n",
          invalid,
          static_cast<unsigned int>(
              static_cast<unsigned char>(value[invalid])));
      return 2;
    }
    invocation_policy = std::string(value);
    option_sources["invocation_policy"] = rcfile;
  } else {
    bool is_processed = false;
    const int extra_error =
        ProcessArgExtra(arg, next, rcfile, &value, &is_processed, error);
    if (extra_error != 0) {
      return extra_error;
    }
    if (!is_processed) {
      strel_util::StringPrintf(error,
                               "Unknown startup option: '%s'.\n"
                               "  For more info, run '%s help "
                               "startup_options'.",
                               arg, GetLowercaseProductName().c_str());
      return 2;
    }
  }

  *is_space_separated = value != nullptr && value == next;
  return 0;
}

int StartupOptions::ProcessArgs(
    const std::vector<RcStartupFlag>& rcstartup_flags, std::string* error) {
  for (size_t i = 0; i < rcstartup_flags.size(); ++i) {
    const RcStartupFlag& flag = rcstartup_flags[i];
    const std::string next_value =
        i + 1 < rcstartup_flags.size() ? rcstartup_flags[i + 1].value : "";
    bool is_space_separated = false;
    const int result = ProcessArg(flag.value, next_value, flag.source,
                                  &is_space_separated, error);
    if (result != 0) {
      return result;
    }
    if (is_space_separated) {
      ++i;
    }
  }
  return 0;
}

}  // namespace strel
