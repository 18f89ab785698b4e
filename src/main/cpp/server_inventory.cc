// Finds, lists and stops every server under an output user root. The
// portable part: which files are believed, how a server's state is told from
// them, the table, and the order of the steps of a stop. The kernel's view of
// a process comes from server_inventory_linux.cc, the output-base lock is
// the client's own, and the shutdown itself is the connection's.
#include "src/main/cpp/server_inventory.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_lifecycle.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/utf8.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

namespace strel {

namespace {

// The activity line is two numbers and a newline; a longer file is not one.
constexpr int kMaxActivityBytes = 64;
// A stored argument vector is a few kilobytes; the bound only guards memory.
constexpr int kMaxCmdlineBytes = 1 << 20;
// Enough of an install key to tell installs apart in a table.
constexpr size_t kShownKeyLength = 12;

// What became of one output base a stop looked at.
enum class StopOutcome {
  kDone,        // stopped, cleaned up, skipped, or rightly left
  kLeftLocked,  // left without waiting for the lock another client holds
  kFailed,      // a server that was to be stopped is still there
};

// The files a server leaves after its end that a stop removes; the stored
// argument vector stays, as the client keeps it after any server's end.
const std::vector<const char*> kStaleServerFiles = {
    kServerPidFile,     kServerStartTimeFile, kCommandPortFile,
    kRequestCookieFile, kResponseCookieFile,  kActivityFile};

bool ParseDecimal(const std::string& text, size_t begin, size_t end,
                  int64_t* value) {
  if (begin >= end || end - begin > 18) {
    return false;
  }
  int64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

// Whether the directory may be believed; on false *why says why.
bool TrustedDirectory(const std::string& path, std::string* why) {
  std::string reason;
  if (strel_util::CheckTrustedPath(path, false, &reason, GroupScans())) {
    return true;
  }
  *why = path + " cannot be trusted: " + reason;
  return false;
}

class DirectoryCollector : public strel_util::DirectoryEntryConsumer {
 public:
  explicit DirectoryCollector(std::vector<std::string>* dirs) : dirs_(dirs) {}
  void Consume(const std::string& name, bool is_directory) override {
    if (is_directory && strel_util::Basename(name) != kInstallRootDirectory) {
      dirs_->push_back(name);
    }
  }

 private:
  std::vector<std::string>* dirs_;
};

// Fills entry from the output base's files and the live process, if any.
// False when the output base holds no server's files at all.
bool InspectOutputBase(const std::string& output_base, ServerEntry* entry) {
  entry->output_base = output_base;
  const std::string server_dir =
      strel_util::JoinPath(output_base, kServerDirectory);
  const std::string pid_path = strel_util::JoinPath(server_dir, kServerPidFile);
  if (!strel_util::PathExists(pid_path) &&
      !strel_util::IsDirectory(server_dir)) {
    return false;
  }
  if (!TrustedDirectory(output_base, &entry->why) ||
      !TrustedDirectory(server_dir, &entry->why)) {
    entry->state = ServerState::kUntrusted;
    return true;
  }
  // Every file a later step reads through the client's own reader (which
  // ends the process on a refusal) is judged here first.
  std::string content;
  for (const char* name : {kServerPidFile, kServerStartTimeFile}) {
    if (TryReadServerFile(strel_util::JoinPath(server_dir, name), &content,
                          4096, &entry->why) == ServerFileRead::kUntrusted) {
      entry->state = ServerState::kUntrusted;
      return true;
    }
  }
  if (!strel_util::PathExists(pid_path)) {
    return false;  // a server directory without a server: nothing to show
  }
  entry->pid = GetServerPid(server_dir);

  std::string cmdline;
  const ServerFileRead cmdline_read =
      TryReadServerFile(strel_util::JoinPath(server_dir, kCmdlineFile),
                        &cmdline, kMaxCmdlineBytes, &entry->why);
  std::string activity;
  const ServerFileRead activity_read =
      TryReadServerFile(strel_util::JoinPath(server_dir, kActivityFile),
                        &activity, kMaxActivityBytes, &entry->why);
  if (cmdline_read == ServerFileRead::kUntrusted ||
      activity_read == ServerFileRead::kUntrusted) {
    entry->state = ServerState::kUntrusted;
    return true;
  }
  entry->workspace = ArgumentValue(cmdline, "workspace_directory");
  entry->install = ArgumentValue(cmdline, "install_md5");
  const std::string install_base = ArgumentValue(cmdline, "install_base");
  if (!install_base.empty()) {
    entry->version = ReadInstallVersion(install_base);
  }

  if (entry->pid <= 0 || !VerifyServerProcess(entry->pid, output_base) ||
      !ProcessBelongsToUser(entry->pid)) {
    // A server that ended by shutdown or idle time-out took its address
    // with it; only its pid file stays behind, naming no process.
    const bool ended = entry->pid > 0 && ProcessHasEnded(entry->pid) &&
                       !strel_util::PathExists(
                           strel_util::JoinPath(server_dir, kCommandPortFile));
    if (ended) {
      return false;
    }
    entry->state = ServerState::kStale;
    return true;
  }
  entry->state = ServerState::kRunning;
  entry->activity_known = activity_read == ServerFileRead::kRead &&
                          ParseActivity(activity, &entry->activity);
  entry->rss_known = ReadResidentKib(entry->pid, &entry->rss_kib);
  entry->uptime_known =
      ReadProcessAgeSeconds(entry->pid, &entry->uptime_seconds);
  return true;
}

std::string StateWord(const ServerEntry& entry) {
  switch (entry.state) {
    case ServerState::kUntrusted:
      return "untrusted";
    case ServerState::kStale:
      return "stale";
    case ServerState::kRunning:
      break;
  }
  if (!entry.activity_known) {
    return "unknown";
  }
  return entry.activity.running > 0 ? "busy" : "idle";
}

std::string IdleColumn(const ServerEntry& entry, int64_t now_millis) {
  if (entry.state != ServerState::kRunning || !entry.activity_known) {
    return "-";
  }
  if (entry.activity.running > 0) {
    return "-";
  }
  const int64_t idle_millis = now_millis - entry.activity.epoch_millis;
  return FormatDuration(idle_millis > 0 ? idle_millis / 1000 : 0);
}

std::string PidText(int pid) { return pid > 0 ? std::to_string(pid) : "?"; }

std::string OrUnknown(const std::string& text) {
  return text.empty() ? "?" : text;
}

std::string TableRow(const std::string& pid, const std::string& state,
                     const std::string& uptime, const std::string& idle,
                     const std::string& rss, const std::string& install,
                     const std::string& version, const std::string& workspace,
                     size_t workspace_width, const std::string& output_base) {
  char fixed[256];
  snprintf(fixed, sizeof(fixed), "%-8s %-9s %-7s %-7s %-8s %-12s %-8s ",
           pid.c_str(), state.c_str(), uptime.c_str(), idle.c_str(),
           rss.c_str(), install.c_str(), version.c_str());
  const size_t padding = workspace.size() < workspace_width
                             ? workspace_width - workspace.size()
                             : 0;
  return fixed + workspace + std::string(padding + 2, ' ') + output_base + "\n";
}

bool WriteStdout(const std::string& text) {
  return fputs(text.c_str(), stdout) != EOF && fflush(stdout) == 0;
}

void Say(const std::string& line) {
  if (!WriteStdout(line + "\n")) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Cannot write to standard output");
  }
}

std::string Describe(const ServerEntry& entry) {
  return "server " + PidText(entry.pid) + " of " + OrUnknown(entry.workspace) +
         " (" + entry.output_base + ")";
}

// Removes the files a server that is gone leaves, so that no later reader
// mistakes them for a server's; true when none is left. The caller holds
// the output base's lock. The files are removed in the directory the trust
// walk judged, through its descriptor.
bool RemoveServerFiles(const std::string& output_base) {
  std::string why;
  return RemoveFromTrustedDirectory(
      strel_util::JoinPath(output_base, kServerDirectory), kStaleServerFiles,
      &why);
}

// Sends the server of output_base the "shutdown" command as a user's
// client in that workspace sends it, so that a command it cancels says it
// ended at another client's request, and reads the reply to its end. False
// when the server could not be reached or did not take the request.
bool SendShutdownCommand(const std::string& output_base,
                         const StartupOptions& options) {
  const std::string server_dir =
      strel_util::JoinPath(output_base, kServerDirectory);
  std::string port;
  std::string request_cookie;
  std::string response_cookie;
  std::string why;
  for (auto file : {std::make_pair(kCommandPortFile, &port),
                    std::make_pair(kRequestCookieFile, &request_cookie),
                    std::make_pair(kResponseCookieFile, &response_cookie)}) {
    if (TryReadServerFile(strel_util::JoinPath(server_dir, file.first),
                          file.second, 4096, &why) != ServerFileRead::kRead) {
      return false;
    }
  }
  std::shared_ptr<grpc::Channel> channel = OpenLoopbackChannel(port);
  if (channel == nullptr) {
    return false;
  }
  std::unique_ptr<command_server::CommandServer::Stub> stub =
      command_server::CommandServer::NewStub(channel);
  command_server::RunRequest request;
  request.set_cookie(request_cookie);
  request.set_block_for_lock(options.block_for_lock);
  request.set_client_description("pid=" + GetProcessIdAsString() +
                                 " (stop_servers)");
  request.add_arg("shutdown");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(kPostShutdownGracePeriodSeconds));
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
      stub->Run(&context, request));
  command_server::RunResponse response;
  bool answered = false;
  while (reader->Read(&response)) {
    answered = answered || response.cookie() == response_cookie;
  }
  return reader->Finish().ok() && answered;
}

