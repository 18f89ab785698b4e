// zipper: the packer tool of the zip library. The build uses it to make the
// client's install archive (whose first entry must be the server jar) and to
// append that archive to the bare client executable; it also lists and
// extracts archives.
//
//   zipper c [-0] [--prefix=FILE] [--fill=N[:SIZE]] OUT ENTRY...
//       Creates OUT. Each ENTRY is NAME=PATH (the file PATH stored as NAME),
//       PATH (stored under PATH itself) or NAME/ (a directory entry).
//       Entries are written in the order given. -0 stores instead of
//       deflating. --prefix=FILE makes OUT a copy of FILE (mode included)
//       followed by the archive. --fill=N[:SIZE] adds N filler entries of
//       SIZE bytes (default 64) named "filler/<number>", for benchmarks.
//       Names that are absolute or contain a ".." component, an output
//       that is also one of the inputs, and inputs of 4 GiB or more are
//       refused before anything is written. When an entry fails, OUT is
//       removed: a half-written archive never looks complete.
//   zipper l [-t] ARCHIVE
//       Prints the name of every entry, one per line, in archive order.
//       With -t also reads every entry and checks its size and CRC-32.
//   zipper x ARCHIVE [DIR]
//       Extracts every entry below DIR (default "."), each checked against
//       its size and CRC-32 before it is written. Names that are absolute
//       or contain a ".." component are refused.
//
// Exit codes: 0 success, 1 failure, 2 bad command line.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zip/platform_utils.h"
#include "zip/zip.h"
#include "zip/zip_format.h"

namespace {

using devtools_pakt::ZipBuilder;
using devtools_pakt::ZipExtractor;
using devtools_pakt::ZipExtractorProcessor;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr unsigned int kDirectoryAttribute = 0x10;

int Usage() {
  fprintf(stderr,
          "usage: zipper c [-0] [--prefix=FILE] [--fill=N[:SIZE]] OUT "
          "NAME=PATH|PATH|NAME/ ...\n"
          "       zipper l [-t] ARCHIVE\n"
          "       zipper x ARCHIVE [DIR]\n");
  return kExitUsage;
}

struct EntrySpec {
  std::string name;
  std::string path;  // Empty for a directory entry.
  bool is_directory;
};

struct CreateOptions {
  bool compress = true;
  std::string prefix;
  unsigned long fill_count = 0;
  unsigned long fill_size = 64;
  std::string output;
  std::vector<EntrySpec> entries;
};

bool ParseUnsigned(const std::string& text, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long parsed = strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *value = parsed;
  return true;
}

bool ParseFill(const std::string& text, CreateOptions* options) {
  std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) {
    return ParseUnsigned(text, &options->fill_count);
  }
  return ParseUnsigned(text.substr(0, colon), &options->fill_count) &&
         ParseUnsigned(text.substr(colon + 1), &options->fill_size) &&
         options->fill_size <= (1ul << 30);
}

EntrySpec ParseEntry(const std::string& arg) {
  std::string::size_type eq = arg.find('=');
  if (eq != std::string::npos)
    return {arg.substr(0, eq), arg.substr(eq + 1), false};
  if (!arg.empty() && arg.back() == '/') return {arg, "", true};
  return {arg, arg, false};
}

bool ParseCreateArgs(int argc, char** argv, CreateOptions* options) {
  int i = 2;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    std::string arg = argv[i];
    if (arg == "-0") {
      options->compress = false;
    } else if (arg.compare(0, 9, "--prefix=") == 0 && arg.size() > 9) {
      options->prefix = arg.substr(9);
    } else if (arg.compare(0, 7, "--fill=") == 0) {
      if (!ParseFill(arg.substr(7), options)) return false;
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      return false;
    }
  }
  if (i >= argc) return false;
  options->output = argv[i++];
  for (; i < argc; ++i) {
    EntrySpec entry = ParseEntry(argv[i]);
    if (entry.name.empty() || (!entry.is_directory && entry.path.empty())) {
      return false;
    }
    options->entries.push_back(entry);
  }
  return true;
}

std::string FillerName(unsigned long index) {
  char name[32];
  snprintf(name, sizeof(name), "filler/%07lu", index);
  return name;
}

// Deterministic, mildly compressible filler contents.
void FillBytes(unsigned char* data, size_t size, unsigned long index) {
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<unsigned char>('a' + (i * 7 + index) % 23);
  }
}

