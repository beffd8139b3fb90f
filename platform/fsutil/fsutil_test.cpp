/*
 * Runs the file helpers on real files in a temporary directory and compares contents, modes and
 * full error texts. Most failures go through ErrorOf, which turns a thrown error into its text, so
 * a test pins down the operation, the path and the reason together. The atomic writers are also
 * checked for what they leave behind after success and after failure, and ReadAtMost for how much
 * memory its result holds. Within a test the steps build on each other's files, so their order
 * matters.
 */
#include "platform/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/testsupport.h"

namespace kestrune::platform::fsutil {
namespace {

using testsupport::TempDir;
using testsupport::TrickleBuf;

// Gives an empty result when f throws nothing, so a comparison with an expected text also fails if
// the error never came. Exceptions of other types pass through to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(FsUtil, PathErrorsReadAsGoWritesThem) {
  struct Case {
    int errnum;
    std::string text;
    bool not_exist, exist, permission;
  };
  // Two errno values can share a sentinel: ENOTEMPTY counts as ErrExist beside EEXIST, and EPERM
  // as ErrPermission beside EACCES. EISDIR matches none of the three.
  const Case cases[] = {
      {ENOENT, "open data/x.db: no such file or directory", true, false, false},
      {EEXIST, "open data/x.db: file exists", false, true, false},
      {ENOTEMPTY, "open data/x.db: directory not empty", false, true, false},
      {EACCES, "open data/x.db: permission denied", false, false, true},
      {EPERM, "open data/x.db: operation not permitted", false, false, true},
      {EISDIR, "open data/x.db: is a directory", false, false, false},
  };
  for (const auto& c : cases) {
    errors::Error e = PathError("open", "data/x.db", c.errnum);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(errors::Is(e, ErrNotExist), c.not_exist) << c.text;
    EXPECT_EQ(errors::Is(e, ErrExist), c.exist) << c.text;
    EXPECT_EQ(errors::Is(e, ErrPermission), c.permission) << c.text;
    // The extra wrapper shows that As looks down the chain and not just at the outermost error.
    const auto* node = errors::As<PathErrorNode>(errors::Wrap("loading", e));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->op, "open");
    EXPECT_EQ(node->path, "data/x.db");
    EXPECT_EQ(node->errnum, c.errnum);
  }
}

TEST(FsUtil, WriteFileAtomicReplacesWholeFiles) {
  TempDir dir;
  const std::string path = dir.File("state.json");
  WriteFileAtomic(path, "first", 0600);
  EXPECT_EQ(ReadFile(path), "first");
  // The length 7 is given because the text has a zero byte in the middle; taken as a plain C
  // string it would end after "sec".
  WriteFileAtomic(path, std::string("sec\0ond", 7), 0600);
  EXPECT_EQ(ReadFile(path), std::string("sec\0ond", 7));
  // The rename moves the temporary entry to the final name, so nothing is left under the old one.
  EXPECT_FALSE(Exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A big file round-trips.
  std::string big(300000, 'x');
  // Scatters many byte values, zero and those above 127 included. At 300000 bytes the file is
  // larger than ReadFile's 65536-byte buffer, so reading it back takes at least five reads.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i);
  WriteFileAtomic(path, big);
  EXPECT_EQ(ReadFile(path), big);
}

TEST(FsUtil, WriteFileAtomicFailuresLeaveTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("state");
  WriteFileAtomic(path, "kept");
  // The target is replaced by rename: a directory in its place refuses it.
  MkdirAll(dir.File("occupied/inner"));
  // Here the temporary file is created and written in full, and the rename is the step that fails;
  // the cleanup in commitTemporary must then remove it.
  std::string err = ErrorOf([&] { WriteFileAtomic(dir.File("occupied"), "x"); });
  EXPECT_EQ(err, "rename " + dir.File("occupied.tmp") + " " + dir.File("occupied") + ": is a directory");
  EXPECT_FALSE(Exists(dir.File("occupied.tmp")));
  // With no parent directory the open already fails, so the message names the temporary path and
  // not the target.
  err = ErrorOf([&] { WriteFileAtomic(dir.File("missing/state"), "x"); });
  EXPECT_EQ(err, "open " + dir.File("missing/state.tmp") + ": no such file or directory");
  EXPECT_EQ(ReadFile(path), "kept");
}

// Links another account planted in the directory: at the old fixed
// temporary name and at the final name. Neither victim changes.
TEST(FsUtil, ReplaceFileNoFollowNeverWritesThroughALink) {
  TempDir dir;
  const std::string victim = dir.File("victim");
  WriteFile(victim, "secret", 0600);
  const std::string path = dir.File("state.json");
  // A writer that opened path + ".tmp" would follow this link and overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

  ::umask(0077);  // the mode asked for holds whatever the umask
  // Under umask 0077 a file created with 0644 would end up as 0600; the fchmod on the open
  // descriptor is what restores the full mode.
  ReplaceFileNoFollow(path, "new", 0644);
  ::umask(0022);
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st;
  // lstat looks at the entry itself, so a link left at path could not pass for a regular file.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(victim), "secret");

  // Second half: the link now stands at the final name, where the call must refuse before it
  // creates a temporary file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  errors::Error err;
  try {
    ReplaceFileNoFollow(path, "overwrite", 0644);
  } catch (const errors::Error& e) {
    err = e;
  }
  EXPECT_EQ(err.Text(), path + " is a symbolic link, which is not written through");
  EXPECT_TRUE(errors::Is(err, ErrSymlink));
  EXPECT_EQ(ReadFile(victim), "secret");
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No temporary file stays behind: only the victim, the link and the old
  // planted link are there.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST(FsUtil, ReadFileErrors) {
  TempDir dir;
  try {
    ReadFile(dir.File("absent"));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "open " + dir.File("absent") + ": no such file or directory");
    EXPECT_TRUE(errors::Is(e, ErrNotExist));
  }
  // A directory can be opened for reading, so the failure comes from the first read, and the
  // message says "read" rather than "open".
  EXPECT_EQ(ErrorOf([&] { ReadFile(dir.path()); }), "read " + dir.path() + ": is a directory");
  dir.Write("empty", "");
  EXPECT_EQ(ReadFile(dir.File("empty")), "");
}

