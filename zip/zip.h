// The zip archive library's public face: a reader that walks an archive
// entry by entry (used by the client on the install archive appended to its
// own executable) and a writer that produces archives into a mapped output
// file (used by the zipper tool that packs that install archive).
//
// The reader maps the input once, finds the end of central directory record
// from the end of the file (so any number of foreign bytes may precede the
// archive), and hands each entry's uncompressed bytes to a caller-supplied
// processor. Every byte of the input is treated as hostile: no structure is
// read unless it lies wholly inside the mapping, and a malformed archive
// yields an error text, never a crash.
//
// The writer reserves an upper bound for the output in advance; the caller
// writes each entry's bytes straight into the mapping, and the writer
// deflates them in place. Writes beyond the reservation are refused.
//
// Only the interfaces live here; their implementations (zip_reader.h,
// zip_writer.h) and the raw record layout (zip_format.h) stay inside the
// library, so that callers depend on the contract and not on buffers.
#ifndef DEVTOOLS_PAKT_ZIP_H_
#define DEVTOOLS_PAKT_ZIP_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace devtools_pakt {

// True when the MS-DOS directory bit (0x10) of an entry's external
// attributes is set.
inline bool zipattr_is_dir(unsigned int attributes) {
  return (attributes & 0x10) != 0;
}

// Callback that receives the entries of an archive. Owned by the caller.
class ZipExtractorProcessor {
 public:
  virtual ~ZipExtractorProcessor() {}
  // Returns whether the entry named `filename` with external `attributes`
  // is wanted. May be called more than once per entry (see
  // ZipExtractor::CalculateOutputLength).
  virtual bool Accept(const char* filename, unsigned int attributes) = 0;
  // Receives a wanted entry's uncompressed contents. `data` is valid only
  // during the call.
  virtual void Process(const char* filename, unsigned int attributes,
                       const unsigned char* data, size_t size) = 0;
};

// Reads a zip archive, possibly appended to other data, entry by entry.
//
// Before an entry's contents reach the processor they are checked against
// the central directory: a deflated entry must inflate to exactly its
// declared size from exactly its declared compressed size (inflation stops
// one byte past the declared size, so a lying entry costs no more memory
// than its claim), and the data's CRC-32 must equal the declared one. A
// mismatch is an error naming the entry; the processor never sees the
// data.
class ZipExtractor {
 public:
  // Maps `filename` and locates its central directory. Returns a new reader
  // owned by the caller, positioned at the first entry; on failure writes
  // the error text and a newline to standard error and returns null with
  // errno describing the failure (EIO when the file is not a readable zip
  // archive). `processor` stays the caller's and must outlive the reader.
  static ZipExtractor* Create(const char* filename,
                              ZipExtractorProcessor* processor);
  // As above, but writes nothing: on failure *error receives the text the
  // other form would print (without its final newline), for a caller that
  // words the failure for its own users.
  static ZipExtractor* Create(const char* filename,
                              ZipExtractorProcessor* processor,
                              std::string* error);

  virtual ~ZipExtractor() {}

  // The current error text, or null when there is none.
  virtual const char* GetError() = 0;

  // Processes the next entry in central-directory order. Returns false at
  // the end of the central directory (GetError() null) or on the first
  // error (GetError() non-null; nothing further is read).
  virtual bool ProcessNext() = 0;

  // Processes every remaining entry. Returns 0 on success, -1 on error
  // (GetError() then describes it).
  virtual int ProcessAll();

  // Rewinds to the first entry. Memory released while reading is mapped in
  // again on demand, so a second pass reads any archive.
  virtual void Reset() = 0;

  // The length of the input file in bytes.
  virtual size_t GetSize() = 0;

  // The file length minus the compressed sizes of all entries plus the
  // uncompressed sizes of those the processor accepts (Accept is asked once
  // more for every entry). Does not move the reading position.
  virtual uint64_t CalculateOutputLength() = 0;

  // Whether the CRC-32 of each entry handed out is checked (the default).
  // Sizes are always checked; only a caller that has verified the archive
  // by other means should turn the CRC-32 off.
  virtual void SetCrcCheck(bool check) = 0;
};

// Writes a zip archive into a mapped output file of a size reserved in
// advance.
class ZipBuilder {
 public:
  virtual ~ZipBuilder() {}

  // The error text, or null when there is none.
  virtual const char* GetError() = 0;

  // Starts a new entry: writes its local header and returns where the
  // caller writes the entry's uncompressed bytes, at most
  // GetRemainingCapacity() of them. Returns null with the error set when
  // the name is longer than 65,535 bytes, the header does not fit in the
  // reservation, or the archive is already finished.
  virtual unsigned char* NewFile(const char* filename,
                                 unsigned int attributes) = 0;

  // Completes the entry started by NewFile, whose `length` bytes the caller
  // has written: optionally computes the CRC-32 and deflates the bytes in
  // place (kept stored when deflating does not make them shorter). Returns
  // 0, or -1 on failure (message on standard error or in GetError()); a
  // failed entry is dropped from the archive, as is an entry that is never
  // finished (the next NewFile or Finish drops it). Entries must stay below
  // 4 GiB; their offsets may lie beyond it (Zip64).
  virtual int FinishFile(size_t length, bool compress, bool compute_crc) = 0;

  // Writes an entry of length 0 with attributes 0. Returns 0, or -1 when it
  // does not fit in the reservation or the archive is finished.
  virtual int WriteEmptyFile(const char* filename) = 0;

  // Writes the central directory and end records (once; later calls return
  // 0 at once), truncates the file to its real size and closes it. Returns
  // 0, or -1 with the error set.
  virtual int Finish() = 0;

  // Bytes written so far.
  virtual size_t GetSize() = 0;

  // Entries written so far.
  virtual int GetNumberFiles() = 0;

  // Bytes still free in the reservation for entry data, after keeping room
  // for the central directory and end records of the entries written so far
  // plus one more entry header. 0 once finished.
  virtual size_t GetRemainingCapacity() = 0;

  // Creates the output `zip_file` with `estimated_size` bytes reserved.
  // Returns a new writer owned by the caller, or null after writing the
  // error text and a newline to standard error. `prefix_length` is the
  // number of bytes that will precede the archive once it is appended to
  // other data (an executable): the offsets of entries and of the central
  // directory count from the start of the archive, as readers of appended
  // archives expect, but the Zip64 locator's counts from the start of the
  // file, as the format defines it.
  static ZipBuilder* Create(const char* zip_file,
                            unsigned long long estimated_size,
                            unsigned long long prefix_length = 0);

  // An upper bound for the archive holding `nb_entries` entries: input file
  // `files[i]` (or an empty entry when null) stored under `zip_paths[i]`
  // (or under the input path when null). Returns 0 after writing "File %s
  // does not seem to exist." to standard error when an input is missing.
  static unsigned long long EstimateSize(const char* const* files,
                                         const char* const* zip_paths,
                                         int nb_entries);
};

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_ZIP_H_
