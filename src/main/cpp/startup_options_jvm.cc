// JVM selection for the server: which Java home runs it (explicit, embedded
// in the install data, or the host's), the check that the installation is
// usable, and the JVM arguments this base class contributes (the logging
// configuration and the trailing "-jar <server jar>").
//
// A usable Java home must hold its class library. Runtimes before Java 9
// ship it as rt.jar; Java 9 and later ship a runtime image, lib/modules,
// instead. Both are accepted, so current JDKs are not refused.
//
// A Java home the client cannot use is reported with where its path came
// from (--host_javabase, JAVA_HOME, the javac on PATH, the install data),
// since that is what the user has to change.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"

namespace strel {

namespace {

const char kEmbeddedBinaries[] = "_embedded_binaries";
const char kEmbeddedJavabase[] = "_embedded_binaries/embedded_tools/jdk";

// True when `javabase` holds a class library the launcher can start from.
// The runtime image of Java 9 and later is looked for first: every Java
// the server runs on has one, and each look costs a command two system calls.
bool HasJavaClassLibrary(const std::string& javabase) {
  return strel_util::CanReadFile(
             strel_util::JoinPath(javabase, "lib/modules")) ||
         strel_util::CanReadFile(
             strel_util::JoinPath(javabase, "jre/lib/rt.jar")) ||
         strel_util::CanReadFile(strel_util::JoinPath(javabase, "lib/rt.jar"));
}

std::string LoggingConfiguration(const std::string& log_path,
                                 const std::string& formatter) {
  return "handlers=java.util.logging.FileHandler\n"
         ".level=INFO\n"
         "java.util.logging.FileHandler.level=INFO\n"
         "java.util.logging.FileHandler.pattern=" +
         log_path +
         "\n"
         "java.util.logging.FileHandler.limit=1024000\n"
         "java.util.logging.FileHandler.count=1\n"
         "java.util.logging.FileHandler.formatter=" +
         formatter + "\n";
}

// Where the Java home `javabase` that GetHostJavabase chose came from, as a
// sentence the user can act on.
std::string JavabaseOrigin(const StartupOptions& options,
                           const std::string& javabase) {
  if (!options.host_javabase.empty()) {
    return "That path comes from --host_javabase=" + javabase + ".";
  }
  if (javabase ==
      strel_util::JoinPath(options.install_base, kEmbeddedJavabase)) {
    return "That path is the Java packed with the client; please reinstall "
           "the client.";
  }
  if (!GetEnv("JAVA_HOME").empty()) {
    return "That path comes from JAVA_HOME=" + javabase +
           "; point JAVA_HOME at a JDK, or unset it to use the javac on PATH.";
  }
  return "That path comes from the javac on PATH.";
}

}  // namespace

std::string StartupOptions::GetDefaultHostJavabase() const {
  return ::strel::GetDefaultHostJavabase([this] {
    return ReadRequiredJavaVersion(
        strel_util::JoinPath(install_base, kEmbeddedBinaries));
  });
}

std::string StartupOptions::GetHostJavabase() {
  if (!host_javabase.empty()) {
    return host_javabase;
  }
  if (default_host_javabase.empty()) {
    const std::string embedded =
        strel_util::JoinPath(install_base, kEmbeddedJavabase);
    if (strel_util::CanExecuteFile(
            strel_util::JoinPath(embedded, GetJavaBinaryUnderJavabase()))) {
      default_host_javabase = embedded;
    } else {
      default_host_javabase = GetDefaultHostJavabase();
    }
  }
  return default_host_javabase;
}

std::string StartupOptions::GetExplicitHostJavabase() const {
  return host_javabase;
}

std::string StartupOptions::GetJvm() {
  const std::string javabase = GetHostJavabase();
  const std::string java =
      strel_util::JoinPath(javabase, GetJavaBinaryUnderJavabase());
  if (!strel_util::CanExecuteFile(java)) {
    const std::string reason = strel_util::GetLastErrorString();
    const std::string origin = JavabaseOrigin(*this, javabase);
    if (!strel_util::PathExists(java)) {
      strel_util::die(strel_util::kJavaUnusableOrHardInterrupt,
                      "Couldn't find java at '%s'.\n%s", java.c_str(),
                      origin.c_str());
    }
    strel_util::die(strel_util::kJavaUnusableOrHardInterrupt,
                    "Java at '%s' exists but is not executable: %s\n%s",
                    java.c_str(), reason.c_str(), origin.c_str());
  }
  if (!HasJavaClassLibrary(javabase)) {
    strel_util::die(strel_util::kJavaUnusableOrHardInterrupt,
                    "Problem with java installation: couldn't find/access "
                    "rt.jar or lib/modules in %s\n%s",
                    javabase.c_str(), JavabaseOrigin(*this, javabase).c_str());
  }
  return java;
}

std::string StartupOptions::GetExe(const std::string& jvm, const std::string&) {
  return jvm;
}

void StartupOptions::AddJVMArgumentPrefix(const std::string&,
                                          std::vector<std::string>*) const {}

void StartupOptions::AddJVMArgumentSuffix(
    const std::string& real_install_dir, const std::string& jar_path,
    std::vector<std::string>* result) const {
  result->push_back("-jar");
  result->push_back(
      PathAsJvmFlag(strel_util::JoinPath(real_install_dir, jar_path)));
}

int StartupOptions::AddJVMArguments(const std::string&,
                                    std::vector<std::string>* result,
                                    const std::vector<std::string>&,
                                    std::string*) const {
  const std::string config =
      strel_util::JoinPath(output_base, kJavaLogPropertiesFile);
  const std::string log =
      PathAsJvmFlag(strel_util::JoinPath(output_base, "java.log"));
  const std::string logging = LoggingConfiguration(log, java_logging_formatter);
  // Every command builds the server's command line, and almost always the
  // file already holds these bytes: replacing it anyway cost each command an
  // unlink and a file creation on the output base's disk.
  if (!strel_util::FileHoldsExactly(config, logging) &&
      !strel_util::WriteFile(logging, config, 0644)) {
    perror(("Couldn't write logging file " + config).c_str());
  } else {
    result->push_back("-Djava.util.logging.config.file=" + config);
  }
  return 0;
}

}  // namespace strel