// True when `name` stays below the directory it is extracted into:
// relative, without ".." components.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::string::size_type start = 0;
  while (start <= name.size()) {
    std::string::size_type slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// Entries must stay below 4 GiB: sizes are written without Zip64 fields.
constexpr unsigned long long kMaxEntryBytes = 0xFFFFFFFEull;

// True when `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Refuses, with a message, what would make a bad archive or destroy an
// input: unsafe names, an output that is an input, oversized inputs.
bool CheckCreateOptions(const CreateOptions& options) {
  std::vector<std::string> inputs;
  if (!options.prefix.empty()) inputs.push_back(options.prefix);
  for (const EntrySpec& entry : options.entries) {
    if (!IsSafeEntryName(entry.name)) {
      fprintf(stderr,
              "zipper: refusing unsafe entry name %s: names must be relative "
              "and without \"..\" components (use NAME=PATH)\n",
              entry.name.c_str());
      return false;
    }
    if (entry.is_directory) continue;
    inputs.push_back(entry.path);
    struct stat st;
    if (stat(entry.path.c_str(), &st) == 0 &&
        static_cast<unsigned long long>(st.st_size) > kMaxEntryBytes) {
      fprintf(stderr,
              "zipper: %s has %llu bytes, too large for an entry (entries "
              "must stay below 4 GiB)\n",
              entry.path.c_str(), static_cast<unsigned long long>(st.st_size));
      return false;
    }
  }
  for (const std::string& input : inputs) {
    if (SameFile(input, options.output)) {
      fprintf(stderr, "zipper: refusing to write %s: it is also the input %s\n",
              options.output.c_str(), input.c_str());
      return false;
    }
  }
  return true;
}

bool AddFileEntry(ZipBuilder* builder, const EntrySpec& entry, bool compress) {
  devtools_pakt::Stat st;
  if (!devtools_pakt::stat_file(entry.path.c_str(), &st)) {
    fprintf(stderr, "zipper: cannot stat %s: %s\n", entry.path.c_str(),
            strerror(errno));
    return false;
  }
  if (st.is_directory) {
    fprintf(stderr, "zipper: %s is a directory; name its files instead\n",
            entry.path.c_str());
    return false;
  }
  unsigned int attributes = (st.file_mode & 0xFFFF) << 16;
  unsigned char* data = builder->NewFile(entry.name.c_str(), attributes);
  if (data == nullptr) {
    fprintf(stderr, "zipper: %s", builder->GetError());
    return false;
  }
  size_t size = static_cast<size_t>(st.total_size);
  if (st.total_size < 0 || size > builder->GetRemainingCapacity()) {
    fprintf(stderr, "zipper: no room left in the archive for %s\n",
            entry.path.c_str());
    return false;
  }
  if (size > 0 && !devtools_pakt::read_file(entry.path.c_str(), data, size)) {
    fprintf(stderr, "zipper: cannot read %s: %s\n", entry.path.c_str(),
            strerror(errno));
    return false;
  }
  if (builder->FinishFile(size, compress, true) < 0) {
    const char* error = builder->GetError();
    if (error != nullptr) fprintf(stderr, "zipper: %s", error);
    return false;
  }
  return true;
}

bool AddDirectoryEntry(ZipBuilder* builder, const std::string& name) {
  unsigned int attributes = kDirectoryAttribute | ((040755u) << 16);
  if (builder->NewFile(name.c_str(), attributes) == nullptr ||
      builder->FinishFile(0, false, true) < 0) {
    fprintf(stderr, "zipper: %s", builder->GetError());
    return false;
  }
  return true;
}

bool AddFillerEntries(ZipBuilder* builder, const CreateOptions& options) {
  for (unsigned long i = 0; i < options.fill_count; ++i) {
    std::string name = FillerName(i);
    unsigned char* data = builder->NewFile(name.c_str(), 0100644u << 16);
    if (data == nullptr ||
        options.fill_size > builder->GetRemainingCapacity()) {
      fprintf(stderr, "zipper: no room for filler entry %s\n", name.c_str());
      return false;
    }
    FillBytes(data, options.fill_size, i);
    if (builder->FinishFile(options.fill_size, options.compress, true) < 0) {
      fprintf(stderr, "zipper: %s", builder->GetError());
      return false;
    }
  }
  return true;
}

unsigned long long EstimateArchiveSize(const CreateOptions& options) {
  std::vector<const char*> files;
  std::vector<const char*> names;
  for (const EntrySpec& entry : options.entries) {
    files.push_back(entry.is_directory ? nullptr : entry.path.c_str());
    names.push_back(entry.name.c_str());
  }
  unsigned long long size = ZipBuilder::EstimateSize(
      files.data(), names.data(), static_cast<int>(files.size()));
  if (size == 0) return 0;
  if (options.fill_count == 0) return size;
  unsigned long long per_filler = options.fill_size + 88 + 2 * 15;
  // The fillers may carry the archive past 4 GiB or 65,535 entries, where
  // it needs the Zip64 end records that the estimate of the named entries
  // alone kept no room for.
  return size + options.fill_count * per_filler +
         devtools_pakt::kZip64EndOfCentralDirSize +
         devtools_pakt::kZip64LocatorSize;
}

bool AddAllEntries(ZipBuilder* builder, const CreateOptions& options) {
  for (const EntrySpec& entry : options.entries) {
    bool ok = entry.is_directory
                  ? AddDirectoryEntry(builder, entry.name)
                  : AddFileEntry(builder, entry, options.compress);
    if (!ok) return false;
  }
  return AddFillerEntries(builder, options);
}

// Writes the archive to `path`, to be appended to `prefix_length` bytes of
// other data; on failure removes whatever was written.
bool WriteArchive(const std::string& path, const CreateOptions& options,
                  unsigned long long prefix_length) {
  unsigned long long estimate = EstimateArchiveSize(options);
  if (estimate == 0) {
    fprintf(stderr, "\n");
    return false;
  }
  std::unique_ptr<ZipBuilder> builder(
      ZipBuilder::Create(path.c_str(), estimate, prefix_length));
  // Create removes what it opened when it fails; a file it could not open
  // is not zipper's to remove.
  if (builder == nullptr) return false;
  bool ok = AddAllEntries(builder.get(), options);
  if (ok && builder->Finish() < 0) {
    fprintf(stderr, "zipper: %s\n", builder->GetError());
    ok = false;
  }
  builder.reset();
  if (!ok) {
    unlink(path.c_str());
    fprintf(stderr, "zipper: removed the incomplete %s\n", path.c_str());
  }
  return ok;
}

// Copies `in` to `out` until its end, or until `limit` bytes when that
// comes first; `*copied` counts the bytes. Returns false with errno set on
// failure.
bool CopyStream(int in, int out, uint64_t limit, uint64_t* copied) {
  char buffer[1 << 16];
  *copied = 0;
  while (*copied < limit) {
    uint64_t left = limit - *copied;
    size_t want =
        left < sizeof(buffer) ? static_cast<size_t>(left) : sizeof(buffer);
    ssize_t n = read(in, buffer, want);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
    *copied += static_cast<uint64_t>(n);
  }
  return true;
}

// The prefix file, opened once so that the bytes copied are those of the
// file whose length the archive was written for.
struct OpenPrefix {
  std::string path;
  int fd = -1;
  struct stat st;
};

// Opens the prefix, which must be a regular file: the archive records its
// length, so a pipe or device of unknown length cannot be one.
bool OpenPrefixFile(const std::string& prefix, OpenPrefix* opened) {
  opened->path = prefix;
  opened->fd = open(prefix.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened->fd < 0 || fstat(opened->fd, &opened->st) < 0) {
    fprintf(stderr, "zipper: cannot read %s: %s\n", prefix.c_str(),
            strerror(errno));
    if (opened->fd >= 0) close(opened->fd);
    opened->fd = -1;
    return false;
  }
  if (!S_ISREG(opened->st.st_mode)) {
    fprintf(stderr, "zipper: cannot use %s as the prefix: not a regular file\n",
            prefix.c_str());
    close(opened->fd);
    opened->fd = -1;
    return false;
  }
  return true;
}

// Writes `output` as the bytes of the open prefix (read from its start)
// followed by those of `archive`, with the permission bits of the prefix.
// Closes the prefix.
bool Concatenate(const OpenPrefix& prefix, const std::string& archive,
                 const std::string& output) {
  const struct stat& st = prefix.st;
  int prefix_fd = prefix.fd;
  int archive_fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    st.st_mode & 07777);
  uint64_t prefix_length = static_cast<uint64_t>(st.st_size);
  uint64_t copied = 0;
  bool ok = archive_fd >= 0 && out_fd >= 0 &&
            CopyStream(prefix_fd, out_fd, prefix_length, &copied);
  if (ok && copied != prefix_length) {
    // The archive's Zip64 locator counts the prefix's length as it was.
    fprintf(stderr, "zipper: %s shrank while it was copied to %s\n",
            prefix.path.c_str(), output.c_str());
    ok = false;
  } else if (!ok || !CopyStream(archive_fd, out_fd, UINT64_MAX, &copied) ||
             fchmod(out_fd, st.st_mode & 07777) != 0) {
    fprintf(stderr, "zipper: cannot write %s: %s\n", output.c_str(),
            strerror(errno));
    ok = false;
  }
  close(prefix_fd);
  if (archive_fd >= 0) close(archive_fd);
  if (out_fd >= 0 && close(out_fd) < 0) ok = false;
  if (!ok && out_fd >= 0) unlink(output.c_str());
  return ok;
}

