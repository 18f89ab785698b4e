// Which class-data sharing flags a server start gets for each state of the
// archive directory: an archive is dumped when none is usable, a complete
// dump is published and used, and anything cut, foreign, stale or not the
// user's is never handed to the JVM (a cut archive crashes it).
#include "src/main/cpp/strel_class_sharing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/temp_dir.h"

namespace strel {
namespace {

using Args = std::vector<std::string>;

constexpr uint32_t kMagic = 0xf00baba8;
constexpr size_t kArchiveSize = 3 * 4096;

// Writes a file of `size` bytes, starting with the archive magic when
// `complete`, with permission bits `mode`.
void WriteArchive(const std::string& path, bool complete, size_t size,
                  mode_t mode = 0444) {
  std::string content(size, '\0');
  if (complete)
    content.replace(0, sizeof(kMagic), reinterpret_cast<const char*>(&kMagic),
                    sizeof(kMagic));
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(size), write(fd, content.data(), size));
  close(fd);
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

Args Listing(const std::string& dir) {
  Args names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class ClassSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    java_home_ = tmp_.Join("jdk");
    for (const char* dir :
         {"jdk", "jdk/bin", "jdk/lib", "jdk/lib/server", "output"}) {
      ASSERT_EQ(0, mkdir(tmp_.Join(dir).c_str(), 0755)) << dir;
    }
    WriteArchive(java_home_ + "/lib/server/classes.jsa", false, 4096);
    WriteArchive(java_home_ + "/lib/server/libjvm.so", false, 16);
    request_.output_base = tmp_.Join("output");
    request_.install_md5 = "0123456789abcdef0123456789abcdef";
    request_.jvm_path = java_home_ + "/bin/java";
    request_.jvm_version = "17.0.15";
    dir_ = request_.output_base + "/class_data";
  }

  // The dump path the first start of this setting is given.
  std::string DumpPath() {
    const Args flags = ClassSharingJvmFlags(request_);
    EXPECT_EQ(1u, flags.size());
    if (flags.size() != 1) return "";
    const std::string prefix = "-XX:ArchiveClassesAtExit=";
    EXPECT_EQ(0u, flags[0].find(prefix)) << flags[0];
    return flags[0].substr(prefix.size());
  }

  // "<key>" of the dump path ".../<key>.dump".
  std::string Key(const std::string& dump) {
    const std::string name = dump.substr(dump.rfind('/') + 1);
    return name.substr(0, name.size() - 5);
  }

