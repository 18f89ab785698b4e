// The zip format as the reader and the writer of this library share it: the
// byte codecs that fields are read and written with, the record signatures,
// the fixed sizes of the records and the escape values of Zip64. Internal to
// the library (and its tests and benchmark); callers of zip.h never see raw
// records.
#ifndef DEVTOOLS_PAKT_ZIP_FORMAT_H_
#define DEVTOOLS_PAKT_ZIP_FORMAT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace devtools_pakt {

// Unaligned little- and big-endian readers: each reads one value at `p` and
// advances `p` past it. The caller guarantees the bytes are readable.
inline uint16_t get_u2le(const unsigned char*& p) {
  uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  return v;
}

inline uint32_t get_u4le(const unsigned char*& p) {
  uint32_t v =
      static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
      (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  p += 4;
  return v;
}

// Reads the low 32 bits first, then the high 32 bits.
inline uint64_t get_u8le(const unsigned char*& p) {
  uint64_t low = get_u4le(p);
  uint64_t high = get_u4le(p);
  return low | (high << 32);
}

inline uint16_t get_u2be(const unsigned char*& p) {
  uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}

inline uint32_t get_u4be(const unsigned char*& p) {
  uint32_t v = (static_cast<uint32_t>(p[0]) << 24) |
               (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  p += 4;
  return v;
}

// Little-endian writers: each writes one value at `p` and advances `p` past
// it. The caller guarantees the bytes are writable.
inline void put_u2le(unsigned char*& p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p += 2;
}

inline void put_u4le(unsigned char*& p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
  p += 4;
}

// Writes the low 32 bits first, then the high 32 bits.
inline void put_u8le(unsigned char*& p, uint64_t v) {
  put_u4le(p, static_cast<uint32_t>(v));
  put_u4le(p, static_cast<uint32_t>(v >> 32));
}

// Copies `n` bytes from `src` to `p` and advances `p` past them.
inline void put_n(unsigned char*& p, const unsigned char* src, size_t n) {
  memcpy(p, src, n);
  p += n;
}

// Record signatures.
constexpr uint32_t kLocalFileHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralFileHeaderSignature = 0x02014b50;
constexpr uint32_t kDigitalSignatureSignature = 0x05054b50;
constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirSignature = 0x06064b50;
constexpr uint32_t kZip64EndOfCentralDirLocatorSignature = 0x07064b50;

// Fixed sizes of the records, without their variable parts.
constexpr size_t kLocalFileHeaderSize = 30;
constexpr size_t kCentralFileHeaderSize = 46;
constexpr size_t kEndOfCentralDirSize = 22;
constexpr size_t kZip64EndOfCentralDirSize = 56;
constexpr size_t kZip64LocatorSize = 20;

// Compression methods.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// General purpose flags.
constexpr uint16_t kDataDescriptorFlag = 0x0008;
constexpr uint16_t kUtf8NameFlag = 0x0800;

// The header id of the Zip64 extended-information extra field.
constexpr uint16_t kZip64ExtraFieldId = 0x0001;

// Escape values: a 32-bit size or offset, or a 16-bit count, holding these
// stands for a wider value in a Zip64 record or extra field.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint64_t kMaxEntries16 = 0xFFFF;

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_ZIP_FORMAT_H_
