// Prints every startup option form the client accepts, one a line, sorted:
// "--name" and "--noname" for a boolean flag, "--name=" for a valued one.
// The bash completion is generated from this output at build time, so it
// offers exactly what the client's own registry knows. A form the registry
// lists but the option processing refuses (--block_for_lock registers both
// forms, yet only --noblock_for_lock does anything) is left out, so a Tab
// press never leads to "Unknown startup option".
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

// True when a fresh option record takes `arg` without complaint. Each form
// gets its own record so one option cannot refuse another (the second
// --invocation_policy is refused).
bool Accepts(const strel::WorkspaceLayout& layout, const std::string& arg) {
  strel::StartupOptions options(&layout);
  bool is_space_separated = false;
  std::string error;
  return options.ProcessArg(arg, "", "", &is_space_separated, &error) == 0;
}

std::vector<std::string> AcceptedForms(const strel::WorkspaceLayout& layout) {
  strel::StartupOptions registry(&layout);
  std::vector<std::string> forms;
  for (const auto& flag : registry.valid_startup_flags) {
    if (auto* nullary =
            dynamic_cast<const strel::NullaryStartupFlag*>(flag.get())) {
      for (const std::string& form :
           {"--" + nullary->name(), "--no" + nullary->name()}) {
        if (Accepts(layout, form)) {
          forms.push_back(form);
        }
      }
    } else if (auto* unary =
                   dynamic_cast<const strel::UnaryStartupFlag*>(flag.get())) {
      // "1" passes the range check of every numeric option.
      if (Accepts(layout, "--" + unary->name() + "=1")) {
        forms.push_back("--" + unary->name() + "=");
      }
    }
  }
  std::sort(forms.begin(), forms.end());
  return forms;
}

}  // namespace

int main() {
  strel::WorkspaceLayout layout;
  for (const std::string& form : AcceptedForms(layout)) {
    printf("%s\n", form.c_str());
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
