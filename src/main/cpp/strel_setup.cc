// Where the client stands before it talks to any server: the canonical
// working directory and the workspace around it, the client's own absolute
// path, a clean environment for the programs it starts, and the install and
// output bases.
//
// The output base is named by the MD5 digest of the workspace path, so each
// workspace gets its own server and output tree under the output user root.
// It is created here, before the output-base lock exists (the lock file
// lives inside it); MakeDirectories accepts a directory that another client
// created meanwhile, so the race is harmless.
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

// Variables that would change how the JVM (or anything the client starts)
// behaves behind the user's back.
const char* const kIgnoredEnvironmentVariables[] = {
    "http_proxy",
    "LD_ASSUME_KERNEL",
    "LD_PRELOAD",
    "_JAVA_OPTIONS",
};

// The server runs under a locale chosen from what the host has, so that
// file names and output bytes pass through unchanged (ServerLocale).
const char* const kLocaleVariables[] = {"LANG", "LANGUAGE", "LC_ALL",
                                        "LC_CTYPE"};

// A new output base is writable by its owner alone, whatever the umask,
// since an output base that others can write is refused: a new directory
// takes the effective group or, under a setgid parent, the parent's, which
// may be a group others share.
void CreateOutputBaseOrDie(const std::string& output_base) {
  if (!strel_util::PathExists(output_base)) {
    if (!strel_util::MakeDirectories(output_base, 0755)) {
      strel_util::pdie(strel_util::kLocalEnvironmentalError,
                       "Output base directory '%s' could not be created",
                       output_base.c_str());
    }
  } else if (!strel_util::IsDirectory(output_base)) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: Output base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    output_base.c_str());
  }
  if (!strel_util::CanAccessDirectory(output_base)) {
    strel_util::die(
        strel_util::kLocalEnvironmentalError,
        "Error: Output base directory '%s' must be readable and writable.",
        output_base.c_str());
  }
}

constexpr char kWayRequirement[] =
    "it and every directory above it must be owned by you or root and "
    "writable by nobody else";

// Ends the process unless the way to `path` is trusted: with `exists`, the
// whole way and `path` itself; otherwise what exists of it, so that what the
// client is about to create there stays its own.
void CheckTrustedWayOrDie(const char* what, const std::string& path,
                          bool exists) {
  std::string why;
  if (exists ? strel_util::CheckTrustedAncestry(path, &why)
             : strel_util::CheckTrustedWayTo(path, &why)) {
    return;
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: %s '%s' cannot be trusted: %s; %s.", what,
                  path.c_str(), why.c_str(), kWayRequirement);
}

}  // namespace

void ComputeWorkspace(const WorkspaceLayout* workspace_layout) {
  const std::string raw_cwd = strel_util::GetCwd();
  globals->cwd = strel_util::MakeCanonical(raw_cwd.c_str());
  if (globals->cwd.empty()) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "strel_util::MakeCanonical('%s') failed", raw_cwd.c_str());
  }
  globals->workspace = workspace_layout->GetWorkspace(globals->cwd);
}

std::string CheckAndGetBinaryPath(const std::string& argv0) {
  if (strel_util::IsAbsolute(argv0)) return argv0;
  const std::string joined = strel_util::JoinPath(globals->cwd, argv0);
  const std::string canonical = strel_util::MakeCanonical(joined.c_str());
  return canonical.empty() ? joined : canonical;
}

void CheckEnvironmentOrDie() {
  for (const char* name : kIgnoredEnvironmentVariables) {
    if (!GetEnv(name).empty()) {
      strel_util::PrintWarning("ignoring %s in environment.", name);
      UnsetEnv(name);
    }
  }
  if (!GetEnv("TEST_TMPDIR").empty()) {
    fprintf(stderr,
            "INFO: $TEST_TMPDIR defined: output root default is '%s'.\n",
            globals->options->output_root.c_str());
  }
  const std::string locale = ServerLocale();
  for (const char* name : kLocaleVariables) {
    SetEnv(name, locale);
  }
  DetectBashOrDie();
}

void ComputeBaseDirectories(const WorkspaceLayout* workspace_layout,
                            const std::string& self_path) {
  StartupOptions* options = globals->options;
  if (!workspace_layout->InWorkspace(globals->workspace)) {
    options->batch = true;
  }

  if (options->install_base.empty()) {
    options->install_base = GetInstallBase(
        strel_util::JoinPath(options->output_user_root, kInstallRootDirectory),
        self_path);
  } else {
    // The key and the entry list are needed even for a given install base.
    GetInstallBase("", self_path);
  }

  if (options->output_base.empty()) {
    options->output_base =
        GetHashedBaseDir(options->output_user_root, globals->workspace);
  }

  // Whoever can change a directory on the way to the install base swaps
  // the server the client runs. An existing install base is judged, way
  // and all, when it is verified; a missing one is about to be extracted
  // below the install root, which must be ours or root's by then.
  if (!strel_util::PathExists(options->install_base)) {
    CheckTrustedWayOrDie("Install base directory", options->install_base,
                         false);
  }

  const std::string output_base = options->output_base;
  const bool output_base_existed = strel_util::PathExists(output_base);
  if (!output_base_existed) {
    CheckTrustedWayOrDie("Output base directory", output_base, false);
  }
  CreateOutputBaseOrDie(output_base);
  // Whoever can write the output base or its server directory decides which
  // server the client talks to, and so sees every command and can answer
  // anything: nothing else is done there before these are known to be ours,
  // and the way to them too, since whoever can rename a directory above
  // them can put another in their place.
  CheckTrustedDirectoryOrDie("Output base directory", output_base, false);
  CheckTrustedDirectoryOrDie(
      "server directory", strel_util::JoinPath(output_base, kServerDirectory),
      true);
  if (output_base_existed) {
    CheckTrustedWayOrDie("Output base directory", output_base, true);
  }
  ExcludePathFromBackup(output_base);

  options->output_base = strel_util::MakeCanonical(output_base.c_str());
  if (options->output_base.empty()) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "strel_util::MakeCanonical('%s') failed",
                     output_base.c_str());
  }
  globals->jvm_log_file = strel_util::JoinPath(
      strel_util::JoinPath(options->output_base, kServerDirectory),
      kJvmOutFile);
}

void GoToWorkspace(const WorkspaceLayout* workspace_layout) {
  if (workspace_layout->InWorkspace(globals->workspace) &&
      !strel_util::ChangeDirectory(globals->workspace)) {
    strel_util::pdie(strel_util::kInternalError,
                     "changing directory into %s failed",
                     globals->workspace.c_str());
  }
}

}  // namespace strel
