// The hand-written RunResponse reader against protobuf's own parser, which
// is the reference: for well-formed messages cut into pieces anywhere, for
// every truncation of them, for hand-made malformed inputs and for many
// random corruptions, both must agree on whether the bytes are a message
// and, when they are, on every field.
#include "src/main/cpp/run_response_wire.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/main/protobuf/command_server.pb.h"

namespace strel {
namespace {

using command_server::RunResponse;

std::string Joined(const std::vector<ByteRun>& runs) {
  std::string text;
  for (const ByteRun& run : runs) text.append(run.data, run.size);
  return text;
}

// `wire` cut before each offset in `cuts` (ascending, within the string).
std::vector<ByteRun> CutAt(const std::string& wire,
                           const std::vector<size_t>& cuts) {
  std::vector<ByteRun> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(ByteRun{wire.data() + from, cut - from});
    from = cut;
  }
  pieces.push_back(ByteRun{wire.data() + from, wire.size() - from});
  return pieces;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
    hex += ' ';
  }
  return hex;
}

// What protobuf makes of `wire`, in the reader's terms; false when protobuf
// refuses it.
bool ProtobufParse(const std::string& wire, RunResponse* parsed) {
  // Its complaints about text that is not UTF-8 are expected here.
  google::protobuf::LogSilencer quiet;
  return parsed->ParseFromString(wire);
}

// Expects the reader to agree with protobuf on `wire` held in `pieces`.
void ExpectAgreement(const std::string& wire,
                     const std::vector<ByteRun>& pieces) {
  RunResponse expected;
  const bool protobuf_ok = ProtobufParse(wire, &expected);
  RunResponseView view;
  const bool ok = ParseRunResponse(pieces, &view);
  ASSERT_EQ(ok, protobuf_ok) << "bytes: " << Hex(wire);
  if (!ok) return;
  EXPECT_EQ(view.cookie, expected.cookie());
  EXPECT_EQ(Joined(view.standard_output), expected.standard_output());
  EXPECT_EQ(Joined(view.standard_error), expected.standard_error());
  EXPECT_EQ(view.finished, expected.finished());
  EXPECT_EQ(view.exit_code, expected.exit_code());
  EXPECT_EQ(view.command_id, expected.command_id());
  EXPECT_EQ(view.termination_expected, expected.termination_expected());
  for (const ByteRun& run : view.standard_output) {
    // No run is empty, and each points into the pieces, not a copy.
    EXPECT_GT(run.size, 0u);
    EXPECT_TRUE(run.data >= wire.data() &&
                run.data + run.size <= wire.data() + wire.size());
  }
}