// Stops the server as "shutdown" in its workspace would, and waits for it
// to end as the client does (killing it after the grace period). True when
// the server is gone afterwards.
bool ShutDown(const ServerEntry& entry, const StartupOptions& options) {
  if (!SendShutdownCommand(entry.output_base, options)) {
    // A verified server that does not take the request is ended as the
    // client ends such a server before starting its own.
    KillServerProcess(entry.pid, entry.output_base);
  } else if (!AwaitServerProcessTermination(entry.pid, entry.output_base,
                                            kPostShutdownGracePeriodSeconds)) {
    KillServerProcess(entry.pid, entry.output_base);
  }
  return !VerifyServerProcess(entry.pid, entry.output_base);
}

// Takes the output base's lock for a stop, waiting for another holder only
// when wait is true, and then as the client's own lock waits, with its
// messages. A lock file that cannot be used never ends the process: the
// stop goes on to the next output base.
LockAttempt LockForStop(const std::string& output_base, bool wait,
                        StrelLock* lock, int* holder) {
  const LockAttempt attempt = TryAcquireLock(output_base, lock, holder);
  if (attempt != LockAttempt::kHeld || !wait) {
    return attempt;
  }
  AcquireLock(output_base, /*batch_mode=*/false, /*block=*/true, lock);
  return LockAttempt::kTaken;
}