int Create(int argc, char** argv) {
  CreateOptions options;
  if (!ParseCreateArgs(argc, argv, &options)) return Usage();
  if (!CheckCreateOptions(options)) return kExitFailure;
  if (options.prefix.empty()) {
    return WriteArchive(options.output, options, 0) ? 0 : kExitFailure;
  }
  OpenPrefix prefix;
  if (!OpenPrefixFile(options.prefix, &prefix)) return kExitFailure;
  std::string archive = options.output + ".zipper-tmp";
  if (!WriteArchive(archive, options,
                    static_cast<unsigned long long>(prefix.st.st_size))) {
    close(prefix.fd);
    return kExitFailure;
  }
  bool ok = Concatenate(prefix, archive, options.output);
  unlink(archive.c_str());
  return ok ? 0 : kExitFailure;
}

// Prints the names of the entries; reads their data (which the reader
// checks) only when testing.
class ListProcessor : public ZipExtractorProcessor {
 public:
  explicit ListProcessor(bool test) : test_(test) {}
  bool Accept(const char* filename, unsigned int) override {
    printf("%s\n", filename);
    return test_;
  }
  void Process(const char*, unsigned int, const unsigned char*,
               size_t) override {}

 private:
  bool test_;
};

// Writes every entry below a directory; remembers the first failure.
class ExtractProcessor : public ZipExtractorProcessor {
 public:
  explicit ExtractProcessor(const std::string& dir) : dir_(dir) {}

