// The names of the files and directories the client and its server keep in
// an output base, in one place. Several programs meet through these files
// (the client, the daemon launcher, the server JVM, the next client), so a
// name spelled twice is a name that can drift: whoever writes a file and
// whoever reads or deletes it both take its name from here.
#ifndef QUARN_SRC_MAIN_CPP_OUTPUT_BASE_FILES_H_
#define QUARN_SRC_MAIN_CPP_OUTPUT_BASE_FILES_H_

namespace strel {

// ---- Beside the output bases, in the output user root ---------------------

// The directory of the install bases, one per install key. The client
// extracts into it; the server inventory skips it when it looks for output
// bases.
constexpr char kInstallRootDirectory[] = "install";

// ---- Directly in the output base ------------------------------------------

// The lock file. The client creates it and holds a record lock on it while
// it works on the output base, and writes its owner, pid and terminal into
// it for a person looking for the holder.
constexpr char kLockFile[] = "lock";

// The link to the install base this output base was last used with. The
// client writes it after extracting or verifying the install base and reads
// it back to tell whether a running server belongs to another installation.
constexpr char kInstallLink[] = "install";

// The JVM's logging configuration. The client writes it before starting a
// server; the server JVM reads it.
constexpr char kJavaLogPropertiesFile[] = "javalog.properties";

// The exit code to end with when the server goes away without reporting one.
// The server writes it; the client reads and deletes it.
constexpr char kAbruptExitFile[] = "exit_code_to_use_on_abrupt_exit";

// The class-data archives of the server JVM (mode 0700): the client names
// them and publishes a finished dump; the JVM dumps into it at exit and maps
// the archive when it starts (strel_class_sharing.h).
constexpr char kClassDataDirectory[] = "class_data";

// The server directory (mode 0700), which holds every file below. The client
// creates it before starting a server; the server writes into it.
constexpr char kServerDirectory[] = "server";

// ---- In the server directory ----------------------------------------------

// The address the server listens on. The server writes it once it listens;
// the client reads it to connect and deletes it before starting a new server.
constexpr char kCommandPortFile[] = "command_port";

// The cookie every request carries. Written by the server, read (and deleted
// before a new start) by the client.
constexpr char kRequestCookieFile[] = "request_cookie";

// The cookie every response must carry. Written by the server, read (and
// deleted before a new start) by the client.
constexpr char kResponseCookieFile[] = "response_cookie";

// What a running server leaves for its clients to reach it. The client
// deletes all of them before a start, so that it can only ever find the new
// server's own.
constexpr const char* kServerConnectionFiles[] = {
    kCommandPortFile, kRequestCookieFile, kResponseCookieFile};

// The server's process id in decimal. The daemon launcher writes it before
// the server program runs; the client reads it to verify, wait for or kill
// the server.
constexpr char kServerPidFile[] = "server.pid.txt";

// The server process's start time as the kernel reports it. The daemon
// launcher writes it beside the pid; the client reads it to tell the server
// from an unrelated process that got the same pid.
constexpr char kServerStartTimeFile[] = "server.starttime";

// The server's argument vector, NUL-separated. The client writes it before
// each start and reads it to decide whether the running server was started
// with this invocation's startup options.
constexpr char kCmdlineFile[] = "cmdline";

// The server's activity: "<commands running now> <epoch millis>\n", the
// millis of the last command's start or end. The server rewrites it whole;
// the client reads it to list servers without calling any of them.
constexpr char kActivityFile[] = "activity";

// The server JVM's standard output and error. The daemon launcher opens it
// for the server; the client prints it when the server dies while starting.
constexpr char kJvmOutFile[] = "jvm.out";

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_OUTPUT_BASE_FILES_H_