std::string LockHolderText(int holder) {
  return holder > 0 ? "client " + std::to_string(holder) + " holds its lock"
                    : std::string("another client holds its lock");
}

// Stops one server or cleans up after it, holding its output base's lock.
// A held lock is waited for only by "all" with blocking on: under "idle" it
// means a command is about to start, so the server is not idle.
StopOutcome StopOne(const ServerEntry& found, bool idle_only,
                    const StartupOptions& options) {
  if (found.state == ServerState::kUntrusted) {
    Say("skipped " + found.output_base + ": " + found.why);
    return StopOutcome::kDone;
  }
  StrelLock lock;
  int holder = 0;
  const LockAttempt locked = LockForStop(
      found.output_base, !idle_only && options.block_for_lock, &lock, &holder);
  if (locked == LockAttempt::kHeld) {
    Say("left " + Describe(found) + ": " + LockHolderText(holder));
    return idle_only ? StopOutcome::kDone : StopOutcome::kLeftLocked;
  }
  if (locked == LockAttempt::kUnusable) {
    Say("left " + Describe(found) + ": its lock file cannot be used");
    return found.state != ServerState::kRunning || idle_only
               ? StopOutcome::kDone
               : StopOutcome::kFailed;
  }
  // What was seen before the lock may have changed: look again.
  ServerEntry entry;
  bool ok = true;
  if (InspectOutputBase(found.output_base, &entry)) {  // else gone meanwhile
    switch (ChooseStop(entry.state != ServerState::kUntrusted,
                       entry.state == ServerState::kRunning,
                       entry.activity_known ? entry.activity.running : -1,
                       idle_only)) {
      case StopChoice::kSkipUntrusted:
        Say("skipped " + entry.output_base + ": " + entry.why);
        break;
      case StopChoice::kRemoveFiles:
        Say(std::string(RemoveServerFiles(entry.output_base)
                            ? "removed the files of stale "
                            : "could not remove every file of stale ") +
            Describe(entry));
        break;
      case StopChoice::kLeaveUnknown:
        Say("left " + Describe(entry) + ": its activity is not known");
        break;
      case StopChoice::kLeaveBusy:
        Say("left " + Describe(entry) + ": a command is running");
        break;
      case StopChoice::kShutDown: {
        const bool busy = entry.activity_known && entry.activity.running > 0;
        ok = ShutDown(entry, options);
        if (ok) {
          RemoveServerFiles(entry.output_base);
        }
        Say(std::string(ok ? "stopped " : "could not stop ") + Describe(entry) +
            (ok && busy ? ", cancelling its command" : ""));
        break;
      }
    }
  }
  ReleaseLock(&lock);
  return ok ? StopOutcome::kDone : StopOutcome::kFailed;
}