TEST(FsUtil, ReadAtMostTakesMemoryForWhatTheStreamHolds) {
  constexpr size_t kLimit = 10 << 20;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::string data;
    size_t max;
    size_t want;  // bytes read
  };
  const std::vector<Case> cases = {
      {"empty", "", kLimit, 0},
      {"short", "abc", kLimit, 3},
      {"larger than a read's step", big, kLimit, big.size()},
      {"exactly the limit", "abcd", 4, 4},
      {"beyond the limit", big, 1000, 1000},
  };
  TempDir dir;
  // Each case reads the same bytes through three kinds of stream. For "abc", a stream that knows
  // its end is asked for 4 bytes, and the short answer of 3 ends the loop.
  for (const auto& c : cases) {
    dir.Write("f", c.data);
    std::ifstream file(dir.File("f"), std::ios::binary);
    std::istringstream str(c.data);
    TrickleBuf trickle(c.data, 7);
    std::istream pipe(&trickle);
    for (auto [kind, in] : {std::pair<const char*, std::istream*>{"file", &file}, {"string", &str}, {"pipe", &pipe}}) {
      SCOPED_TRACE(c.name + std::string(", ") + kind);
      const std::string got = ReadAtMost(*in, c.max);
      EXPECT_EQ(got, c.data.substr(0, c.want));
      // Reaching the end early sets eofbit and failbit, which is normal here; badbit would mean
      // that the reading itself broke.
      EXPECT_FALSE(in->bad());
      // A limit of megabytes costs nothing for a small stream, and a
      // stream of unknown length takes at most twice what it held.
      EXPECT_LE(got.capacity(), std::max<size_t>(64 << 10, got.size() * 2)) << got.capacity();
    }
  }

  // Reading starts where the stream stands, and a stream that has failed
  // already gives nothing.
  std::istringstream part("skipped|kept");
  // Skips the 8 characters of "skipped|", so the length must be worked out from position 8 and not
  // from the start.
  part.ignore(8);
  EXPECT_EQ(ReadAtMost(part, kLimit), "kept");
  std::istringstream failed("abc");
  failed.setstate(std::ios::failbit);
  EXPECT_EQ(ReadAtMost(failed, kLimit), "");
}

TEST(FsUtil, MkdirAllAndFriends) {
  TempDir dir;
  const std::string deep = dir.File("a/b/c");
  MkdirAll(deep, 0750);
  MkdirAll(deep);  // exists already
  MkdirAll(dir.File("a/b/"));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  dir.Write("file", "x");
  EXPECT_EQ(ErrorOf([&] { MkdirAll(dir.File("file")); }), "mkdir " + dir.File("file") + ": not a directory");
  // Creating the parents first runs into the plain file, so the error names that parent and not
  // the path asked for.
  EXPECT_EQ(ErrorOf([&] { MkdirAll(dir.File("file/sub")); }), "mkdir " + dir.File("file") + ": not a directory");

  WriteFile(dir.File("a/f"), "one");
  // The shorter second text shows the truncation: without it the file would read "1ne".
  WriteFile(dir.File("a/f"), "1");
  EXPECT_EQ(ReadFile(dir.File("a/f")), "1");
  Rename(dir.File("a/f"), dir.File("a/g"));
  EXPECT_FALSE(Exists(dir.File("a/f")));
  EXPECT_EQ(ErrorOf([&] { Rename(dir.File("a/f"), dir.File("a/h")); }),
            "rename " + dir.File("a/f") + " " + dir.File("a/h") + ": no such file or directory");
  Remove(dir.File("a/g"));
  // unlink refuses a directory, so this one goes through the rmdir fallback. Its parent a/b stays,
  // which is why removing "a" below finds it not empty.
  Remove(deep);
  EXPECT_FALSE(Exists(deep));
  EXPECT_EQ(ErrorOf([&] { Remove(dir.File("a")); }), "remove " + dir.File("a") + ": directory not empty");
  std::string missing = ErrorOf([&] { Remove(dir.File("nothing")); });
  EXPECT_EQ(missing, "remove " + dir.File("nothing") + ": no such file or directory");
}

}  // namespace
}  // namespace kestrune::platform::fsutil
