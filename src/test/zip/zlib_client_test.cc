// Tests of the zlib layer: the decompressor's growing buffer and its error
// texts (a truncated or corrupt stream must fail, never hang), and the
// writer's deflate-in-place and CRC-32.
#include "zip/zlib_client.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "src/test/zip/zip_test_util.h"

namespace {

using devtools_pakt::Decompressor;
using devtools_pakt::InflateResult;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Inflates `stream`; returns the output, or "ERROR: " and the error text.
std::string Inflate(Decompressor* decompressor, const std::string& stream,
                    uint32_t* consumed = nullptr) {
  // On success the output is copied into a string before result is freed, so what the tests
  // compare depends on neither the result nor the decompressor's buffer.
  InflateResult* result =
      decompressor->UncompressFile(Bytes(stream), stream.size());
  if (result == nullptr) {
    // A null text becomes "(none)", because building a std::string from a null pointer is
    // undefined.
    const char* error = decompressor->GetError();
    return std::string("ERROR: ") + (error != nullptr ? error : "(none)");
  }
  std::string out(reinterpret_cast<char*>(result->uncompressed_data),
                  result->uncompressed_length);
  // Written on success only; after a failure the caller's value stays as it was.
  if (consumed != nullptr) *consumed = result->compressed_length;
  free(result);
  return out;
}

TEST(DecompressorTest, BufferGrowsByDoublingAndStays) {
  // One decompressor serves every row, so the row order matters: 3 MiB (3145728 bytes) takes four
  // doublings, 262144 to 4194304, and the 10-byte row after it must still find that capacity.
  Decompressor decompressor;
  EXPECT_EQ(262144u, decompressor.OutputCapacity());
  struct Row {
    size_t size;
    size_t capacity_after;
  } rows[] = {
      {1000, 262144}, {262144, 0}, {3 * 1024 * 1024, 4194304}, {10, 4194304}};
  for (const Row& row : rows) {
    std::string data = zip_test::PatternBytes(row.size, 11);
    // The suffix is 14 bytes long. A raw deflate stream marks its own end, so the consumed count
    // must stop before the suffix.
    std::string stream = zip_test::RawDeflate(data) + "trailing bytes";
    uint32_t consumed = 0;
    EXPECT_EQ(data, Inflate(&decompressor, stream, &consumed)) << row.size;
    EXPECT_EQ(stream.size() - 14, consumed) << row.size;
    // A capacity_after of 0 means that no exact capacity is required for that row.
    if (row.capacity_after != 0) {
      EXPECT_EQ(row.capacity_after, decompressor.OutputCapacity()) << row.size;
    } else {
      // Exactly the initial size: one growth step at most.
      EXPECT_LE(decompressor.OutputCapacity(), 524288u);
    }
  }
}

TEST(DecompressorTest, BadStreamsFailWithZlibCode) {
  // The codes are zlib's: -5 is Z_BUF_ERROR, where input runs out before the stream ends, and -3
  // is Z_DATA_ERROR. In the byte 0xff the low three bits are a set final-block flag and block type
  // 3, which deflate reserves.
  std::string stream = zip_test::RawDeflate(zip_test::PatternBytes(50000, 3));
  struct Row {
    const char* label;
    std::string input;
    std::string expected;
  } rows[] = {
      {"truncated", stream.substr(0, stream.size() / 2),
       "ERROR: zlib returned error code -5 during inflate.\n"},
      {"empty", "", "ERROR: zlib returned error code -5 during inflate.\n"},
      {"invalid block type", std::string("\xff\xff\xff\xff", 4),
       "ERROR: zlib returned error code -3 during inflate.\n"},
  };
  Decompressor decompressor;
  for (const Row& row : rows) {
    EXPECT_EQ(row.expected, Inflate(&decompressor, row.input)) << row.label;
  }
  // The decompressor is still usable after a failure.
  EXPECT_EQ(zip_test::PatternBytes(50000, 3), Inflate(&decompressor, stream));
}

// A limit stops inflation there, and the buffer grows no further than the
// limit needs: a stream that claims little and inflates to much costs only
// what it claims.
TEST(DecompressorTest, LimitStopsInflationAndBoundsTheBuffer) {
  const std::string data = zip_test::PatternBytes(3 * 1024 * 1024, 4);
  const std::string stream = zip_test::RawDeflate(data);
  // Reaching the limit is a success with a cut output, not an error. 101 bytes fit the initial
  // 262144, and 300000 need one doubling to 524288. With a limit one past the real size, the
  // stream ends first and yields all 3145728 bytes.
  struct Row {
    size_t limit;
    size_t produced;
    size_t capacity_at_most;
  } rows[] = {
      {101, 101, 262144},
      {300000, 300000, 524288},
      {data.size() + 1, data.size(), 4194304},
  };
  for (const Row& row : rows) {
    // A fresh decompressor per row, since a grown buffer stays grown and would blur which limit
    // caused the capacity.
    Decompressor decompressor;
    InflateResult* result = decompressor.UncompressFileAtMost(
        Bytes(stream), stream.size(), row.limit);
    // ASSERT leaves the test here, before the null result would be dereferenced below.
    ASSERT_NE(nullptr, result) << decompressor.GetError();
    EXPECT_EQ(row.produced, result->uncompressed_length) << row.limit;
    EXPECT_EQ(data.substr(0, row.produced),
              std::string(reinterpret_cast<char*>(result->uncompressed_data),
                          result->uncompressed_length))
        << row.limit;
    EXPECT_LE(decompressor.OutputCapacity(), row.capacity_at_most) << row.limit;
    free(result);
  }
}

TEST(TryDeflateTest, DeflatesInPlaceOnlyWhenShorter) {
  std::string data = zip_test::PatternBytes(10000, 4);
  std::string buffer = data;
  // The returned length tells the two outcomes apart: smaller than the input means the buffer now
  // starts with a deflate stream, equal means the bytes were left as they were.
  size_t length = devtools_pakt::TryDeflate(
      reinterpret_cast<unsigned char*>(&buffer[0]), buffer.size());
  ASSERT_LT(length, data.size());
  Decompressor decompressor;
  // Only the first length bytes form the stream, so the rest of the buffer is cut off before
  // inflating.
  EXPECT_EQ(data, Inflate(&decompressor, buffer.substr(0, length)));

  // Random bytes do not get shorter by deflating, so this covers the refusal; the comparison with
  // the copy shows that the input survives the attempt.
  std::string random = zip_test::RandomBytes(1000, 5);
  std::string copy = random;
  EXPECT_EQ(random.size(),
            devtools_pakt::TryDeflate(
                reinterpret_cast<unsigned char*>(&copy[0]), copy.size()));
  EXPECT_EQ(random, copy);
}

TEST(CrcTest, StandardCheckValue) {
  // The nine ASCII digits are the customary check input for CRC-32.
  std::string data = "123456789";
  EXPECT_EQ(0xCBF43926u,
            devtools_pakt::ComputeCrcChecksum(
                reinterpret_cast<unsigned char*>(&data[0]), data.size()));
  // Empty input gives 0, even with a null pointer.
  EXPECT_EQ(0u, devtools_pakt::ComputeCrcChecksum(nullptr, 0));
}

}  // namespace
