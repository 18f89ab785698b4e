// Md5Digest against the RFC 1321 test suite and reference digests: the
// padding paths around one and two blocks, piecewise and unaligned input,
// and a copy finished halfway. A wrong digest would move every output base.
#include "src/main/cpp/util/md5.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace strel_util {
namespace {

// The digest is the lower-case hex text that String() returns. EXPECT_EQ compares it with a
// std::string, so the characters are compared and not the pointers.
struct Md5Case {
  std::string input;
  const char* digest;
};

// Update, Finish, String is the order each test follows: the text is read only after Finish has
// added the padding and length. The raw bytes are dropped here because the text carries the same
// digest.
std::string DigestInOnePiece(const std::string& input) {
  Md5Digest digest;
  digest.Update(input.data(), input.size());
  unsigned char bytes[16];
  digest.Finish(bytes);
  return digest.String();
}

// Built once, on the first call, and shared by the tests. MD5 pads with at least one byte and then
// an 8-byte length, so 55 input bytes fill one 64-byte block exactly (55 + 1 + 8), while 56 need a
// second block.
const std::vector<Md5Case>& Cases() {
  static const std::vector<Md5Case> cases = {
      // RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Around the one-block/two-block padding boundary and block multiples.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(127, 'a'), "020406e1d05cdc2aa287641f7ae2cc39"},
      {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
      {std::string(129, 'a'), "b325dc1c6f5e7a2b7cf465b9feab7948"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  return cases;
}

TEST(Md5DigestTest, OnePieceGivesReferenceDigests) {
  for (const Md5Case& c : Cases()) {
    EXPECT_EQ(c.digest, DigestInOnePiece(c.input))
        << "input of " << c.input.size() << " bytes";
  }
}

TEST(Md5DigestTest, ByteByByteGivesTheSameDigest) {
  for (const Md5Case& c : Cases()) {
    // Leaves out the million-byte input, which would take a million calls here.
    if (c.input.size() > 1000) continue;
    Md5Digest digest;
    for (char byte : c.input) {
      // Each block is gathered one byte at a time, so none arrives whole; an input of 64 bytes
      // completes its block only with the last call.
      digest.Update(&byte, 1);
    }
    unsigned char bytes[16];
    digest.Finish(bytes);
    EXPECT_EQ(c.digest, digest.String())
        << "input of " << c.input.size() << " bytes";
  }
}

// Whole blocks at an odd address take the copying path.
TEST(Md5DigestTest, UnalignedInputGivesTheSameDigest) {
  for (const Md5Case& c : Cases()) {
    // Offsets 1 to 3 cover each misalignment of a 4-byte word, as the vector's storage itself
    // starts aligned.
    for (size_t offset = 1; offset < 4; ++offset) {
      // The 8 spare bytes leave room for the largest offset and keep the storage from being empty
      // when the input is.
      std::vector<char> storage(c.input.size() + 8);
      memcpy(storage.data() + offset, c.input.data(), c.input.size());
      Md5Digest digest;
      digest.Update(storage.data() + offset, c.input.size());
      unsigned char bytes[16];
      digest.Finish(bytes);
      EXPECT_EQ(c.digest, digest.String())
          << "input of " << c.input.size() << " bytes at offset " << offset;
    }
  }
}

// Pieces that leave the buffer partly filled before whole blocks follow.
TEST(Md5DigestTest, UnevenPiecesGiveTheSameDigest) {
  const std::string input(1000, 'a');
  // Sizes on both sides of the 64-byte block. With 63, the second call completes a block with its
  // first byte and leaves 62 buffered; with 65, the first call holds one whole block and leaves 1
  // byte; with 130, two blocks and 2 bytes.
  for (size_t piece : {1u, 3u, 7u, 63u, 65u, 130u}) {
    Md5Digest digest;
    for (size_t done = 0; done < input.size(); done += piece) {
      // Trims the last piece to what is left: pieces of 63 cover 945 bytes in 15 calls, and the
      // last call gets 55.
      const size_t length = std::min(piece, input.size() - done);
      digest.Update(input.data() + done, length);
    }
    unsigned char bytes[16];
    digest.Finish(bytes);
    EXPECT_EQ(DigestInOnePiece(input), digest.String())
        << "pieces of " << piece;
  }
}

TEST(Md5DigestTest, FinishWritesTheDigestBytes) {
  Md5Digest digest;
  digest.Update("abc", 3);
  unsigned char bytes[16];
  digest.Finish(bytes);
  // The same digest as the hex text for "abc" in the table, byte by byte in reading order: 0x90,
  // 0x01, 0x50 for "900150".
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2,
                                      0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d,
                                      0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(expected, bytes, 16));
}

TEST(Md5DigestTest, CopyFinishedHalfwayLeavesTheSourceGoingOn) {
  const std::string first = "message ";
  const std::string second = "digest";
  Md5Digest digest;
  digest.Update(first.data(), first.size());
  // Taken with 8 bytes pending, less than a block, so the copy needs its own buffer contents and
  // length and not only the hash state. The source is then fed further, which must not reach the
  // copy.
  Md5Digest copy(digest);
  digest.Update(second.data(), second.size());
  unsigned char bytes[16];
  copy.Finish(bytes);
  // Overwrites the bytes from the copy; only the texts kept by the two objects are compared.
  digest.Finish(bytes);
  EXPECT_EQ(DigestInOnePiece(first), copy.String());
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", digest.String());
}

TEST(Md5DigestTest, ResetStartsAgain) {
  Md5Digest digest;
  digest.Update("junk", 4);
  unsigned char bytes[16];
  digest.Finish(bytes);
  // Needed after Finish before a new message can start. If anything of "junk" or its length
  // remained, the digest of "abc" would differ.
  digest.Reset();
  digest.Update("abc", 3);
  digest.Finish(bytes);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", digest.String());
}

}  // namespace
}  // namespace strel_util
