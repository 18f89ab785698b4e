// Fuzz target for the zip reader: arbitrary bytes as an archive, read in
// full by a processor that accepts and touches every entry, then walked
// again for the output length and re-read after a rewind without the CRC-32
// check (so that entries with a wrong checksum still reach the processor).
// Any read outside the mapping shows up under the sanitizers.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "zip/zip.h"

namespace {

class TouchEverything : public devtools_pakt::ZipExtractorProcessor {
 public:
  bool Accept(const char* filename, unsigned int) override {
    for (const char* p = filename; *p != '\0'; ++p) checksum_ += *p;
    return true;
  }
  void Process(const char*, unsigned int, const unsigned char* data,
               size_t size) override {
    for (size_t i = 0; i < size; ++i) checksum_ += data[i];
  }
  unsigned checksum() const { return checksum_; }

 private:
  unsigned checksum_ = 0;
};

// The reader takes a path: give it one to an in-memory file.
int MakeInputFile(const uint8_t* data, size_t size, char* path,
                  size_t path_size) {
  int fd = memfd_create("zip_fuzzer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  snprintf(path, path_size, "/proc/self/fd/%d", fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[64];
  int fd = MakeInputFile(data, size, path, sizeof(path));
  if (fd < 0) return 0;
  TouchEverything processor;
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor(
      devtools_pakt::ZipExtractor::Create(path, &processor));
  if (extractor != nullptr) {
    extractor->ProcessAll();
    extractor->CalculateOutputLength();
    extractor->Reset();
    extractor->SetCrcCheck(false);
    extractor->ProcessAll();
  }
  close(fd);
  return processor.checksum() == 0xdeadbeef ? 0 : 0;
}
