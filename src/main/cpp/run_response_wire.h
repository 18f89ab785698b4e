// A RunResponse read straight from the bytes gRPC received, without
// protobuf's parser. A message arrives as a list of buffers (what each read
// of the socket filled), and protobuf would copy its output fields into
// strings of their own before a byte of them could be written out: a pass
// over every byte a command prints, and a second copy of each message in
// memory. Reading the wire form by hand lets the output fields stay where
// they arrived, as runs of bytes that are written out with one gathering
// write; only the short text fields are copied.
//
// Every byte comes from the network and is untrusted: each length and each
// varint is checked against what is left of the message, and whatever
// protobuf would refuse to parse is refused here (tested against protobuf's
// own parser in run_response_wire_test.cc).
#ifndef QUARN_SRC_MAIN_CPP_RUN_RESPONSE_WIRE_H_
#define QUARN_SRC_MAIN_CPP_RUN_RESPONSE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace strel {

// Bytes inside memory that someone else keeps alive.
struct ByteRun {
  const char* data;
  size_t size;
};

// The fields of one RunResponse. The output fields point into the pieces
// the message was parsed from and are valid only as long as those are.
struct RunResponseView {
  std::string cookie;
  // The bytes of standard_output and standard_error, in order; a field
  // that straddles pieces is several runs. Empty when the field is.
  std::vector<ByteRun> standard_output;
  std::vector<ByteRun> standard_error;
  bool finished = false;
  int32_t exit_code = 0;
  std::string command_id;
  bool termination_expected = false;
};

// Parses the wire form of one RunResponse, held in `pieces` one after the
// other, into `response` (whose earlier content is replaced). As protobuf
// does, a field that occurs more than once takes its last value, and fields
// of other numbers, or of a known number with another wire type, are
// skipped. Returns false, leaving `response` unspecified, when the message
// is malformed: a length or varint that runs past the end or beyond its
// size, field number 0, an unknown wire type, a group that is not closed
// or an end of group that opens none, or a text field (cookie, command_id)
// that is not UTF-8.
bool ParseRunResponse(const std::vector<ByteRun>& pieces,
                      RunResponseView* response);

// The number of bytes in `runs`.
size_t TotalSize(const std::vector<ByteRun>& runs);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_RUN_RESPONSE_WIRE_H_
