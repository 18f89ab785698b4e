// Class-data sharing for the server JVM, done for the user: the first server
// of an output base dumps an archive of the classes it loaded when it exits,
// and every later server maps that archive instead of loading and linking
// the same classes again (about a third of a first command's time).
//
// The archive is code the server runs, so it lives in the output base, which
// only the user can write, in a directory of its own (class_data, mode 0700).
// The JVM accepts an archive only for the runtime and class path it was
// dumped with, so its name carries a digest of the install key and of the
// Java runtime's identity; an archive of another install or runtime is
// removed when a new one is due.
//
// The JVM writes the archive itself, at exit, and nobody is there to rename
// it afterwards: it dumps to "<key>.dump", and the next client publishes a
// complete dump as "<key>-<size>.jsa" (synced, then renamed). A dump counts
// as complete only when it begins with the archive's magic number, which the
// JVM writes last, after every region; a server killed while dumping leaves
// a file of zeros at the start. A published archive is used only when its
// length still equals the one in its name: the JVM maps the file without
// checking its length, and a cut archive would crash it. Anything that does
// not pass costs the speed-up and nothing else: the server starts without an
// archive, and a new dump is made when a server may make one.
//
// Output roots share archives. The JVM takes an archive only when its
// class path names the same files, by the same string or the same inode,
// with the size and modification time they had when it was made. A new
// output root extracts its own install base, so a server names its jars
// through a directory it inherits on a fixed descriptor
// (kInheritedClassPathDirectory), a path that reads the same in every
// root, and extraction stamps the files of one install alike for a month
// (strel_install_posix.cc). A published archive is also linked into a
// directory of the user's that every output root looks in (the default
// output user root's class_data, which only the user can write, and only
// when that root exists), and a root without an archive of its own links
// that one into its own directory and maps it: a new output root's first
// server starts with an archive, and later commands look no further than
// their own base. The archive's key names the class path's
// directory and the server jar's size and time, so an archive is looked for
// only where the JVM would take it.
//
// Making or using an archive never restarts a running server: the flags
// below are left out when a running server's command line is compared with
// this invocation's (IsClassSharingJvmFlag).
//
// Covered by src/test/cpp/strel_class_sharing_test.cc and
// src/test/e2e/class_sharing_test.py.
#ifndef QUARN_SRC_MAIN_CPP_STREL_CLASS_SHARING_H_
#define QUARN_SRC_MAIN_CPP_STREL_CLASS_SHARING_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace strel {

// The path a server's class path names the embedded-binaries root by, the
// same in every root: the server inherits that root on descriptor 3
// (kDaemonDirectoryDescriptor, strel_process.h).
constexpr char kInheritedClassPathDirectory[] = "/proc/self/fd/3";

struct ClassSharingRequest {
  std::string output_base;
  // The directory of archives shared by the user's output roots ("" or no
  // function: none). Asked only when it is needed, which a command that
  // finds its own archive never is: naming it may cost a user lookup.
  std::function<std::string()> shared_dir;
  // The directory the server's class path names its jars by, and the
  // extracted server jar itself.
  std::string class_path_dir;
  std::string server_jar;
  std::string install_md5;
  // The java launcher (<Java home>/bin/java) and its version ("" unknown).
  std::string jvm_path;
  std::string jvm_version;
  // False in batch mode: a dump at exit would lengthen the one command.
  bool may_dump = true;
  // The user's own JVM arguments: --host_jvm_args and the words of the
  // variables the JVM reads by itself (JAVA_TOOL_OPTIONS, JDK_JAVA_OPTIONS).
  std::vector<std::string> user_jvm_args;
};

// The JVM flags for a server start: "-XX:SharedArchiveFile=<archive>" and
// "-XX:+VerifySharedSpaces" (the JVM checks the archive's checksums and
// refuses a changed one) when a usable archive is in place, else
// "-XX:ArchiveClassesAtExit=<dump>" when this start may make one, else none.
// None when the JVM is older than 13 (the first with dynamic archives), when
// its runtime has no default class archive to build on (Java 17 then refuses to
// start with a dump flag), when the user's own arguments steer class sharing,
// or when the archive directory cannot be made or is not the user's alone. On
// the way it publishes a complete dump and removes archives of another install
// or runtime, and cut or foreign ones, and links a newly published archive
// into the shared directory. Without an archive of its own it uses the
// shared directory's. Never ends the process.
std::vector<std::string> ClassSharingJvmFlags(
    const ClassSharingRequest& request);

// Whether `arg` is one of the flags ClassSharingJvmFlags returns, which a
// comparison of server command lines leaves out.
bool IsClassSharingJvmFlag(const std::string& arg);

// ---- Platform side (strel_class_sharing_posix.cc) --------------------------

// Opens `path` once and judges the descriptor: a regular file owned by the
// effective user and writable by nobody else, at least one page long,
// beginning with the dynamic archive's magic number. On true, *size is its
// length; with `sync`, its data has also been written to the disk.
bool InspectClassArchive(const std::string& path, bool sync, uint64_t* size);

// Appends the name of every entry of `dir` but "." and ".." to *names;
// nothing when it cannot be read. Entries are only named, never looked at:
// one that goes away meanwhile is no error.
void ListClassDataNames(const std::string& dir,
                        std::vector<std::string>* names);

// Renames `from` to `to` (one directory); false with errno on failure.
bool RenameClassArchive(const std::string& from, const std::string& to);

// Gives the archive `from` the name `to` as well (a hard link, put in place
// by a rename, so `to` is never seen half made); false when it cannot.
bool LinkClassArchive(const std::string& from, const std::string& to);

// Appends to *identity what tells this file apart from a replaced one:
// device, inode, size and modification time, or "-" when it cannot be
// looked at.
void AppendFileIdentity(const std::string& path, std::string* identity);

// Appends to *stamp the size and modification time of `path` (what the
// JVM compares of a jar), or "-" when it cannot be looked at.
void AppendFileStamp(const std::string& path, std::string* stamp);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_CLASS_SHARING_H_
