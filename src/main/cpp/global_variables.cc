// The process-wide state record and its one pointer. The record starts with
// every field at its "nothing known yet" value; the driver fills it as its
// steps run.
#include "src/main/cpp/global_variables.h"

namespace strel {

GlobalVariables* globals = nullptr;

GlobalVariables::GlobalVariables(OptionProcessor* option_processor)
    : option_processor(option_processor),
      server_pid(-1),
      options(nullptr),
      startup_time(0),
      extract_data_time(0),
      command_wait_time(0),
      restart_reason(NO_RESTART),
      output_base_fd(-1) {}

// The server jar is the first entry of the install archive; its name is
// relative to the embedded-binaries root of the install base.
std::string GlobalVariables::ServerJarPath() const {
  return extracted_binaries.empty() ? std::string() : extracted_binaries[0];
}

strel_util::GroupScanMemo* GroupScans() {
  return globals == nullptr ? nullptr : &globals->group_scans;
}

}  // namespace strel
