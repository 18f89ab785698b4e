// Server process identity and termination, and the files the server leaves
// in the output base. A server process is identified by its pid together
// with its start time in clock ticks since boot, as the 22nd field of
// /proc/<pid>/stat gives it. A pid read from server.pid.txt is trusted only
// when a process with that pid exists and, if server.starttime is on record,
// started at that time: pids are reused, and signalling a stranger's process
// must never happen. The /proc readers are in
// strel_server_identity_linux.cc, killing in strel_server_identity_posix.cc,
// and the record, the waiting and the trust of server files in
// strel_server_identity.cc.
//
// Covered by src/test/cpp/strel_server_identity_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_SERVER_IDENTITY_H_
#define QUARN_SRC_MAIN_CPP_STREL_SERVER_IDENTITY_H_

#include <sys/types.h>

#include <string>

#include "src/main/cpp/output_base_files.h"

namespace strel {

// The files of the server directory that identify the server process
// (kServerPidFile, kServerStartTimeFile) are named in output_base_files.h.

// Seconds to wait for a process after sending SIGKILL to its group.
constexpr unsigned int kPostKillGracePeriodSeconds = 10;
// (kPostShutdownGracePeriodSeconds, the wait for a server that was asked to
// shut down, belongs to the connection: strel_server.h.)
// Interval between two checks while waiting for a process to end.
constexpr unsigned int kProcessPollIntervalMilliseconds = 100;

// -- Files the server leaves in the output base.
//
// The client talks to whatever server its port and cookie files name, so
// those files, and every other the server leaves for the client, are
// believed only when the invoking user owns them and nobody else can write
// them (strel_util::CheckTrustedPath). Every such read goes through here.

// What TryReadServerFile found.
enum class ServerFileRead {
  kRead,       // *content holds the file
  kAbsent,     // missing or unreadable
  kUntrusted,  // there, but another user's or writable by others
};

// Reads the server's file `path` as strel_util::ReadFile does (at most
// max_size bytes when max_size > 0), for a caller that goes on when the file
// cannot be trusted (the inventory of all servers). On kUntrusted, *why
// names the path with its owner and mode. Never ends the process.
ServerFileRead TryReadServerFile(const std::string& path, std::string* content,
                                 int max_size, std::string* why);

// TryReadServerFile for the client's own output base: returns true when
// read, false when the file cannot be read (in particular when it does not
// exist), and ends the process with strel_util::kLocalEnvironmentalError,
// naming the path with its owner and mode, when the file is there but
// owned by someone else, writable by others, or a link planted by someone
// else.
bool ReadServerFile(const std::string& path, std::string* content,
                    int max_size = 0);

// Ends the process with strel_util::kLocalEnvironmentalError unless the
// directory `path` may be trusted as ReadServerFile trusts a file; `what`
// names it in the message ("Output base directory", "server directory"). A
// missing directory passes when missing_ok is true.
void CheckTrustedDirectoryOrDie(const char* what, const std::string& path,
                                bool missing_ok);

// -- Identity.

// Reads the start time of the process whose pid is the decimal text pid.
// Returns true and sets *start_time when /proc/<pid>/stat could be read;
// false when there is no such process. Ends the process with
// strel_util::kLocalEnvironmentalError when the stat file has 21 fields or
// fewer.
bool GetStartTime(const std::string& pid, std::string* start_time);

// Records the start time of server_pid in <server_dir>/server.starttime
// (mode 0644, no newline). Ends the process with
// strel_util::kLocalEnvironmentalError when the start time cannot be read or
// the file cannot be written.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          pid_t server_pid);

// True when a process with this pid exists, has not ended (a zombie that
// nobody reaped has), and either no start time is on record under
// output_base or the recorded one equals the process's own. A missing,
// ended or foreign process gives false. Ends the process only as
// ReadServerFile and GetStartTime do.
bool VerifyServerProcess(int pid, const std::string& output_base);

// Returns the working directory of process pid (the target of
// /proc/<pid>/cwd, which may end in " (deleted)"), or "" when unknown.
std::string GetProcessCWD(int pid);

// True when process pid's working directory is known and is another
// directory than `dir` (judged by device and inode, so a deleted directory,
// whatever its path now reads as, is never `dir`), or `dir` itself cannot be
// reached. False when they are the same directory or when the process's
// working directory cannot be reached (no such process, no permission).
bool ProcessCwdIsOtherThan(int pid, const std::string& dir);

// -- Waiting and termination.

// Waits while VerifyServerProcess(pid, output_base) holds, polling every
// 100 ms. Gives one warning (LogWait) each after 5, 10 and 30 seconds of
// waiting; after wait_seconds writes "INFO: Waited N seconds for server
// process (pid=P) to terminate." and returns false. Returns true once the
// process is gone (at once, without sleeping, when it already is).
// ms_per_second is the length of one "second" of the schedule in real
// milliseconds; only tests pass a value other than 1000, to run the whole
// schedule quickly. Messages always count in schedule seconds.
bool AwaitServerProcessTermination(int pid, const std::string& output_base,
                                   unsigned int wait_seconds,
                                   unsigned int ms_per_second = 1000);

// Sends SIGKILL to the process group pid (the server leads its own group),
// but only when VerifyServerProcess says the process is ours, and waits for it
// for grace_seconds. Returns true once the process is gone (also when it was
// not ours or not there: nothing is signalled then). Ends the process with
// strel_util::kLocalEnvironmentalError when it is still there after the
// grace period. ms_per_second as for AwaitServerProcessTermination.
bool KillServerProcess(int pid, const std::string& output_base,
                       unsigned int grace_seconds = kPostKillGracePeriodSeconds,
                       unsigned int ms_per_second = 1000);

// Writes the progress warning of a wait to stderr with one write.
void LogWait(unsigned int elapsed_seconds, unsigned int wait_seconds);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_SERVER_IDENTITY_H_
