// The base workspace layout: a workspace root holds "WORKSPACE"; the
// workspace rc file is tools/quarn.rc; the rc file beside the binary is
// named after it; the system-wide rc file is /etc/quarn.quarnrc. The search
// here only names them: the option pass opens each one once and reads it
// only when nobody but the user (or root) controls it (rc_file.h). A
// workspace another user controls is refused here.
#include "src/main/cpp/workspace_layout.h"

#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

// Climbs from the working directory to the nearest marked directory, accepts it only if its
// ownership or the user's own list vouches for it, and works out which rc files exist.
// GetWorkspace drives the first part, and its result is what the rc lookups take as their
// workspace. FindCandidateStrelrcPaths drives the second, calling one finder per location and
// keeping empty answers, so that a position in the result tells the location. Nothing is cached:
// answers reflect the file system and environment at the time of the call. Calls to the layout's
// virtual methods let a derived layout change the outcome.
const char kWorkspaceMarker[] = "WORKSPACE";
const char kSystemWideStrelrc[] = "/etc/quarn.quarnrc";
const char kTrustedDirsVariable[] = "QUARN_TRUSTED_DIRS";

namespace {

// Whether `canonical` is `dir` or lies below it (both canonical).
bool IsAtOrBelow(const std::string& canonical, const std::string& dir) {
  if (canonical == dir) {
    return true;
  }
  // The slash makes the match end at a path component, so /srv/a holds /srv/a/b but not /srv/ab. A
  // `dir` of "/" already ends in one, and a second would match nothing. `dir` must not be empty,
  // because back() is called on it.
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  return strel_util::starts_with(canonical, prefix);
}

bool IsListed(const std::string& path, const std::string& trusted_dirs) {
  if (trusted_dirs.empty()) {
    return false;
  }
  // Links are resolved before comparing, so a path reached through a link is judged by where it
  // really lies. A path that cannot be resolved counts as not listed.
  const std::string canonical = strel_util::MakeCanonical(path.c_str());
  return !canonical.empty() &&
         !ListedDirectoryHolding(canonical, trusted_dirs).empty();
}

// `text` quoted for a POSIX shell, so that the command shown can be pasted.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: a'b becomes 'a'\''b'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The innermost directory at or above `cwd`, "/" excluded, that the layout
// takes for a workspace root; empty when there is none.
std::string FindMarkedAncestor(const WorkspaceLayout& layout,
                               const std::string& cwd) {
  std::string dir = cwd;
  // The test comes before the first step up, so `cwd` itself can be the workspace and the
  // innermost marked directory wins over outer ones.
  do {
    if (layout.InWorkspace(dir)) {
      return dir;
    }
    dir = strel_util::Dirname(dir);
  } while (!dir.empty() && !strel_util::IsRootDirectory(dir));
  return "";
}

}  // namespace

// Entries are tried in list order and the first that matches is returned, even if a later one is
// closer to `canonical`. Split drops empty entries, so an empty result can only mean that nothing
// matched.
std::string ListedDirectoryHolding(const std::string& canonical,
                                   const std::string& trusted_dirs) {
  for (const std::string& entry : strel_util::Split(trusted_dirs, ':')) {
    if (!strel_util::IsAbsolute(entry)) {
      continue;
    }
    // The entry is resolved like the path it is compared with, so the user may list a directory
    // through a link. The empty test below also guards IsAtOrBelow, which needs a non-empty
    // directory.
    const std::string dir = strel_util::MakeCanonical(entry.c_str());
    if (!dir.empty() && IsAtOrBelow(canonical, dir)) {
      return entry;
    }
  }
  return "";
}

// The list is consulted only after the ancestry check has failed. *why may therefore hold a reason
// even when the result is true, and callers should read it only on false.
bool IsTrustedOrListed(const std::string& path, const std::string& trusted_dirs,
                       std::string* why) {
  return strel_util::CheckTrustedAncestry(path, why, GroupScans()) ||
         IsListed(path, trusted_dirs);
}

// Before C++17 a static constexpr member also needs a definition outside the class once its
// address is taken; the values stay in the class.
constexpr const char WorkspaceLayout::WorkspacePrefix[];
constexpr int WorkspaceLayout::WorkspacePrefixLength;

WorkspaceLayout::~WorkspaceLayout() {}

std::string WorkspaceLayout::GetOutputRoot() const {
  // The qualification is essential: a plain GetOutputRoot() would find this member first and call
  // itself without end.
  return ::strel::GetOutputRoot();
}

