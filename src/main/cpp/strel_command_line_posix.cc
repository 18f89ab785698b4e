// The locale the server JVM runs under, chosen from what the host has. The
// JVM encodes and decodes every file name, argument and environment value in
// the character set of its locale, and there is no option to override that
// for file names. Where the requested locale is missing, the C library falls
// back to plain ASCII and the JVM turns every byte above 127 into '?', so a
// home, workspace or output root named in UTF-8 would be unusable.
#include <locale.h>

#include <string>

#include "src/main/cpp/strel_command_line.h"

namespace strel {

namespace {

// In order of preference. ISO-8859-1 maps every byte to one character and
// back, so any name passes through unchanged. C.UTF-8 is present on every
// glibc host and carries the UTF-8 names that users of such hosts have.
const char* const kServerLocales[] = {"en_US.ISO-8859-1", "C.UTF-8"};

// newlocale would answer without touching the process's locale, but the C
// library leaks its copy of LOCPATH on every call of it.
bool HostHasLocale(const char* name) {
  const char* current = setlocale(LC_CTYPE, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  const bool found = setlocale(LC_CTYPE, name) != nullptr;
  setlocale(LC_CTYPE, saved.c_str());
  return found;
}

}  // namespace

std::string ServerLocale() {
  for (const char* name : kServerLocales) {
    if (HostHasLocale(name)) {
      return name;
    }
  }
  return kServerLocales[0];
}

}  // namespace strel