// A tag byte sequence of field `number` with `wire_type`.
std::string Tag(uint32_t number, uint32_t wire_type) {
  std::string out;
  uint64_t value = (static_cast<uint64_t>(number) << 3) | wire_type;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// Wire forms of messages: every field set, the extremes of exit_code, an
// output field larger than a piece, unknown fields of every wire type
// (a group with a field inside among them), and the empty message.
std::vector<std::string> SampleWires() {
  std::vector<RunResponse> samples;
  RunResponse output;
  output.set_cookie("cookie-123");
  output.set_standard_output("standard output bytes\n\x00\xff", 24);
  output.set_standard_error("and some on standard error\n");
  output.set_command_id("0f3a-command");
  samples.push_back(output);
  RunResponse finished;
  finished.set_cookie("c");
  finished.set_finished(true);
  finished.set_exit_code(-2147483647 - 1);
  finished.set_termination_expected(true);
  samples.push_back(finished);
  RunResponse large;
  large.set_cookie("large");
  large.set_standard_output(std::string(70000, 'o'));
  large.set_exit_code(255);
  samples.push_back(large);
  samples.push_back(RunResponse());
  std::vector<std::string> wires;
  for (const RunResponse& sample : samples) {
    wires.push_back(sample.SerializeAsString());
  }
  wires.push_back(output.SerializeAsString() + Tag(9, 0) + "\x96\x01" +
                  Tag(10, 1) + "12345678" + Tag(11, 5) + "1234" + Tag(12, 2) +
                  "\x03" + "abc" + Tag(13, 3) + Tag(1, 0) + "\x01" +
                  Tag(13, 4) + Tag(2, 0) + "\x05");
  return wires;
}

// Every message of the samples, cut at every offset and into single bytes:
// a field, a length or a varint split across pieces reads the same.
TEST(RunResponseWireTest, PiecesMayBreakAnywhere) {
  for (const std::string& wire : SampleWires()) {
    SCOPED_TRACE("a message of " + std::to_string(wire.size()) + " bytes");
    ExpectAgreement(wire, CutAt(wire, {}));
    const size_t step = wire.size() > 2000 ? 997 : 1;
    for (size_t cut = 0; cut <= wire.size(); cut += step) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ExpectAgreement(wire, CutAt(wire, {cut}));
      ExpectAgreement(wire, CutAt(wire, {cut, cut, cut}));
    }
    if (wire.size() < 2000) {
      std::vector<size_t> every;
      for (size_t i = 1; i < wire.size(); ++i) every.push_back(i);
      ExpectAgreement(wire, CutAt(wire, every));
    }
  }
}

// A message cut short at any point is refused exactly when protobuf
// refuses it (a cut between two fields leaves a shorter valid message).
TEST(RunResponseWireTest, TruncationsAreJudgedAsProtobufJudgesThem) {
  for (const std::string& wire : SampleWires()) {
    const size_t step = wire.size() > 2000 ? 331 : 1;
    for (size_t length = 0; length < wire.size(); length += step) {
      SCOPED_TRACE("first " + std::to_string(length) + " bytes");
      const std::string prefix = wire.substr(0, length);
      ExpectAgreement(prefix, CutAt(prefix, {length / 2}));
    }
  }
}

TEST(RunResponseWireTest, LastOccurrenceOfAFieldWins) {
  const std::string wire = Tag(2, 2) + "\x05" + "first" + Tag(5, 0) + "\x07" +
                           Tag(2, 2) + "\x06" + "second" + Tag(5, 0) + "\x03";
  ExpectAgreement(wire, CutAt(wire, {9}));
  RunResponseView view;
  ASSERT_TRUE(ParseRunResponse(CutAt(wire, {9}), &view));
  EXPECT_EQ(Joined(view.standard_output), "second");
  EXPECT_EQ(view.exit_code, 3);
}

