// Feeds arbitrary bytes, cut at NUL bytes into arguments, to the
// command-line splitter and to ProcessArgs, both as command-line options and
// as options read from an rc file.
//
// A boolean startup option written with "=" (--batch=1) ends the process by
// design; inputs holding such an argument are skipped so that the fuzzer
// keeps exploring the error-returning paths instead.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

// True when `arg` is a boolean option followed by "=", which ends the
// process by design. The options' own registry tells which names are
// boolean, so the fuzzer never drifts from the product's list.
bool IsFatalBooleanForm(const strel::StartupOptions& options,
                        const std::string& arg) {
  const size_t equals = arg.find('=');
  return equals != std::string::npos &&
         options.IsNullary(arg.substr(0, equals));
}

void CheckResult(int code, const std::string& error) {
  if (code != 0 && (code != 2 || error.empty())) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The options' defaults need a user name; make it independent of the host.
  setenv("USER", "fuzzer", 1);
  unsetenv("TEST_TMPDIR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"quarn"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);

  strel::WorkspaceLayout layout;
  {
    const strel::StartupOptions registry(&layout);
    for (const std::string& arg : args) {
      if (IsFatalBooleanForm(registry, arg)) {
        return -1;
      }
    }
  }
  strel::OptionProcessor processor(
      &layout, std::make_unique<strel::StartupOptions>(&layout));
  std::string error;
  std::unique_ptr<strel::CommandLine> cmd_line =
      processor.SplitCommandLine(args, &error);
  if (cmd_line == nullptr) {
    if (error.empty()) {
      abort();
    }
  } else {
    if (cmd_line->path_to_binary != "quarn") {
      abort();
    }
    std::vector<strel::RcStartupFlag> flags;
    for (const std::string& arg : cmd_line->startup_args) {
      flags.push_back(strel::RcStartupFlag("", arg));
    }
    error.clear();
    CheckResult(processor.GetParsedStartupOptions()->ProcessArgs(flags, &error),
                error);
  }

  // The raw words, as if they were the words of rc-file lines, alternating
  // between two rc files, so values may come from the next entry.
  strel::StartupOptions rc_options(&layout);
  std::vector<strel::RcStartupFlag> rc_flags;
  for (size_t i = 1; i < args.size(); ++i) {
    rc_flags.push_back(
        strel::RcStartupFlag(i % 2 == 0 ? "/a.rc" : "/b.rc", args[i]));
  }
  error.clear();
  CheckResult(rc_options.ProcessArgs(rc_flags, &error), error);
  return 0;
}