// Ends the process unless the output user root may be believed, as every
// other command judges it: the root the user's alone, and every directory
// on the way to it the user's or root's and writable by nobody else. What
// it holds would otherwise lead the inventory to files another user put
// there. False when the root does not exist.
bool CheckRoot(const std::string& root) {
  std::string why;
  if (strel_util::CheckTrustedAncestry(root, &why, GroupScans()) &&
      strel_util::CheckTrustedPath(root, false, &why, GroupScans())) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: output user root '%s' cannot be trusted: %s.",
                  root.c_str(), why.c_str());
  return false;
}

}  // namespace

bool ParseActivity(const std::string& content, Activity* activity) {
  const size_t space = content.find(' ');
  if (space == std::string::npos || content.empty() || content.back() != '\n') {
    return false;
  }
  int64_t running = 0;
  int64_t millis = 0;
  if (!ParseDecimal(content, 0, space, &running) ||
      !ParseDecimal(content, space + 1, content.size() - 1, &millis) ||
      running > 1000000) {
    return false;
  }
  activity->running = static_cast<int>(running);
  activity->epoch_millis = millis;
  return true;
}

std::string FormatDuration(uint64_t seconds) {
  char text[48];
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  const uint64_t days = hours / 24;
  if (days > 0) {
    snprintf(text, sizeof(text), "%" PRIu64 "d%02" PRIu64 "h", days,
             hours % 24);
  } else if (hours > 0) {
    snprintf(text, sizeof(text), "%" PRIu64 "h%02" PRIu64 "m", hours,
             minutes % 60);
  } else if (minutes > 0) {
    snprintf(text, sizeof(text), "%" PRIu64 "m%02" PRIu64 "s", minutes,
             seconds % 60);
  } else {
    snprintf(text, sizeof(text), "%" PRIu64 "s", seconds);
  }
  return text;
}

std::string FormatMemory(uint64_t kib) {
  char text[48];
  if (kib < 1024) {
    snprintf(text, sizeof(text), "%" PRIu64 "K", kib);
  } else if (kib < 1024 * 1024) {
    snprintf(text, sizeof(text), "%.1fM", kib / 1024.0);
  } else {
    snprintf(text, sizeof(text), "%.2fG", kib / (1024.0 * 1024.0));
  }
  return text;
}

std::string ArgumentValue(const std::string& cmdline, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  size_t begin = 0;
  while (begin < cmdline.size()) {
    size_t end = cmdline.find('\0', begin);
    if (end == std::string::npos) {
      end = cmdline.size();
    }
    if (cmdline.compare(begin, prefix.size(), prefix) == 0 &&
        end - begin >= prefix.size()) {
      return cmdline.substr(begin + prefix.size(), end - begin - prefix.size());
    }
    begin = end + 1;
  }
  return "";
}

std::vector<ServerEntry> FindServers(const std::string& output_user_root) {
  std::vector<std::string> dirs;
  DirectoryCollector collector(&dirs);
  strel_util::ForEachDirectoryEntry(output_user_root, &collector);
  std::sort(dirs.begin(), dirs.end());
  std::vector<ServerEntry> entries;
  for (const std::string& dir : dirs) {
    ServerEntry entry;
    if (InspectOutputBase(dir, &entry)) {
      entries.push_back(entry);
    }
  }
  return entries;
}

