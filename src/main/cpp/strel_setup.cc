// Where the client stands before it talks to any server: the canonical
// working directory and the workspace around it, the client's own absolute
// path, a clean environment for the programs it starts, and the install and
// output bases.
//
// The output base is named by the MD5 digest of the workspace path, so each
// workspace gets its own server and output tree under the output user root.
// It is created here, before the output-base lock exists (the lock file
// lives inside it). Every missing directory on the way to it (and to an
// install base about to be extracted) is made inside the directory the
// trust walk has just judged and holds open, never by name: a directory
// someone else makes between a check and a create is judged, and refused,
// rather than built in. The output base itself is the user's alone (0700),
// so that nobody else can read the server's log or name the lock file, and
// with every directory above it the user's or root's and writable by
// nobody else, nobody can rename anything on the way afterwards: the files
// of the output base are then reached by that same path.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"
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

constexpr char kWayRequirement[] =
    "it and every directory above it must be owned by you or root and "
    "writable by nobody else";

// Holds the client at one step of making the output base while the file
// named for that step exists in this directory (the client creates it, a
// test removes it), so that a test can remove the output base exactly
// there: "base-seen" (an output base was found, before it is judged) and
// "base-made" (it is made and judged, its lock not yet taken). At most 60 s.
constexpr char kStepDirectoryTestVariable[] = "QUARN_TEST_OUTPUT_BASE_STEP_DIR";
constexpr uint64_t kMaxTestStepMillis = 60000;

void HoldAtTestStep(const char* step) {
  const std::string dir = GetEnv(kStepDirectoryTestVariable);
  if (dir.empty()) return;
  const std::string file = strel_util::JoinPath(dir, step);
  if (!strel_util::WriteFile("", file, 0600)) return;
  const uint64_t start = GetMillisecondsMonotonic();
  while (strel_util::PathExists(file) &&
         GetMillisecondsMonotonic() - start < kMaxTestStepMillis) {
    TrySleep(10);
  }
}

// Ends the process unless the way to `path` is trusted: with `exists`, the
// whole way and `path` itself; otherwise what exists of it, so that what the
// client is about to create there stays its own.
void CheckTrustedWayOrDie(const char* what, const std::string& path,
                          bool exists) {
  std::string why;
  if (exists ? strel_util::CheckTrustedAncestry(path, &why, GroupScans())
             : strel_util::CheckTrustedWayTo(path, &why, GroupScans())) {
    return;
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: %s '%s' cannot be trusted: %s; %s.", what,
                  path.c_str(), why.c_str(), kWayRequirement);
}

// Directories made on the way to an install base are made as a plain mkdir
// would.
constexpr mode_t kDirectoryOnTheWayMode = 0755;

// Ends the process for a walk that failed to make or judge the way to
// `path`: errno EACCES is a directory that is not trusted.
[[noreturn]] void DieOfUnmadeWay(const char* what, const std::string& path,
                                 const std::string& why) {
  if (errno == EACCES) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: %s '%s' cannot be trusted: %s; %s.", what,
                    path.c_str(), why.c_str(), kWayRequirement);
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: %s '%s' could not be created: %s.", what,
                  path.c_str(), why.c_str());
}

// Ends the process unless the directory behind `base_fd` (an O_PATH
// descriptor the trust walk judged) is a directory, and takes away what
// group and others may do with it: a base made by an older client (0755)
// is narrowed through the same descriptor, never again by name.
void MakeOutputBasePrivateOrDie(int base_fd, const std::string& output_base) {
  struct stat info;
  if (fstat(base_fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: Output base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    output_base.c_str());
  }
  if ((info.st_mode & 077) == 0) return;
  const int dir_fd =
      openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0 || fchmod(dir_fd, info.st_mode & 07700) != 0) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Output base directory '%s' cannot be made private",
                     output_base.c_str());
  }
  close(dir_fd);
}

// Makes the output base and what is missing above it, judging the whole
// way, and returns its resolved path, with the descriptor the walk judged
// in *judged_fd (the caller closes it). An existing output base is judged
// first by what its name shows (a link and its target), so that the
// messages name what is wrong with it. An expunge may remove it at any
// moment meanwhile: a name that no longer exists fails none of these
// checks, and the walk, which judges whatever it finds, makes it again.
std::string CreateOutputBaseOrDie(const std::string& output_base,
                                  int* judged_fd) {
  if (strel_util::PathExists(output_base)) {
    HoldAtTestStep("base-seen");
    if (!strel_util::IsDirectory(output_base) &&
        strel_util::PathExists(output_base)) {
      strel_util::die(strel_util::kLocalEnvironmentalError,
                      "Error: Output base directory '%s' could not be "
                      "created. It exists but is not a directory.",
                      output_base.c_str());
    }
    CheckTrustedDirectoryOrDie("Output base directory", output_base, true);
  }
  // The walk judges the way as it goes and says what it refused in the
  // words of the check above; judging the way by name first only walked it
  // twice.
  std::string resolved;
  std::string why;
  const int base_fd = OpenOrMakeOutputBase(output_base, &resolved, &why);
  if (base_fd < 0) DieOfUnmadeWay("Output base directory", output_base, why);
  MakeOutputBasePrivateOrDie(base_fd, output_base);
  // Through the descriptor: the directory judged, even if it is gone by now
  // (the lock then makes it again).
  const bool accessible = strel_util::CanAccessDirectory(
      "/proc/self/fd/" + std::to_string(base_fd));
  if (!accessible) {
    strel_util::die(
        strel_util::kLocalEnvironmentalError,
        "Error: Output base directory '%s' must be readable and writable.",
        output_base.c_str());
  }
  *judged_fd = base_fd;
  return resolved;
}

// Makes what is missing of the way to an install base about to be extracted
// (the install root and above) through the trust walk, so that the
// extraction's private directory is made in a directory already judged.
void CreateWayToInstallBaseOrDie(const std::string& install_base) {
  strel_util::TrustedWalk walk;
  walk.create_mode = kDirectoryOnTheWayMode;
  walk.create_last = false;
  walk.missing_ok = true;
  walk.group_scans = GroupScans();
  std::string why;
  const int fd = strel_util::OpenTrustedPath(install_base, walk, nullptr, &why);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (fd == strel_util::kMissingTail) return;
  DieOfUnmadeWay("Install base directory", install_base, why);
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
    CreateWayToInstallBaseOrDie(options->install_base);
  }

  // Whoever can write the output base or its server directory decides which
  // server the client talks to, and so sees every command and can answer
  // anything: nothing else is done there before these are known to be ours,
  // and the way to them too, since whoever can rename a directory above
  // them can put another in their place.
  const std::string output_base = options->output_base;
  // The lock file is then made in the directory this walk judged, not at
  // the end of another walk to the same name.
  options->output_base =
      CreateOutputBaseOrDie(output_base, &globals->output_base_fd);
  CheckTrustedDirectoryOrDie(
      "server directory",
      strel_util::JoinPath(options->output_base, kServerDirectory), true);
  ExcludePathFromBackup(options->output_base);
  globals->jvm_log_file = strel_util::JoinPath(
      strel_util::JoinPath(options->output_base, kServerDirectory),
      kJvmOutFile);
  HoldAtTestStep("base-made");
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
