// Feeds arbitrary bytes to the hand-written RunResponse reader, cut into
// pieces where the input says, and checks it against protobuf's parser:
// both must accept or refuse the same bytes and, when they accept, read
// the same fields. The first byte gives the number of cuts, the next ones
// their places (modulo the message's length); the rest is the message.
#include <google/protobuf/stubs/logging.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/main/cpp/run_response_wire.h"
#include "src/main/protobuf/command_server.pb.h"

namespace {

std::string Joined(const std::vector<strel::ByteRun>& runs) {
  std::string text;
  for (const strel::ByteRun& run : runs) text.append(run.data, run.size);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut_count = std::min<size_t>(data[0] % 8, size - 1);
  const std::string wire(reinterpret_cast<const char*>(data) + 1 + cut_count,
                         size - 1 - cut_count);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cut_count; ++i) {
    cuts.push_back(wire.empty() ? 0 : data[1 + i] % (wire.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<strel::ByteRun> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(strel::ByteRun{wire.data() + from, cut - from});
    from = cut;
  }
  pieces.push_back(strel::ByteRun{wire.data() + from, wire.size() - from});

  command_server::RunResponse expected;
  bool protobuf_ok;
  {
    google::protobuf::LogSilencer quiet;
    protobuf_ok = expected.ParseFromString(wire);
  }
  strel::RunResponseView view;
  const bool ok = strel::ParseRunResponse(pieces, &view);
  if (ok != protobuf_ok) abort();
  if (ok && (view.cookie != expected.cookie() ||
             Joined(view.standard_output) != expected.standard_output() ||
             Joined(view.standard_error) != expected.standard_error() ||
             view.finished != expected.finished() ||
             view.exit_code != expected.exit_code() ||
             view.command_id != expected.command_id() ||
             view.termination_expected != expected.termination_expected())) {
    abort();
  }
  return 0;
}
