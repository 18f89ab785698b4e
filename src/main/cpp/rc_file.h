// The records of the rc files the client reads and the reader itself: line
// syntax (continuations, comments, quoting), imports with their loop check,
// and the depth-first numbering of the files, and the rule that a file
// another local user controls is not read unless the user named it. Each
// file is opened once and judged and read through that one descriptor. The
// option processor drives it and owns what it produces; the records are also
// reachable as OptionProcessor::RcFile and OptionProcessor::RcOption.
#ifndef QUARN_SRC_MAIN_CPP_RC_FILE_H_
#define QUARN_SRC_MAIN_CPP_RC_FILE_H_

#include <stddef.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace strel {

class WorkspaceLayout;

// Limits far above any real use. They keep a mistaken or hostile rc file
// from exhausting the client's memory or stack: every level of an import
// chain holds its file while the imported one is read.
constexpr size_t kMaxRcFileBytes = 1 << 20;
constexpr size_t kMaxRcImportDepth = 100;

// How much an rc file must prove before it is read.
enum class RcFileTrust {
  // Found by the search or named by an import: only a regular file that
  // nobody but the user (or root) controls, the whole way to it included,
  // or one below a directory the user lists in kTrustedDirsVariable
  // (workspace_layout.h); "/dev/null" always, as an empty file.
  kRequired,
  // Named on the command line: the user's choice, read whoever owns it and
  // whatever its kind (a FIFO or a pipe such as <(...) too).
  kWaived,
};

// What became of one attempt to read an rc file.
struct RcFileRead {
  enum Status {
    kRead,        // `contents` holds the file
    kMissing,     // nothing is there (or a link leads nowhere)
    kCannotRead,  // it cannot be opened or read, is too large, or (when
                  // trust is required) is not a regular file
    kUntrusted,   // another user could have written it
  };
  Status status = kMissing;
  std::string contents;
  // Unless kRead, why, as a clause: "it cannot be opened: Permission
  // denied", "it is not a regular file"; for kUntrusted the step of the
  // trust walk that failed ("'/srv/team.rc' owned by uid 1001, ...").
  std::string reason;
  // When the file was read only because it lies below `listed_dir`, a
  // directory listed in kTrustedDirsVariable, and another user owns it:
  // that user's uid; else -1.
  long long listed_owner = -1;
  std::string listed_dir;
};

// Opens `path` once, without blocking on a FIFO, judges the descriptor it
// holds (owner, mode, access ACL, and, when trust is required, the way to
// it, walked through descriptors) and reads at most kMaxRcFileBytes from
// that same descriptor. What cannot be opened is never read by name later.
// Never ends the process. Implemented in rc_file_linux.cc.
RcFileRead ReadRcFileOnce(const std::string& path, RcFileTrust trust);

// For an rc file the search found: ReadRcFileOnce with trust required.
// True, with the bytes in *contents, when it was read (with one warning
// when only a listing in kTrustedDirsVariable let another user's file
// through); false when it is skipped: silently when nothing is at `path`,
// else with one warning naming the file and why.
bool ReadFoundRcFileOrWarn(const std::string& path, std::string* contents);

// One option word of an rc file line, with the index of its file.
class RcOption {
 public:
  RcOption(int rcfile_index, const std::string& option)
      : rcfile_index_(rcfile_index), option_(option) {}

  int rcfile_index() const { return rcfile_index_; }
  const std::string& option() const { return option_; }

 private:
  int rcfile_index_;
  std::string option_;
};

class RcFile;
using RcFileList = std::vector<std::unique_ptr<RcFile>>;

// One rc file that has been (or is being) read. `filename` is the path as
// found or as written in the import line (after %workspace%/ expansion);
// `index` its position in the list of rc files.
class RcFile {
 public:
  RcFile(const std::string& filename, int index)
      : filename_(filename), index_(index) {}

  const std::string& Filename() const { return filename_; }
  int Index() const { return index_; }

  // Reads this top-level file as an import is read (trust required) and
  // then ParseRead()s it. Besides ParseRead's results: kBadArgv with *error
  // set when the file cannot be read or trusted.
  int Parse(const std::string& workspace,
            const WorkspaceLayout* workspace_layout, RcFileList* rcfiles,
            std::map<std::string, std::vector<RcOption>>* rcoptions,
            std::string* error);

  // Parses `contents`, the bytes of this top-level file as whoever found it
  // read them, and at each import line reads the imported file once
  // (ReadRcFileOnce, trust required). An imported file another user
  // controls is skipped with one warning and gets no index. Appends every
  // imported file to `rcfiles` and every option word to `rcoptions` under
  // its command word. Returns kSuccess; kBadArgv with *error set for an
  // import that cannot be read (naming it, the file and line importing it,
  // and why), a malformed import, an import loop or imports nested more
  // than kMaxRcImportDepth deep (codes of util/exit_code.h). Prints "INFO:
  // Reading 'startup' options from ..." on standard error for each file
  // whose own lines hold startup options.
  int ParseRead(std::string contents, const std::string& workspace,
                const WorkspaceLayout* workspace_layout, RcFileList* rcfiles,
                std::map<std::string, std::vector<RcOption>>* rcoptions,
                std::string* error) const;

  // The reader behind Parse, used for a top-level file read by name.
  // `import_stack` holds the files being read, outermost first. Same
  // results as Parse.
  static int Parse(const std::string& workspace, const std::string& filename,
                   int index, const WorkspaceLayout* workspace_layout,
                   RcFileList* rcfiles,
                   std::map<std::string, std::vector<RcOption>>* rcoptions,
                   std::list<std::string>* import_stack, std::string* error);

 private:
  // Parses the bytes of `filename`, the file of `index`.
  static int ParseContents(
      std::string contents, const std::string& workspace,
      const std::string& filename, int index,
      const WorkspaceLayout* workspace_layout, RcFileList* rcfiles,
      std::map<std::string, std::vector<RcOption>>* rcoptions,
      std::list<std::string>* import_stack, std::string* error);

  std::string filename_;
  int index_;
};

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_RC_FILE_H_