  bool Accept(const char* filename, unsigned int) override {
    if (!IsSafeEntryName(filename)) {
      Fail(std::string("refusing unsafe entry name ") + filename);
      return false;
    }
    return failure_.empty();
  }

  void Process(const char* filename, unsigned int attributes,
               const unsigned char* data, size_t size) override {
    std::string path = dir_ + "/" + filename;
    bool is_dir =
        devtools_pakt::zipattr_is_dir(attributes) || path.back() == '/';
    if (is_dir) {
      if (!devtools_pakt::make_dirs((path + "/").c_str(), 0755)) {
        Fail("cannot create " + path + ": " + strerror(errno));
      }
      return;
    }
    if (!devtools_pakt::make_dirs(path.c_str(), 0755) ||
        !devtools_pakt::write_file(path.c_str(), 0644, data, size)) {
      Fail("cannot write " + path + ": " + strerror(errno));
    }
  }

  const std::string& failure() const { return failure_; }

 private:
  void Fail(const std::string& message) {
    if (failure_.empty()) failure_ = message;
  }

  std::string dir_;
  std::string failure_;
};

int RunExtractor(const char* archive, ZipExtractorProcessor* processor) {
  std::unique_ptr<ZipExtractor> extractor(
      ZipExtractor::Create(archive, processor));
  if (extractor == nullptr) {
    fprintf(stderr, "zipper: cannot open %s as a zip file\n", archive);
    return kExitFailure;
  }
  if (extractor->ProcessAll() < 0) {
    fprintf(stderr, "zipper: %s: %s", archive, extractor->GetError());
    return kExitFailure;
  }
  return 0;
}

int List(int argc, char** argv) {
  bool test = argc == 4 && strcmp(argv[2], "-t") == 0;
  if ((argc != 3 && !test) || argv[argc - 1][0] == '-') return Usage();
  ListProcessor processor(test);
  return RunExtractor(argv[argc - 1], &processor);
}

int Extract(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  ExtractProcessor processor(argc == 4 ? argv[3] : ".");
  int result = RunExtractor(argv[2], &processor);
  if (result == 0 && !processor.failure().empty()) {
    fprintf(stderr, "zipper: %s\n", processor.failure().c_str());
    return kExitFailure;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "c") return Create(argc, argv);
  if (command == "l") return List(argc, argv);
  if (command == "x") return Extract(argc, argv);
  return Usage();
}
