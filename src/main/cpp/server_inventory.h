// Every server of the user at a glance: a user who moves between several
// workspaces in a day collects one server per workspace, each living for
// hours after its last command. The inventory finds them under the output
// user root from the files they leave in their output bases, without
// starting, extracting or asking for Java, lists them with what they cost,
// and stops them (all, or only those that run no command) through the same
// shutdown a client sends in its own workspace.
//
// Nothing is believed that the trust rules would refuse elsewhere: an output
// base, server directory or server file that is not the user's alone is
// reported and skipped, and a pid is only signalled when the server's own
// identity record (start time) matches the live process.
#ifndef QUARN_SRC_MAIN_CPP_SERVER_INVENTORY_H_
#define QUARN_SRC_MAIN_CPP_SERVER_INVENTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/strel_install.h"

namespace strel {

class StartupOptions;

// ---- Pure helpers -----------------------------------------------------

// The server's activity file: "<commands running now> <epoch millis>\n",
// the millis being when the last command started or ended.
struct Activity {
  int running = 0;
  int64_t epoch_millis = 0;
};

// Parses the activity file's content strictly: two non-negative decimal
// numbers separated by one space, then one newline and nothing else. False
// for anything else (an empty or half-written file, a stray sign, spaces).
bool ParseActivity(const std::string& content, Activity* activity);

// A duration for a person: "45s", "12m03s", "5h07m", "3d04h".
std::string FormatDuration(uint64_t seconds);

// A resident size given in KiB for a person: "512K", "87.5M", "1.20G".
std::string FormatMemory(uint64_t kib);

// The value of "--<name>=" in a NUL-separated argument vector, "" when
// absent or when the vector is not well formed.
std::string ArgumentValue(const std::string& cmdline, const std::string& name);

// ---- What the inventory finds -------------------------------------------

enum class ServerState {
  kRunning,  // the pid file names the live server of this output base
  // The record of a server that is gone without removing the address it
  // published (it was killed, or crashed), or whose pid now names another
  // process. A server that ended by shutdown or by its idle time-out
  // removes its address and leaves only its pid file: it has ended, and is
  // no server to list.
  kStale,
  kUntrusted,  // the output base or a server file is not the user's alone
};

struct ServerEntry {
  std::string output_base;
  std::string workspace;  // from the stored argument vector; "" unknown
  std::string install;    // install key from the stored arguments
  std::string version;    // of the client that made that install; "" unknown
  int pid = -1;           // as the pid file says; -1 when unreadable
  ServerState state = ServerState::kStale;
  std::string why;  // for kUntrusted: what was refused
  uint64_t uptime_seconds = 0;
  bool uptime_known = false;
  bool activity_known = false;
  Activity activity;
  uint64_t rss_kib = 0;
  bool rss_known = false;
};

// Looks at every directory directly under output_user_root (the install
// bases' directory excepted) that has a server directory or a server pid
// file, in name order, leaving out servers that have ended. Reads only;
// signals nothing. A root that cannot be read gives an empty list.
std::vector<ServerEntry> FindServers(const std::string& output_user_root);

// One table line per entry after a header line, then a summary line with
// the count of running servers and their total memory. now_millis is the
// wall clock, to tell how long a server has been idle.
std::string FormatServerTable(const std::vector<ServerEntry>& entries,
                              int64_t now_millis);

// The install bases' table: a header line, one line per install base (key,
// version, size on disk, how many output bases link to it, path), then a
// summary line with their count and total size.
std::string FormatInstallTable(const std::vector<InstallBaseEntry>& installs);

// `text` as a JSON string, quotes included. Well-formed UTF-8 is kept as it
// is; quote, backslash and control characters are escaped; a byte that
// belongs to no well-formed UTF-8 sequence (paths are bytes, not text)
// becomes the escaped lone surrogate U+DC00 plus the byte, the form in which
// Python's file-system decoding and other readers carry undecodable bytes,
// so that the path reads back byte for byte.
std::string JsonString(const std::string& text);

// One JSON document for scripts: "servers", a list of objects with the keys
// pid, state, uptime_secs, idle_secs, rss_bytes, install_key, version,
// workspace and output_base (null where unknown); "totals", with running,
// stale, untrusted and rss_bytes; and "install_bases", a list of objects
// with install_key, version, size_bytes, links and path.
std::string FormatServerJson(const std::vector<ServerEntry>& entries,
                             const std::vector<InstallBaseEntry>& installs,
                             int64_t now_millis);

// ---- The two actions ----------------------------------------------------

// Prints the servers and the install bases under options.output_user_root
// on standard output, as tables or (options.list_servers_json) as one JSON
// document. Ends the process with kLocalEnvironmentalError when the root or
// the way to it cannot be trusted. Returns the exit code to end with.
int ListServers(const StartupOptions& options);

// Stops the servers under options.output_user_root: those that run no
// command when mode is "idle", every one when it is "all". Removes the
// files of stale servers. Prints a line per server. Each output base is
// worked on under its lock. "idle" never waits for it: a lock another client
// holds means a command is about to start there, so that server is left.
// "all" waits for it as the client's own shutdown does, with the same
// messages on stderr, unless options.block_for_lock is false; then the
// server is left with its line, as that shutdown would end at once.
// Returns the exit code to end with: kSuccess; kLocalEnvironmentalError
// when a server could not be stopped; otherwise kBadArgv when "all" left a
// server because it was not to wait for its lock, the code the client's
// shutdown ends with then.
int StopServers(const StartupOptions& options, const std::string& mode);

// ---- Platform services (server_inventory_linux.cc) ------------------------

// Resident memory of process pid in KiB (VmRSS); false when unknown.
bool ReadResidentKib(int pid, uint64_t* kib);

// Seconds since process pid started; false when unknown.
bool ReadProcessAgeSeconds(int pid, uint64_t* seconds);

// Whether process pid exists and belongs to the effective user.
bool ProcessBelongsToUser(int pid);

// Whether process pid has ended: no such process, or one that is only
// waiting to be reaped (a zombie, whose parent may be slow to reap it).
bool ProcessHasEnded(int pid);

// Removes the files `names` from the directory `dir` through a descriptor
// of it that the trust walk judged, with the whole way to it, as the
// user's own: a directory swapped in on the way after the judgement is
// never written. True when none of them is left; false with *why when the
// directory is not trusted or a file could not be removed.
bool RemoveFromTrustedDirectory(const std::string& dir,
                                const std::vector<const char*>& names,
                                std::string* why);

// Milliseconds since the epoch by the wall clock.
int64_t GetEpochMillis();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_SERVER_INVENTORY_H_