  quarn_test::TempDir tmp_;
  std::string java_home_;
  std::string dir_;
  ClassSharingRequest request_;
};

TEST_F(ClassSharingTest, FirstStartDumpsIntoAPrivateDirectory) {
  const std::string dump = DumpPath();
  EXPECT_EQ(dir_ + "/" + Key(dump) + ".dump", dump);
  struct stat st;
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  // The same state gives the same flags.
  EXPECT_EQ(Args({"-XX:ArchiveClassesAtExit=" + dump}),
            ClassSharingJvmFlags(request_));
}

TEST_F(ClassSharingTest, CompleteDumpIsPublishedAndUsed) {
  const std::string dump = DumpPath();
  WriteArchive(dump, true, kArchiveSize);
  const std::string archive =
      dir_ + "/" + Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  EXPECT_EQ(
      Args({"-XX:SharedArchiveFile=" + archive, "-XX:+VerifySharedSpaces"}),
      ClassSharingJvmFlags(request_));
  EXPECT_EQ(Args({Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa"}),
            Listing(dir_));
  // Used again as it is on the next start.
  EXPECT_EQ(
      Args({"-XX:SharedArchiveFile=" + archive, "-XX:+VerifySharedSpaces"}),
      ClassSharingJvmFlags(request_));
}

// Each row puts one file in the archive directory; none of them may reach
// the JVM, and each start dumps anew.
TEST_F(ClassSharingTest, UnusableFilesCostOnlyTheSpeedUp) {
  struct Row {
    const char* name;
    const char* file;  // "<key>" is replaced by this setting's key
    bool complete;
    size_t size;
    mode_t mode;
    bool kept;  // an unfinished dump stays for its JVM to replace
  };
  const std::string size = std::to_string(kArchiveSize);
  const Row rows[] = {
      {"dump cut by a kill (no magic yet)", "<key>.dump", false, kArchiveSize,
       0444, true},
      {"archive shorter than its name says", "<key>-99999.jsa", true,
       kArchiveSize, 0444, false},
      {"archive of no length", "<key>-0.jsa", true, 0, 0444, false},
      {"archive without the magic", "<key>-12288.jsa", false, kArchiveSize,
       0444, false},
      {"archive others may write", "<key>-12288.jsa", true, kArchiveSize, 0666,
       false},
      {"archive of another install or runtime",
       "ffffffffffffffffffffffffffffffff-12288.jsa", true, kArchiveSize, 0444,
       false},
      {"stray file", "notes.txt", true, kArchiveSize, 0444, false},
  };
  const std::string dump = DumpPath();
  const std::string key = Key(dump);
  for (const Row& row : rows) {
    std::string file = row.file;
    if (file.find("<key>") == 0) file = key + file.substr(5);
    WriteArchive(dir_ + "/" + file, row.complete, row.size, row.mode);
    EXPECT_EQ(Args({"-XX:ArchiveClassesAtExit=" + dump}),
              ClassSharingJvmFlags(request_))
        << row.name;
    EXPECT_EQ(row.kept ? Args({file}) : Args(), Listing(dir_)) << row.name;
    unlink((dir_ + "/" + file).c_str());
  }
}

// A complete dump and a whole archive that another account owns are code
// that account would run in the user's server: neither is published or
// used. Only root can give a file away, so only root runs this.
TEST_F(ClassSharingTest, FilesOfAnotherAccountAreNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown a file";
  const std::string dump = DumpPath();
  const std::string archive =
      dir_ + "/" + Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  for (const std::string& path : {dump, archive}) {
    WriteArchive(path, true, kArchiveSize);
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    EXPECT_EQ(Args({"-XX:ArchiveClassesAtExit=" + dump}),
              ClassSharingJvmFlags(request_))
        << path;
    unlink(path.c_str());
  }
}

TEST_F(ClassSharingTest, NewRuntimeFilesRetireTheArchive) {
  const std::string dump = DumpPath();
  WriteArchive(dump, true, kArchiveSize);
  ASSERT_EQ(2u, ClassSharingJvmFlags(request_).size());
  // The JDK upgraded in place: same path and version, new files.
  WriteArchive(java_home_ + "/lib/server/libjvm.so", false, 32);
  const std::string new_dump = DumpPath();
  EXPECT_NE(dump, new_dump);
  EXPECT_EQ(Args(), Listing(dir_));
}

// No flag at all: for a JVM that has no dynamic archives or no default
// archive to build on (Java 17 refuses to start with a dump flag then), for
// a user who steers class sharing, for a directory that is not the user's
// alone, and no dump in batch mode.
TEST_F(ClassSharingTest, NoFlagsWhereTheyCouldHurt) {
  struct Row {
    const char* name;
    void (*change)(ClassSharingRequest*, const std::string& java_home,
                   const std::string& dir);
  };
  const Row rows[] = {
      {"Java 11", [](ClassSharingRequest* r, const std::string&,
                     const std::string&) { r->jvm_version = "11.0.2"; }},
      {"unknown Java version", [](ClassSharingRequest* r, const std::string&,
                                  const std::string&) { r->jvm_version = ""; }},
      {"user's -Xshare:off",
       [](ClassSharingRequest* r, const std::string&, const std::string&) {
         r->user_jvm_args = {"-Xmx1g", "-Xshare:off"};
       }},
      {"user's own archive in JAVA_TOOL_OPTIONS",
       [](ClassSharingRequest* r, const std::string&, const std::string&) {
         r->user_jvm_args = {"-XX:SharedArchiveFile=/x.jsa -Xmx1g"};
       }},
      {"no compressed class pointers",
       [](ClassSharingRequest* r, const std::string&, const std::string&) {
         r->user_jvm_args = {"-XX:-UseCompressedClassPointers"};
       }},
      {"no default archive in the runtime",
       [](ClassSharingRequest*, const std::string& java_home,
          const std::string&) {
         unlink((java_home + "/lib/server/classes.jsa").c_str());
       }},
      {"batch mode with no archive yet",
       [](ClassSharingRequest* r, const std::string&, const std::string&) {
         r->may_dump = false;
       }},
      {"archive directory name taken by a file",
       [](ClassSharingRequest*, const std::string&, const std::string& dir) {
         close(open(dir.c_str(), O_WRONLY | O_CREAT, 0600));
       }},

  };
  for (const Row& row : rows) {
    quarn_test::TempDir scratch;
    ClassSharingRequest request = request_;
    const std::string java_home = scratch.Join("jdk");
    ASSERT_EQ(
        0, system(("cp -a '" + java_home_ + "' '" + java_home + "'").c_str()));
    request.jvm_path = java_home + "/bin/java";
    request.output_base = scratch.path();
    row.change(&request, java_home, scratch.Join("class_data"));
    EXPECT_EQ(Args(), ClassSharingJvmFlags(request)) << row.name;
  }
}

TEST_F(ClassSharingTest, BatchModeUsesAPublishedArchive) {
  const std::string dump = DumpPath();
  WriteArchive(dump, true, kArchiveSize);
  request_.may_dump = false;
  const Args flags = ClassSharingJvmFlags(request_);
  ASSERT_EQ(2u, flags.size());
  EXPECT_EQ(0u, flags[0].find("-XX:SharedArchiveFile=" + dir_ + "/"));
}

// Two output roots of one user: the archive the first publishes is linked
// into the shared directory, and the second, which has none of its own,
// links it into its own directory and maps it instead of dumping.
TEST_F(ClassSharingTest, ANewRootUsesTheArchiveOfAnother) {
  const std::string shared = tmp_.Join("user_root/class_data");
  // Never in a user root that is not there.
  request_.shared_dir = [shared]() { return shared; };
  DumpPath();
  EXPECT_NE(0, access(tmp_.Join("user_root").c_str(), F_OK));
  ASSERT_EQ(0, mkdir(tmp_.Join("user_root").c_str(), 0700));
  request_.class_path_dir = "/proc/self/fd/3";
  request_.server_jar = tmp_.Join("A-server.jar");
  WriteArchive(request_.server_jar, false, 16);
  const std::string dump = DumpPath();
  WriteArchive(dump, true, kArchiveSize);
  const std::string name =
      Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  ASSERT_EQ(2u, ClassSharingJvmFlags(request_).size());
  EXPECT_EQ(Args({name}), Listing(shared));
  struct stat own, linked;
  ASSERT_EQ(0, stat((dir_ + "/" + name).c_str(), &own));
  ASSERT_EQ(0, stat((shared + "/" + name).c_str(), &linked));
  EXPECT_EQ(own.st_ino, linked.st_ino);

  ClassSharingRequest second = request_;
  second.output_base = tmp_.Join("second");
  ASSERT_EQ(0, mkdir(second.output_base.c_str(), 0755));
  // Linked into the second root's own directory, and its own from then on.
  const std::string second_dir = second.output_base + "/class_data";
  const Args use = {"-XX:SharedArchiveFile=" + second_dir + "/" + name,
                    "-XX:+VerifySharedSpaces"};
  EXPECT_EQ(use, ClassSharingJvmFlags(second));
  EXPECT_EQ(Args({name}), Listing(second_dir));
  ASSERT_EQ(0, stat((second_dir + "/" + name).c_str(), &linked));
  EXPECT_EQ(own.st_ino, linked.st_ino);

  // Another class path, or a server jar of another time, is another key:
  // the JVM would refuse the shared archive, so it is not looked at.
  struct Row {
    const char* name;
    void (*change)(ClassSharingRequest*);
  };
  const Row rows[] = {
      {"jars named where they lie",
       [](ClassSharingRequest* r) { r->class_path_dir = "/o/install/x"; }},
      {"server jar of another time",
       [](ClassSharingRequest* r) {
         const struct utimbuf times = {1000000, 1000000};
         ASSERT_EQ(0, utime(r->server_jar.c_str(), &times));
       }},
  };
  struct stat jar;
  ASSERT_EQ(0, stat(request_.server_jar.c_str(), &jar));
  int fresh_roots = 0;
  for (const Row& row : rows) {
    ClassSharingRequest other = second;
    other.output_base = tmp_.Join("fresh" + std::to_string(++fresh_roots));
    ASSERT_EQ(0, mkdir(other.output_base.c_str(), 0755));
    row.change(&other);
    const Args flags = ClassSharingJvmFlags(other);
    ASSERT_EQ(1u, flags.size()) << row.name;
    EXPECT_EQ(0u, flags[0].find("-XX:ArchiveClassesAtExit=")) << row.name;
  }
  EXPECT_EQ(Args({name}), Listing(shared));
  const struct utimbuf jar_times = {jar.st_atime, jar.st_mtime};
  ASSERT_EQ(0, utime(request_.server_jar.c_str(), &jar_times));

  // A root whose first server is still dumping (the dump not yet whole)
  // does not look at the shared directory: its own archive is on the way.
  ClassSharingRequest dumping = second;
  dumping.output_base = tmp_.Join("dumping");
  ASSERT_EQ(0, mkdir(dumping.output_base.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dumping.output_base + "/class_data").c_str(), 0700));
  WriteArchive(dumping.output_base + "/class_data/" + Key(dump) + ".dump",
               false, kArchiveSize, 0600);
  bool asked = false;
  dumping.shared_dir = [&asked, shared]() {
    asked = true;
    return shared;
  };
  EXPECT_EQ(Args({"-XX:ArchiveClassesAtExit=" + dumping.output_base +
                  "/class_data/" + Key(dump) + ".dump"}),
            ClassSharingJvmFlags(dumping));
  EXPECT_FALSE(asked);

  // The shared name gone, the second root keeps its own.
  ASSERT_EQ(0, unlink((shared + "/" + name).c_str()));
  EXPECT_EQ(use, ClassSharingJvmFlags(second));
}

// The shared directory holds code every root's server runs: an archive in
// it that is cut or not the user's alone is removed and never used, and so
// is the directory of another account; each costs only the speed-up.
TEST_F(ClassSharingTest, UnusableSharedArchivesAreNotUsed) {
  const std::string shared = tmp_.Join("shared/class_data");
  ASSERT_EQ(0, mkdir(tmp_.Join("shared").c_str(), 0700));
  request_.shared_dir = [shared]() { return shared; };
  request_.class_path_dir = "/proc/self/fd/3";
  const std::string dump = DumpPath();
  const std::string name =
      Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  struct Row {
    const char* name;
    size_t size;
    mode_t mode;
    uid_t file_owner;  // 0: the user's own
    uid_t dir_owner;
    bool removed;
  };
  const Row rows[] = {
      {"cut short", kArchiveSize / 2, 0444, 0, 0, true},
      {"writable by others", kArchiveSize, 0446, 0, 0, true},
      {"owned by another account", kArchiveSize, 0444, 65534, 0, true},
      {"in a directory of another account", kArchiveSize, 0444, 0, 65534,
       false},
  };
  for (const Row& row : rows) {
    if ((row.file_owner != 0 || row.dir_owner != 0) && geteuid() != 0) {
      continue;  // only root can give a file away
    }
    ASSERT_EQ(0, chown(shared.c_str(), geteuid(), getegid()));
    WriteArchive(shared + "/" + name, true, row.size, row.mode);
    if (row.file_owner != 0) {
      ASSERT_EQ(0, chown((shared + "/" + name).c_str(), row.file_owner,
                         row.file_owner));
    }
    if (row.dir_owner != 0) {
      ASSERT_EQ(0, chown(shared.c_str(), row.dir_owner, row.dir_owner));
    }
    EXPECT_EQ(Args({"-XX:ArchiveClassesAtExit=" + dump}),
              ClassSharingJvmFlags(request_))
        << row.name;
    struct stat st;
    EXPECT_EQ(row.removed, stat((shared + "/" + name).c_str(), &st) != 0)
        << row.name;
  }
}

// A batch command in an output base whose servers have an archive: its
// class path (the jars where they lie) is another key, so it gets no flag,
// and the servers' archive and dump stay for them.
TEST_F(ClassSharingTest, BatchModeLeavesTheServersArchivesAlone) {
  request_.class_path_dir = "/proc/self/fd/3";
  const std::string dump = DumpPath();
  const std::string archive =
      dir_ + "/" + Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  WriteArchive(archive, true, kArchiveSize);
  WriteArchive(dump, false, kArchiveSize, 0600);
  ClassSharingRequest batch = request_;
  batch.may_dump = false;
  batch.class_path_dir = tmp_.Join("install/key/_embedded_binaries");
  EXPECT_EQ(Args(), ClassSharingJvmFlags(batch));
  const std::string dump_name = Key(dump) + ".dump";
  const std::string archive_name =
      Key(dump) + "-" + std::to_string(kArchiveSize) + ".jsa";
  EXPECT_EQ(Args({archive_name, dump_name}), Listing(dir_));
}

TEST(ClassSharingFlagTest, OnlyTheClientsOwnFlags) {
  EXPECT_TRUE(IsClassSharingJvmFlag("-XX:SharedArchiveFile=/o/class_data/a"));
  EXPECT_TRUE(IsClassSharingJvmFlag("-XX:ArchiveClassesAtExit=/o/a.dump"));
  EXPECT_TRUE(IsClassSharingJvmFlag("-XX:+VerifySharedSpaces"));
  EXPECT_FALSE(IsClassSharingJvmFlag("-Xshare:off"));
  EXPECT_FALSE(
      IsClassSharingJvmFlag("--host_jvm_args=-XX:SharedArchiveFile=x"));
}

}  // namespace
}  // namespace strel
