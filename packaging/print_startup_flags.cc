// Prints what the packaging makes from the client's option table.
//   print_startup_flags               every startup option form the client
//       acts on, one a line, sorted: "--name" and "--noname" for a boolean
//       flag, "--name=" for a valued one. The bash completion is generated
//       from this output at build time. A form the splitter registers but
//       ProcessArg ignores (--block_for_lock: only --noblock_for_lock does
//       anything) is left out, so a Tab press never leads to "Unknown
//       startup option".
//   print_startup_flags --help_table  the help table that is kept as
//       packaging/startup_options.txt (the server's "help startup_options"
//       and the man page are made from it).
//   print_startup_flags --server_table  the option table the reference
//       server parses its options with; generated into the server's jar
//       at build time, so a new row reaches the server with no other edit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/util/exit_code.h"

namespace {

std::vector<std::string> ActedOnFormsOfAllRows() {
  std::vector<std::string> forms;
  for (const strel::StartupOptionRow& row : strel::StartupOptionRows()) {
    for (const std::string& form : strel::ActedOnForms(row)) {
      forms.push_back(form);
    }
  }
  std::sort(forms.begin(), forms.end());
  return forms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help_table") == 0) {
    fputs(strel::StartupOptionHelpTable().c_str(), stdout);
  } else if (argc == 2 && strcmp(argv[1], "--server_table") == 0) {
    fputs(strel::ServerOptionTable(strel::StartupOptionRows()).c_str(), stdout);
  } else if (argc == 1) {
    for (const std::string& form : ActedOnFormsOfAllRows()) {
      printf("%s\n", form.c_str());
    }
  } else {
    fprintf(stderr, "usage: %s [--help_table | --server_table]\n", argv[0]);
    return strel_util::kBadArgv;
  }
  return fflush(stdout) == 0 && !ferror(stdout)
             ? strel_util::kSuccess
             : strel_util::kLocalEnvironmentalError;
}