// Inputs that must be refused, each checked against protobuf as well.
TEST(RunResponseWireTest, MalformedMessagesAreRefused) {
  struct Row {
    const char* name;
    std::string wire;
  };
  const std::vector<Row> rows = {
      {"length past the end", Tag(2, 2) + "\x10" + "short"},
      {"length of 2^63", Tag(2, 2) + std::string("\x80\x80\x80\x80\x80\x80"
                                                 "\x80\x80\x80\x01",
                                                 10)},
      {"length varint never ends", Tag(2, 2) + std::string(12, '\xff')},
      {"varint of eleven bytes",
       Tag(5, 0) + std::string(10, '\x80') + std::string("\x01", 1)},
      {"varint cut short", Tag(4, 0) + "\x80"},
      {"tag cut short", std::string("\x80", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"tag beyond 32 bits", std::string("\x80\x80\x80\x80\x10\x01", 6)},
      {"wire type 6", Tag(9, 6) + "\x01"},
      {"wire type 7", Tag(9, 7) + "\x01"},
      {"end of group that opens none", Tag(9, 4)},
      {"group never closed", Tag(9, 3) + Tag(1, 0) + "\x01"},
      {"group closed by another number", Tag(9, 3) + Tag(8, 4)},
      {"fixed64 cut short", Tag(9, 1) + "1234"},
      {"fixed32 cut short", Tag(9, 5) + "12"},
      {"cookie not UTF-8", Tag(1, 2) + "\x02\xc3\x28"},
      {"command id not UTF-8", Tag(6, 2) + "\x01\xff"},
      {"good field, then garbage", Tag(1, 2) + "\x01x" + "\xff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResponseView view;
    EXPECT_FALSE(ParseRunResponse(CutAt(row.wire, {}), &view));
    ExpectAgreement(row.wire, CutAt(row.wire, {row.wire.size() / 2}));
  }
}

// Varints written longer than they need be. protobuf reads a length in at
// most five bytes and refuses one of 2^31 or more, however few bits are
// set; a tag likewise in five bytes; other varints in ten. A reader that
// took a nine-byte length of 0 disagreed with it (the fuzzer found it).
TEST(RunResponseWireTest, OverlongVarintsAreJudgedAsProtobufJudgesThem) {
  struct Row {
    const char* name;
    std::string wire;
  };
  const std::vector<Row> rows = {
      {"length of 0 in two bytes", Tag(2, 2) + std::string("\x80\x00", 2)},
      {"length of 0 in five bytes",
       Tag(2, 2) + std::string("\x80\x80\x80\x80\x00", 5)},
      {"length of 0 in six bytes",
       Tag(2, 2) + std::string("\x80\x80\x80\x80\x80\x00", 6)},
      {"length of 0 in nine bytes",
       Tag(2, 2) + std::string(8, '\x80') + std::string("\x00", 1)},
      {"length of 2^31", Tag(2, 2) + std::string("\x80\x80\x80\x80\x08", 5)},
      {"length 1 with a high fifth byte",
       Tag(2, 2) + std::string("\x81\x80\x80\x80\x07", 5) + "x"},
      {"tag with a fifth byte of 0x11",
       std::string("\x88\x80\x80\x80\x11\x01", 6)},
      {"tag in six bytes", std::string("\xa8\x80\x80\x80\x80\x00\x01", 7)},
      {"bool in ten bytes",
       Tag(4, 0) + std::string(9, '\x80') + std::string("\x01", 1)},
      {"exit code in ten bytes, high bits set",
       Tag(5, 0) + std::string("\x85\x80\x80\x80\xf0\xff\xff\xff\xff\x01", 10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectAgreement(row.wire, CutAt(row.wire, {}));
    ExpectAgreement(row.wire, CutAt(row.wire, {row.wire.size() / 2}));
  }
}

// Groups nest as deep as protobuf lets them and no deeper.
TEST(RunResponseWireTest, NestedGroupsAreBounded) {
  for (int depth : {1, 50, 99, 100, 101, 5000}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::string wire;
    for (int i = 0; i < depth; ++i) wire += Tag(9, 3);
    for (int i = 0; i < depth; ++i) wire += Tag(9, 4);
    ExpectAgreement(wire, CutAt(wire, {wire.size() / 3}));
  }
}

// Random corruptions of real messages: flipped, dropped and inserted bytes.
TEST(RunResponseWireTest, RandomCorruptionsAreJudgedAsProtobufJudgesThem) {
  std::mt19937 random(20270104);
  std::vector<std::string> samples;
  for (const std::string& wire : SampleWires()) {
    if (wire.size() < 2000) samples.push_back(wire);
  }
  for (int round = 0; round < 20000; ++round) {
    std::string wire = samples[round % samples.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !wire.empty(); ++e) {
      const size_t at = random() % wire.size();
      switch (random() % 3) {
        case 0:
          wire[at] = static_cast<char>(random());
          break;
        case 1:
          wire.erase(at, 1);
          break;
        default:
          wire.insert(at, 1, static_cast<char>(random()));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t cut = wire.empty() ? 0 : random() % wire.size();
    ExpectAgreement(wire, CutAt(wire, {cut}));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace strel
