// The server's command line: the exact argument vector with which the client
// starts the server JVM (process title, JVM options, jar, and the server's
// own options carrying the startup options, paths and install identity), the
// logging arguments sent with every command, the restart reasons they
// report, and the check that the Java runtime is recent enough.
//
// The same vector starts the daemon, replaces the client in batch mode, and
// is stored in server/cmdline so that the next invocation can tell whether
// the running server was started with the same options. It must therefore
// depend only on the options, paths and install data, never on the moment.
#ifndef QUARN_SRC_MAIN_CPP_STREL_COMMAND_LINE_H_
#define QUARN_SRC_MAIN_CPP_STREL_COMMAND_LINE_H_

#include <map>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"

namespace strel {

// The text sent in "--restart_reason=" for `reason`; "no_restart" for
// NO_RESTART (never sent) and for values outside the enumeration.
const char* RestartReasonText(RestartReason reason);

// Appends the logging arguments to `args`: "--startup_time=", then
// "--command_wait_time=", "--extract_data_time=" and "--restart_reason="
// when they are set, then "--binary_path=". Reads globals.
void AddLoggingArgs(std::vector<std::string>* args);

// The full server argument vector, built from globals and globals->options.
// Writes the JVM logging configuration into the output base as a side
// effect. Ends the process with the code and message of the options'
// AddJVMArguments when that reports an error.
std::vector<std::string> GetArgumentArray();

// GetArgumentArray without the class-data sharing flags, which a comparison
// with a running server's vector leaves out anyway: deciding them costs a
// look at the archive directory and the Java runtime that a server already
// running never needs.
std::vector<std::string> GetArgumentArrayWithoutClassSharing();

// What the client tells the server besides its startup options.
struct ServerFacts {
  std::string install_md5;
  std::string workspace;
};

// Appends the server's part of its argument vector (everything after the
// jar) for `options`: each row of `rows` in table order, as its server form
// says (nothing for a client-only row), the install key after the install
// base, the workspace after the output base, then "--product_name=", the
// options' AddExtraOptions and "--option_sources=". One row added to the
// table is thereby one more server option, with no other edit here.
void AddServerPart(const StartupOptionTable& rows,
                   const StartupOptions& options, const ServerFacts& facts,
                   std::vector<std::string>* result);

// The option table the reference server parses its options with, generated
// from the same rows at build time (print_startup_flags --server_table): a
// commented header, then one line per option AddServerPart can send, with
// the name, the kind (flag, integer, text, list), the default and, for an
// integer, its range, separated by tabs.
std::string ServerOptionTable(const StartupOptionTable& rows);

// The value of "--option_sources=": one "key:source" entry per element in
// key order, joined with ":", each part escaped by EscapeForOptionSource.
std::string OptionSourcesValue(
    const std::map<std::string, std::string>& sources);

// `args` joined with one NUL byte between consecutive elements, none at the
// end: the form stored in server/cmdline.
std::string GetArgumentString(const std::vector<std::string>& args);

// `s` with "_" replaced by "_U" and then ":" by "_C", so that keys and rc
// file names can be joined with ":" in "--option_sources=" unambiguously.
std::string EscapeForOptionSource(const std::string& s);

// Records `reason` unless a restart reason was recorded already.
void SetRestartReasonIfNotSet(RestartReason reason);

// The locale set for every program the client starts (LANG, LANGUAGE,
// LC_ALL, LC_CTYPE): en_US.ISO-8859-1 where the host has it, so that every
// byte of a path passes through the JVM unchanged; else C.UTF-8, so that
// UTF-8 paths still do; en_US.ISO-8859-1 when the host has neither. It
// switches the process's LC_CTYPE for a moment to try each name, so it is
// called before any other thread exists.
std::string ServerLocale();

// The JVM's default charset for `locale`, given in "-Dfile.encoding=":
// "UTF-8" for C.UTF-8, else "ISO-8859-1". The JVM encodes the arguments,
// environment and working directory of the programs it starts in it, and
// the stored command line then tells a server started under the other
// locale from one that matches.
std::string ServerFileEncoding(const std::string& locale);

// Finds the Java launcher (ending the process with
// kJavaUnusableOrHardInterrupt when it or its runtime library is unusable),
// and when the install data names a minimum Java version in "java.version",
// checks the launcher against it, ending the process with
// kLocalEnvironmentalError when the version is unknown or too old. The
// version comes from the Java home's release file when it has one, else from
// running the launcher (only when a minimum is to be checked). On success
// stores the launcher path in globals->jvm_path and the version found (""
// when none was learnt) in globals->jvm_version.
void VerifyJavaVersionAndSetJvm();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_COMMAND_LINE_H_