bool WorkspaceLayout::InWorkspace(const std::string& workspace) const {
  return !workspace.empty() && strel_util::PathExists(strel_util::JoinPath(
                                   workspace, kWorkspaceMarker));
}

std::string WorkspaceLayout::GetWorkspace(const std::string& cwd) const {
  strel_util::CheckInvariant(!cwd.empty(), "cwd is not empty");
  const std::string workspace = FindMarkedAncestor(*this, cwd);
  std::string why;
  // Trust is judged only for a directory that was found; having none is an ordinary result and
  // gives no warning.
  if (workspace.empty() ||
      IsTrustedOrListed(workspace, GetEnv(kTrustedDirsVariable), &why)) {
    return workspace;
  }
  strel_util::PrintWarning(
      "Ignoring the workspace '%s' and running outside any workspace: it "
      "cannot be trusted: %s. A workspace and every directory above it must "
      "be owned by you or root and writable by nobody else. Outside a "
      "workspace the command runs in batch mode, without a server, in the "
      "output base of no workspace. To use this workspace on purpose, add it "
      "to %s (a list of directories separated by ':'), for example: export "
      "%s=%s",
      workspace.c_str(), why.c_str(), kTrustedDirsVariable,
      kTrustedDirsVariable, ShellQuoted(workspace).c_str());
  return "";
}

// The order of the three calls is part of the contract, and an empty result is pushed like any
// other.
void WorkspaceLayout::FindCandidateStrelrcPaths(
    const std::string& workspace, const std::string& cwd,
    const std::string& path_to_binary, const std::vector<std::string>&,
    std::vector<std::string>* result) const {
  result->push_back(FindDepotStrelrc(this, workspace));
  result->push_back(FindAlongsideBinaryStrelrc(cwd, path_to_binary));
  // The path comes from the virtual method, not from the constant, so that an override takes
  // effect.
  result->push_back(FindSystemWideStrelrc(SystemWideStrelrcPath()));
}

void WorkspaceLayout::WorkspaceRcFileSearchPath(
    std::vector<std::string>* candidates) const {
  candidates->push_back("tools/quarn.rc");
}

// Cuts off the first 12 characters, the length of "%workspace%/", without checking what they are.
// The caller must have matched the prefix already, and substr() throws on a shorter text. With
// workspace /w, "%workspace%/a.rc" becomes a.rc joined to /w.
bool WorkspaceLayout::WorkspaceRelativizeRcFilePath(
    const std::string& workspace, std::string* path_fragment) const {
  *path_fragment = strel_util::JoinPath(
      workspace, path_fragment->substr(WorkspacePrefixLength));
  return true;
}

std::string WorkspaceLayout::SystemWideStrelrcPath() const {
  return kSystemWideStrelrc;
}

std::string FindDepotStrelrc(const WorkspaceLayout* workspace_layout,
                             const std::string& workspace) {
  std::vector<std::string> candidates;
  workspace_layout->WorkspaceRcFileSearchPath(&candidates);
  // The first name that exists wins, so the order in which the layout lists its names is their
  // priority.
  for (const std::string& candidate : candidates) {
    std::string path = strel_util::JoinPath(workspace, candidate);
    if (strel_util::PathExists(path)) {
      return path;
    }
  }
  return "";
}

std::string FindAlongsideBinaryStrelrc(const std::string& cwd,
                                       const std::string& path_to_binary) {
  // A bare name is taken relative to `cwd`; PATH is not searched here.
  const std::string path = strel_util::IsAbsolute(path_to_binary)
                               ? path_to_binary
                               : strel_util::JoinPath(cwd, path_to_binary);
  const std::string candidate =
      path + "." + strel_util::Basename(path_to_binary) + "rc";
  return strel_util::PathExists(candidate) ? candidate : "";
}

std::string FindSystemWideStrelrc() {
  return FindSystemWideStrelrc(kSystemWideStrelrc);
}

std::string FindSystemWideStrelrc(const std::string& path) {
  return strel_util::PathExists(path) ? path : "";
}

// The path is converted first, so every later test sees the converted form. The working directory
// is read only in the two cases that need it, so an absolute path still works when it is
// unreadable.
std::string MakeAbsolute(const std::string& path) {
  const std::string p = ConvertPath(path);
  if (p.empty()) {
    return strel_util::GetCwd();
  }
  if (strel_util::IsDevNull(p.c_str()) || strel_util::IsAbsolute(p)) {
    return p;
  }
  return strel_util::JoinPath(strel_util::GetCwd(), p);
}

}  // namespace strel