namespace {

// What the listing's last line and the JSON totals count: the servers
// running, the records that are stale or untrusted, and the resident
// memory of the running ones.
struct ServerTotals {
  int running = 0;
  int stale = 0;
  int untrusted = 0;
  uint64_t rss_kib = 0;
};

ServerTotals CountServers(const std::vector<ServerEntry>& entries) {
  ServerTotals totals;
  for (const ServerEntry& entry : entries) {
    const bool live = entry.state == ServerState::kRunning;
    totals.running += live ? 1 : 0;
    totals.stale += entry.state == ServerState::kStale ? 1 : 0;
    totals.untrusted += entry.state == ServerState::kUntrusted ? 1 : 0;
    totals.rss_kib += live && entry.rss_known ? entry.rss_kib : 0;
  }
  return totals;
}

}  // namespace

std::string FormatServerTable(const std::vector<ServerEntry>& entries,
                              int64_t now_millis) {
  size_t width = std::string("WORKSPACE").size();
  for (const ServerEntry& entry : entries) {
    width = std::max(width, OrUnknown(entry.workspace).size());
  }
  std::string table =
      TableRow("PID", "STATE", "UPTIME", "IDLE", "MEMORY", "INSTALL", "VERSION",
               "WORKSPACE", width, "OUTPUT BASE");
  const ServerTotals totals = CountServers(entries);
  for (const ServerEntry& entry : entries) {
    const bool live = entry.state == ServerState::kRunning;
    table += TableRow(
        PidText(entry.pid), StateWord(entry),
        live && entry.uptime_known ? FormatDuration(entry.uptime_seconds) : "-",
        IdleColumn(entry, now_millis),
        live && entry.rss_known ? FormatMemory(entry.rss_kib) : "-",
        OrUnknown(entry.install.substr(0, kShownKeyLength)),
        OrUnknown(entry.version), OrUnknown(entry.workspace), width,
        entry.output_base);
  }
  table += std::to_string(totals.running) +
           (totals.running == 1 ? " server running, " : " servers running, ") +
           FormatMemory(totals.rss_kib) + " resident in total";
  if (totals.stale > 0) {
    table += "; " + std::to_string(totals.stale) + " stale";
  }
  if (totals.untrusted > 0) {
    table += "; " + std::to_string(totals.untrusted) + " untrusted, skipped";
  }
  return table + "\n";
}

std::string FormatInstallTable(const std::vector<InstallBaseEntry>& installs) {
  std::string table;
  char line[256];
  snprintf(line, sizeof(line), "%-12s %-8s %-8s %-6s %s\n", "INSTALL",
           "VERSION", "SIZE", "LINKS", "INSTALL BASE");
  table += line;
  uint64_t total_bytes = 0;
  for (const InstallBaseEntry& install : installs) {
    total_bytes += install.size_known ? install.size_bytes : 0;
    snprintf(line, sizeof(line), "%-12s %-8s %-8s %-6d ",
             install.key.substr(0, kShownKeyLength).c_str(),
             OrUnknown(install.version).c_str(),
             install.size_known
                 ? FormatMemory(install.size_bytes / 1024).c_str()
                 : "?",
             install.links);
    table += line + install.path + "\n";
  }
  table += std::to_string(installs.size()) +
           (installs.size() == 1 ? " install base, " : " install bases, ") +
           FormatMemory(total_bytes / 1024) + " on disk\n";
  return table;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  size_t at = 0;
  while (at < text.size()) {
    size_t bad = strel_util::FindInvalidUtf8(text.substr(at));
    const size_t good_end = bad == std::string::npos ? text.size() : at + bad;
    for (; at < good_end; ++at) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    if (at < text.size()) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\udc%02x",
               static_cast<unsigned char>(text[at]));
      out += escaped;
      ++at;
    }
  }
  return out + "\"";
}

