// How a workspace is recognised and found, where the output root lies and
// where the candidate rc files lie. A stateless policy object with virtual
// operations so that a product variant can change the layout by deriving from
// it; the client itself uses only this base class. A workspace and its rc
// files decide what the client runs, so a directory another local user
// controls is never taken as the workspace unless the user says so.
#ifndef QUARN_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_
#define QUARN_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_

#include <string>
#include <vector>

namespace strel {

// The name of the entry that marks a workspace root.
extern const char kWorkspaceMarker[];

// The system-wide rc file the client reads unless master rc files are off.
extern const char kSystemWideStrelrc[];

// The environment variable in which the user lists, separated by ":", the
// absolute directories to trust on purpose although they (or something
// above them) are another user's or writable by others.
extern const char kTrustedDirsVariable[];

// Whether what `path` names may decide what the client does: it and every
// directory above it are owned by the user or root and writable by nobody
// else (strel_util::CheckTrustedAncestry), or its canonical form is, or lies
// below, the canonical form of an absolute directory listed in
// `trusted_dirs` (the value of kTrustedDirsVariable; relative and missing
// entries are ignored). On false, *why names the step that failed.
bool IsTrustedOrListed(const std::string& path, const std::string& trusted_dirs,
                       std::string* why);

// The entry of `trusted_dirs` (as IsTrustedOrListed reads it) whose
// canonical form is `canonical` or lies above it, as the user wrote it; ""
// when there is none. `canonical` is already canonical: the caller resolved
// what it holds open.
std::string ListedDirectoryHolding(const std::string& canonical,
                                   const std::string& trusted_dirs);

class WorkspaceLayout {
 public:
  // Marks an rc-file import path as relative to the workspace root.
  static constexpr const char WorkspacePrefix[] = "%workspace%/";
  static constexpr int WorkspacePrefixLength = sizeof(WorkspacePrefix) - 1;

  virtual ~WorkspaceLayout();

  // The platform's default output root (see strel::GetOutputRoot); never
  // fails.
  virtual std::string GetOutputRoot() const;

  // The innermost directory at or above `cwd` (the root "/" itself excluded)
  // that holds a "WORKSPACE" entry, as derived textually from `cwd` (no links
  // resolved); an empty text when there is none. When that directory cannot
  // be trusted (IsTrustedOrListed with $QUARN_TRUSTED_DIRS) the search ends
  // there: one warning says why, what running outside any workspace means
  // and how to list the directory, and the result is empty, so the client
  // runs outside any workspace rather than in one the user did not expect.
  // `cwd` must not be empty (checked in every build type: an empty one
  // aborts).
  virtual std::string GetWorkspace(const std::string& cwd) const;

  // True when `workspace` is not empty and `workspace`/WORKSPACE exists (any
  // kind of entry, links followed). Empty means "no workspace", never the
  // working directory.
  virtual bool InWorkspace(const std::string& workspace) const;

  // Appends exactly three entries to `result`: the workspace rc file, the rc
  // file beside the binary, the system-wide rc file; each is empty when
  // nothing is there. Whether a file found may be read is judged when it is
  // opened (ReadFoundRcFileOrWarn, rc_file.h). `startup_args` is not
  // consulted by this layout.
  virtual void FindCandidateStrelrcPaths(
      const std::string& workspace, const std::string& cwd,
      const std::string& path_to_binary,
      const std::vector<std::string>& startup_args,
      std::vector<std::string>* result) const;

  // Appends the workspace-relative rc file names to look for, in priority
  // order ("tools/quarn.rc").
  virtual void WorkspaceRcFileSearchPath(
      std::vector<std::string>* candidates) const;

  // `path_fragment` begins with WorkspacePrefix; replaces that prefix by
  // `workspace` (JoinPath). Returns true; a false result would make the
  // import that asked for it invalid.
  virtual bool WorkspaceRelativizeRcFilePath(const std::string& workspace,
                                             std::string* path_fragment) const;

  // The path of the system-wide rc file, "/etc/quarn.quarnrc". Exists so that
  // tests can point it elsewhere; the product never overrides it.
  virtual std::string SystemWideStrelrcPath() const;
};

// The first JoinPath(workspace, name) over the layout's
// WorkspaceRcFileSearchPath at which something exists (links followed);
// empty when none does.
std::string FindDepotStrelrc(const WorkspaceLayout* workspace_layout,
                             const std::string& workspace);

// `path_to_binary` (made absolute against `cwd` unless it begins with "/")
// followed by "." + Basename(path_to_binary) + "rc", when something exists
// there; else empty. /usr/bin/quarn gives /usr/bin/quarn.quarnrc.
std::string FindAlongsideBinaryStrelrc(const std::string& cwd,
                                       const std::string& path_to_binary);

// kSystemWideStrelrc when something exists there, else empty.
std::string FindSystemWideStrelrc();
// `path` when something exists there, else empty (the layout passes its own
// system path).
std::string FindSystemWideStrelrc(const std::string& path);

// The client's rule for a user-supplied path: empty gives the working
// directory, "/dev/null" and absolute paths are unchanged, anything else is
// joined to the working directory. No normalisation. Ends the process with
// kInternalError ("getcwd() failed") when the working directory is
// unreadable.
std::string MakeAbsolute(const std::string& path);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_WORKSPACE_LAYOUT_H_
