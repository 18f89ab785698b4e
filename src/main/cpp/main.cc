// The process entry point of the Quarn client: builds the workspace layout,
// the startup options and the option processor, and runs the driver. The
// option processor is never freed: the process ends by exit or execv.
//
// Before anything else it tunes two libraries for a process that lives a few
// milliseconds: one malloc arena for all threads (each of gRPC's threads would
// otherwise reserve an arena of its own on its first allocation), and no
// lock-order graph in Abseil's mutexes (Debian's build records every
// acquisition of every mutex, gRPC's included, to detect deadlocks).
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <memory>
#include <utility>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"

namespace {

void TuneLibrariesForAShortProcess() {
  mallopt(M_ARENA_MAX, 1);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace

int main(int argc, const char** argv) {
  TuneLibrariesForAShortProcess();
  auto workspace_layout = std::make_unique<strel::WorkspaceLayout>();
  auto startup_options =
      std::make_unique<strel::StartupOptions>(workspace_layout.get());
  auto* option_processor = new strel::OptionProcessor(
      workspace_layout.get(), std::move(startup_options));
  return strel::Main(argc, argv, workspace_layout.get(), option_processor,
                     std::unique_ptr<strel_util::LogHandler>());
}