namespace {

std::string JsonNumberOrNull(bool known, uint64_t value) {
  return known ? std::to_string(value) : "null";
}

std::string JsonStringOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

std::string ServerJson(const ServerEntry& entry, int64_t now_millis) {
  const bool live = entry.state == ServerState::kRunning;
  const bool idle = live && entry.activity_known && entry.activity.running == 0;
  const int64_t idle_millis =
      idle ? std::max<int64_t>(0, now_millis - entry.activity.epoch_millis) : 0;
  return std::string("    {") +
         "\"pid\": " + (entry.pid > 0 ? std::to_string(entry.pid) : "null") +
         ", \"state\": " + JsonString(StateWord(entry)) +
         ", \"uptime_secs\": " +
         JsonNumberOrNull(live && entry.uptime_known, entry.uptime_seconds) +
         ", \"idle_secs\": " + JsonNumberOrNull(idle, idle_millis / 1000) +
         ", \"rss_bytes\": " +
         JsonNumberOrNull(live && entry.rss_known, entry.rss_kib * 1024) +
         ", \"install_key\": " + JsonStringOrNull(entry.install) +
         ", \"version\": " + JsonStringOrNull(entry.version) +
         ", \"workspace\": " + JsonStringOrNull(entry.workspace) +
         ", \"output_base\": " + JsonString(entry.output_base) + "}";
}

std::string InstallJson(const InstallBaseEntry& install) {
  return std::string("    {") + "\"install_key\": " + JsonString(install.key) +
         ", \"version\": " + JsonStringOrNull(install.version) +
         ", \"size_bytes\": " +
         JsonNumberOrNull(install.size_known, install.size_bytes) +
         ", \"links\": " + std::to_string(install.links) +
         ", \"path\": " + JsonString(install.path) + "}";
}

// `items` as the lines of a JSON list, one item a line.
std::string JsonList(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + "  ]";
}

}  // namespace

std::string FormatServerJson(const std::vector<ServerEntry>& entries,
                             const std::vector<InstallBaseEntry>& installs,
                             int64_t now_millis) {
  std::vector<std::string> servers;
  const ServerTotals totals = CountServers(entries);
  for (const ServerEntry& entry : entries) {
    servers.push_back(ServerJson(entry, now_millis));
  }
  std::vector<std::string> install_items;
  for (const InstallBaseEntry& install : installs) {
    install_items.push_back(InstallJson(install));
  }
  return "{\n  \"servers\": " + JsonList(servers) +
         ",\n  \"totals\": {\"running\": " + std::to_string(totals.running) +
         ", \"stale\": " + std::to_string(totals.stale) +
         ", \"untrusted\": " + std::to_string(totals.untrusted) +
         ", \"rss_bytes\": " + std::to_string(totals.rss_kib * 1024) +
         "},\n  \"install_bases\": " + JsonList(install_items) + "\n}\n";
}

int ListServers(const StartupOptions& options) {
  const std::string& root = options.output_user_root;
  std::vector<ServerEntry> entries;
  std::vector<InstallBaseEntry> installs;
  if (CheckRoot(root)) {
    entries = FindServers(root);
    installs = FindInstallBases(root, /*measure=*/true);
  }
  for (const ServerEntry& entry : entries) {
    if (entry.state == ServerState::kUntrusted) {
      fprintf(stderr, "WARNING: skipped %s: %s\n", entry.output_base.c_str(),
              entry.why.c_str());
    }
  }
  const int64_t now_millis = GetEpochMillis();
  const std::string listing =
      options.list_servers_json
          ? FormatServerJson(entries, installs, now_millis)
          : FormatServerTable(entries, now_millis) + "\n" +
                FormatInstallTable(installs);
  if (!WriteStdout(listing)) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Cannot write the server list to standard output");
  }
  return strel_util::kSuccess;
}

int StopServers(const StartupOptions& options, const std::string& mode) {
  const bool idle_only = mode != "all";
  const std::string root = options.output_user_root;
  if (!CheckRoot(root)) {
    Say("no servers under " + root);
    return strel_util::kSuccess;
  }
  bool any_failed = false;
  bool any_left_locked = false;
  for (const ServerEntry& entry : FindServers(root)) {
    const StopOutcome outcome = StopOne(entry, idle_only, options);
    any_failed = any_failed || outcome == StopOutcome::kFailed;
    any_left_locked = any_left_locked || outcome == StopOutcome::kLeftLocked;
  }
  if (any_failed) {
    return strel_util::kLocalEnvironmentalError;
  }
  return any_left_locked ? strel_util::kBadArgv : strel_util::kSuccess;
}

}  // namespace strel
