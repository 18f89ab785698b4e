// The hand-written reader of RunResponse's wire form (see the header for
// why). The field numbers and types are those of command_server.proto.
#include "src/main/cpp/run_response_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/util/utf8.h"

namespace strel {

namespace {

// Wire types of the protobuf encoding.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Field numbers of RunResponse.
enum Field : uint32_t {
  kCookie = 1,
  kStandardOutput = 2,
  kStandardError = 3,
  kFinished = 4,
  kExitCode = 5,
  kCommandId = 6,
  kTerminationExpected = 7,
};

// The largest length protobuf's parser takes: below 2^31, less the bytes
// it may read past a buffer's end.
constexpr uint64_t kMaxLength = 0x7fffffff - 16;

// As deep as protobuf's parser lets groups nest.
constexpr int kMaxGroupDepth = 100;

// A read position in the pieces of one message; it never moves past the
// end, and every read says whether the bytes it wanted were there.
class Cursor {
 public:
  explicit Cursor(const std::vector<ByteRun>& pieces)
      : pieces_(pieces), left_(TotalSize(pieces)) {
    SkipEmptyPieces();
  }

  bool AtEnd() const { return left_ == 0; }

  // A varint of at most `max_bytes` bytes (ten by default, as protobuf
  // reads one): the bits past the 64th are dropped, one byte more is an
  // error.
  bool ReadVarint(uint64_t* value, int max_bytes = 10) {
    uint64_t result = 0;
    for (int i = 0; i < max_bytes; ++i) {
      uint8_t byte;
      if (!ReadByte(&byte)) return false;
      result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  // A length prefix: at most what is left of the message. As protobuf
  // reads one, it takes at most five bytes, however many of them only say
  // "more follows", and stays below 2^31 less protobuf's slop.
  bool ReadLength(size_t* length) {
    uint64_t value;
    if (!ReadVarint(&value, 5) || value > kMaxLength || value > left_) {
      return false;
    }
    *length = static_cast<size_t>(value);
    return true;
  }

  bool Skip(size_t count) {
    if (count > left_) return false;
    while (count > 0) {
      const size_t step = Take(count);
      count -= step;
    }
    return true;
  }

  // The next `count` bytes as runs of the pieces they lie in.
  bool TakeRuns(size_t count, std::vector<ByteRun>* runs) {
    if (count > left_) return false;
    while (count > 0) {
      const char* at = pieces_[piece_].data + offset_;
      const size_t step = Take(count);
      runs->push_back(ByteRun{at, step});
      count -= step;
    }
    return true;
  }

  bool CopyOut(size_t count, std::string* text) {
    if (count > left_) return false;
    text->clear();
    text->reserve(count);
    while (count > 0) {
      const char* at = pieces_[piece_].data + offset_;
      const size_t step = Take(count);
      text->append(at, step);
      count -= step;
    }
    return true;
  }

 private:
  bool ReadByte(uint8_t* byte) {
    if (left_ == 0) return false;
    *byte = static_cast<uint8_t>(pieces_[piece_].data[offset_]);
    Take(1);
    return true;
  }

  // Moves past up to `wanted` bytes of the current piece (wanted > 0, and
  // no more than is left) and returns how many that was.
  size_t Take(size_t wanted) {
    const size_t here = pieces_[piece_].size - offset_;
    const size_t step = wanted < here ? wanted : here;
    offset_ += step;
    left_ -= step;
    SkipEmptyPieces();
    return step;
  }

  void SkipEmptyPieces() {
    while (left_ > 0 && offset_ == pieces_[piece_].size) {
      ++piece_;
      offset_ = 0;
    }
  }

  const std::vector<ByteRun>& pieces_;
  size_t piece_ = 0;
  size_t offset_ = 0;
  size_t left_;
};

// A tag is a varint of at most five bytes whose bits past the 32nd are
// dropped, as protobuf reads it.
bool ReadTag(Cursor* cursor, uint32_t* number, uint32_t* wire_type) {
  uint64_t tag;
  if (!cursor->ReadVarint(&tag, 5)) return false;
  *number = static_cast<uint32_t>(tag & 0xffffffffu) >> 3;
  *wire_type = static_cast<uint32_t>(tag & 7);
  return *number != 0;
}

bool SkipField(Cursor* cursor, uint32_t number, uint32_t wire_type, int depth);

// Skips the fields of a group up to the end tag of its own number.
bool SkipGroup(Cursor* cursor, uint32_t number, int depth) {
  if (depth >= kMaxGroupDepth) return false;
  while (true) {
    uint32_t inner, wire_type;
    if (!ReadTag(cursor, &inner, &wire_type)) return false;
    if (wire_type == kEndGroup) return inner == number;
    if (!SkipField(cursor, inner, wire_type, depth + 1)) return false;
  }
}

// Skips one field whose tag was just read; an end of group here closes no
// group, so it is an error.
bool SkipField(Cursor* cursor, uint32_t number, uint32_t wire_type, int depth) {
  uint64_t ignored;
  size_t length;
  switch (wire_type) {
    case kVarint:
      return cursor->ReadVarint(&ignored);
    case kFixed64:
      return cursor->Skip(8);
    case kLengthDelimited:
      return cursor->ReadLength(&length) && cursor->Skip(length);
    case kStartGroup:
      return SkipGroup(cursor, number, depth);
    case kFixed32:
      return cursor->Skip(4);
    default:
      return false;
  }
}

bool ReadText(Cursor* cursor, std::string* text) {
  size_t length;
  return cursor->ReadLength(&length) && cursor->CopyOut(length, text) &&
         strel_util::IsValidUtf8(*text);
}

bool ReadBytes(Cursor* cursor, std::vector<ByteRun>* runs) {
  size_t length;
  // A later occurrence replaces the field, as in protobuf.
  runs->clear();
  return cursor->ReadLength(&length) && cursor->TakeRuns(length, runs);
}

bool ReadBool(Cursor* cursor, bool* value) {
  uint64_t raw;
  if (!cursor->ReadVarint(&raw)) return false;
  *value = raw != 0;
  return true;
}

}  // namespace

size_t TotalSize(const std::vector<ByteRun>& runs) {
  size_t total = 0;
  for (const ByteRun& run : runs) total += run.size;
  return total;
}

bool ParseRunResponse(const std::vector<ByteRun>& pieces,
                      RunResponseView* response) {
  *response = RunResponseView();
  Cursor cursor(pieces);
  while (!cursor.AtEnd()) {
    uint32_t number, wire_type;
    if (!ReadTag(&cursor, &number, &wire_type)) return false;
    bool ok;
    uint64_t raw = 0;
    if (wire_type == kLengthDelimited && number == kCookie) {
      ok = ReadText(&cursor, &response->cookie);
    } else if (wire_type == kLengthDelimited && number == kStandardOutput) {
      ok = ReadBytes(&cursor, &response->standard_output);
    } else if (wire_type == kLengthDelimited && number == kStandardError) {
      ok = ReadBytes(&cursor, &response->standard_error);
    } else if (wire_type == kVarint && number == kFinished) {
      ok = ReadBool(&cursor, &response->finished);
    } else if (wire_type == kVarint && number == kExitCode) {
      // An int32 travels as the varint of its 64-bit sign extension; its
      // low 32 bits are the value.
      ok = cursor.ReadVarint(&raw);
      response->exit_code =
          static_cast<int32_t>(static_cast<uint32_t>(raw & 0xffffffffu));
    } else if (wire_type == kLengthDelimited && number == kCommandId) {
      ok = ReadText(&cursor, &response->command_id);
    } else if (wire_type == kVarint && number == kTerminationExpected) {
      ok = ReadBool(&cursor, &response->termination_expected);
    } else {
      ok = SkipField(&cursor, number, wire_type, 0);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace strel
