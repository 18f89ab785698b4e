// Writing a command's output, as it arrived from the server, to the
// client's standard output or standard error: the pieces of one message
// go out with gathering writes straight from the memory they were
// received into, so the client copies no byte of them itself.
// Implemented in strel_output_posix.cc.
//
// Covered by src/test/cpp/strel_output_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_OUTPUT_H_
#define QUARN_SRC_MAIN_CPP_STREL_OUTPUT_H_

#include <vector>

#include "src/main/cpp/run_response_wire.h"

namespace strel {

// Writes every byte of `runs`, in order, to descriptor 1 (to_stdout) or 2,
// after flushing what the matching stdio stream may hold. A short write
// goes on with the rest, and a write a signal interrupted is made again.
// Returns a strel_util::WriteResult: WRITE_BROKEN_PIPE when the reader is
// gone (EPIPE), WRITE_OTHER_ERROR on any other failure, with errno saying
// why; the bytes before the failure were written exactly once.
int WriteRunsToStdOutErr(const std::vector<ByteRun>& runs, bool to_stdout);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_OUTPUT_H_
