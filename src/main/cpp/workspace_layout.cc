// The base workspace layout: a workspace root holds "WORKSPACE"; the
// workspace rc file is tools/quarn.rc; the rc file beside the binary is
// named after it; the system-wide rc file is /etc/quarn.quarnrc.
#include "src/main/cpp/workspace_layout.h"

#include <string>
#include <vector>

#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"

namespace strel {

const char kWorkspaceMarker[] = "WORKSPACE";
const char kSystemWideStrelrc[] = "/etc/quarn.quarnrc";

constexpr const char WorkspaceLayout::WorkspacePrefix[];
constexpr int WorkspaceLayout::WorkspacePrefixLength;

WorkspaceLayout::~WorkspaceLayout() {}

std::string WorkspaceLayout::GetOutputRoot() const {
  return ::strel::GetOutputRoot();
}

bool WorkspaceLayout::InWorkspace(const std::string& workspace) const {
  return strel_util::PathExists(
      strel_util::JoinPath(workspace, kWorkspaceMarker));
}

std::string WorkspaceLayout::GetWorkspace(const std::string& cwd) const {
  strel_util::CheckInvariant(!cwd.empty(), "cwd is not empty");
  std::string dir = cwd;
  do {
    if (InWorkspace(dir)) {
      return dir;
    }
    dir = strel_util::Dirname(dir);
  } while (!dir.empty() && !strel_util::IsRootDirectory(dir));
  return "";
}

void WorkspaceLayout::FindCandidateStrelrcPaths(
    const std::string& workspace, const std::string& cwd,
    const std::string& path_to_binary, const std::vector<std::string>&,
    std::vector<std::string>* result) const {
  result->push_back(FindDepotStrelrc(this, workspace));
  result->push_back(FindAlongsideBinaryStrelrc(cwd, path_to_binary));
  result->push_back(FindSystemWideStrelrc(SystemWideStrelrcPath()));
}

void WorkspaceLayout::WorkspaceRcFileSearchPath(
    std::vector<std::string>* candidates) const {
  candidates->push_back("tools/quarn.rc");
}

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
  for (const std::string& candidate : candidates) {
    std::string path = strel_util::JoinPath(workspace, candidate);
    if (IsUsableRcFile(path)) {
      return path;
    }
  }
  return "";
}

std::string FindAlongsideBinaryStrelrc(const std::string& cwd,
                                       const std::string& path_to_binary) {
  const std::string path = strel_util::IsAbsolute(path_to_binary)
                               ? path_to_binary
                               : strel_util::JoinPath(cwd, path_to_binary);
  const std::string candidate =
      path + "." + strel_util::Basename(path_to_binary) + "rc";
  return IsUsableRcFile(candidate) ? candidate : "";
}

std::string FindSystemWideStrelrc() {
  return FindSystemWideStrelrc(kSystemWideStrelrc);
}

std::string FindSystemWideStrelrc(const std::string& path) {
  return IsUsableRcFile(path) ? path : "";
}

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
