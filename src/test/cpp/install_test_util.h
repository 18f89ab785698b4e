// Helpers shared by the install-base and server-command-line tests: a fresh
// temporary directory, install archives written by python3's zipfile (an
// independent zip writer, so the client's reader is tested against archives
// it did not make), and a process-wide state set up for one test.
#ifndef QUARN_SRC_TEST_CPP_INSTALL_TEST_UTIL_H_
#define QUARN_SRC_TEST_CPP_INSTALL_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/temp_dir.h"

namespace strel {
namespace install_test {

// A directory made by mkdtemp and removed, with everything in it, at the end.
using TempDir = quarn_test::TempDir;

// One entry of a test archive.
struct ZipEntry {
  std::string name;
  std::string content;
  bool is_dir = false;
};

// A 32-character install key followed by a newline, as the packer writes it.
inline const char* TestInstallKey() {
  return "0123456789abcdef0123456789abcdef";
}

inline std::string PythonBytes(const std::string& data) {
  std::string out = "b'";
  char hex[8];
  for (unsigned char c : data) {
    snprintf(hex, sizeof(hex), "\\x%02x", c);
    out += hex;
  }
  return out + "'";
}

// Writes `preamble` followed by a zip archive of `entries` (in that order)
// to `path`, the way the client binary carries its install data after its
// own code. Returns false when python3 fails.
inline bool WriteArchive(const std::string& path,
                         const std::vector<ZipEntry>& entries,
                         const std::string& preamble = "#!fake client\n") {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (const ZipEntry& entry : entries) {
    script += "i = zipfile.ZipInfo(" + PythonBytes(entry.name) +
              ".decode('latin-1'))\n";
    if (entry.is_dir) {
      script += "i.external_attr = 0x10 | (0o40755 << 16)\n";
      script += "z.writestr(i, b'')\n";
    } else {
      script += "i.external_attr = 0o100644 << 16\n";
      script += "i.compress_type = zipfile.ZIP_DEFLATED\n";
      script += "z.writestr(i, " + PythonBytes(entry.content) + ")\n";
    }
  }
  script += "z.close()\n";
  const std::string zip_path = path + ".zip";
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << script;
  const std::string command =
      "python3 '" + script_path + "' '" + zip_path + "'";
  if (system(command.c_str()) != 0) return false;
  std::ifstream zip(zip_path, std::ios::binary);
  std::stringstream zip_bytes;
  zip_bytes << zip.rdbuf();
  std::ofstream out(path, std::ios::binary);
  out << preamble << zip_bytes.str();
  out.close();
  unlink(zip_path.c_str());
  unlink(script_path.c_str());
  return static_cast<bool>(out);
}

inline bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  *content = bytes.str();
  return true;
}

// Sets (or, for a null value, removes) one environment variable for the
// lifetime of the object, restoring the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_.reset(new std::string(old));
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_ != nullptr) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::unique_ptr<std::string> old_;
};

// Installs a fresh GlobalVariables and StartupOptions in `globals` for the
// duration of one test, with TEST_TMPDIR cleared so that the options take
// their ordinary defaults.
class ScopedGlobals {
 public:
  using OptionsFactory = std::function<StartupOptions*(const WorkspaceLayout*)>;

  ScopedGlobals()
      : ScopedGlobals([](const WorkspaceLayout* layout) {
          return new StartupOptions(layout);
        }) {}
  // `make_options` builds the options (owned by this object) once
  // TEST_TMPDIR is cleared.
  explicit ScopedGlobals(const OptionsFactory& make_options) {
    const char* test_tmpdir = getenv("TEST_TMPDIR");
    if (test_tmpdir != nullptr) {
      saved_test_tmpdir_.reset(new std::string(test_tmpdir));
      unsetenv("TEST_TMPDIR");
    }
    options_.reset(make_options(&layout_));
    saved_ = globals;
    state_.reset(new GlobalVariables(nullptr));
    state_->options = options_.get();
    globals = state_.get();
  }
  ~ScopedGlobals() {
    globals = saved_;
    if (saved_test_tmpdir_ != nullptr) {
      setenv("TEST_TMPDIR", saved_test_tmpdir_->c_str(), 1);
    }
  }
  ScopedGlobals(const ScopedGlobals&) = delete;
  ScopedGlobals& operator=(const ScopedGlobals&) = delete;

  StartupOptions* options() { return options_.get(); }
  const WorkspaceLayout* layout() const { return &layout_; }

 private:
  WorkspaceLayout layout_;
  std::unique_ptr<std::string> saved_test_tmpdir_;
  std::unique_ptr<StartupOptions> options_;
  std::unique_ptr<GlobalVariables> state_;
  GlobalVariables* saved_ = nullptr;
};

}  // namespace install_test
}  // namespace strel

#endif  // QUARN_SRC_TEST_CPP_INSTALL_TEST_UTIL_H_
