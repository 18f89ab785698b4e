// Feeds arbitrary bytes to the rc-file reader. The input is cut at 0x01
// bytes into up to three files, a.rc, b.rc and c.rc, in a private temporary
// directory that is both the working directory and the workspace; a.rc is
// read as the top-level file.
//
// Two things keep every run finite and local without hiding reader paths:
// "/" bytes are replaced by "_" except in the "%workspace%/" prefix, so an
// import can only name files of the temporary directory (never a device or
// a /proc file that would block or never end); and inputs with more than a
// few import lines are skipped, because a file imported several times from
// several files is legitimately read once per import, which grows
// exponentially with the number of import lines.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

const char kWorkspacePrefix[] = "%workspace%/";
const int kMaxImportLines = 6;
const size_t kMaxFiles = 3;

std::string* work_dir = nullptr;

void RemoveWorkDir() {
  if (work_dir != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(*work_dir, ignored);
  }
}

// Replaces every "/" that is not the end of a "%workspace%/" prefix.
std::string ConfineSlashes(const std::string& text) {
  std::string result = text;
  const size_t prefix_length = sizeof(kWorkspacePrefix) - 1;
  for (size_t i = 0; i < result.size(); ++i) {
    if (result[i] != '/') {
      continue;
    }
    const bool ends_prefix = i + 1 >= prefix_length &&
                             text.compare(i + 1 - prefix_length, prefix_length,
                                          kWorkspacePrefix) == 0;
    if (!ends_prefix) {
      result[i] = '_';
    }
  }
  return result;
}

// Counts the lines the reader will take as imports, with its own line
// handling.
int CountImportLines(std::string content) {
  strel_util::Replace("\\\r\n", "", &content);
  strel_util::Replace("\\\n", "", &content);
  int count = 0;
  std::vector<std::string> words;
  for (std::string line : strel_util::Split(content, '\n')) {
    strel_util::StripWhitespace(&line);
    strel_util::Tokenize(line, '#', &words);
    if (!words.empty() && words[0] == "import") {
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "rc_file_fuzzer.XXXXXX")
          .string();
  if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
    abort();
  }
  work_dir = new std::string(pattern);
  atexit(RemoveWorkDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input =
      ConfineSlashes(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> contents;
  size_t start = 0;
  while (contents.size() + 1 < kMaxFiles) {
    const size_t cut = input.find('\x01', start);
    if (cut == std::string::npos) {
      break;
    }
    contents.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  contents.push_back(input.substr(start));

  int import_lines = 0;
  for (const std::string& content : contents) {
    import_lines += CountImportLines(content);
  }
  if (import_lines > kMaxImportLines) {
    return -1;  // not added to the corpus
  }

  const char* const kNames[kMaxFiles] = {"a.rc", "b.rc", "c.rc"};
  for (size_t i = 0; i < kMaxFiles; ++i) {
    const std::string path = *work_dir + "/" + kNames[i];
    if (i < contents.size()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << contents[i];
    } else {
      unlink(path.c_str());
    }
  }

  strel::WorkspaceLayout layout;
  strel::RcFileList rcfiles;
  std::map<std::string, std::vector<strel::RcOption>> rcoptions;
  std::string error;
  rcfiles.push_back(std::make_unique<strel::RcFile>("a.rc", 0));
  const int code =
      rcfiles[0]->Parse(*work_dir, &layout, &rcfiles, &rcoptions, &error);
  if ((code == 0) != error.empty() || (code != 0 && code != 2 && code != 37)) {
    abort();
  }
  for (const auto& entry : rcoptions) {
    for (const strel::RcOption& option : entry.second) {
      if (option.rcfile_index() < 0 ||
          option.rcfile_index() >= static_cast<int>(rcfiles.size())) {
        abort();
      }
    }
  }
  return 0;
}
