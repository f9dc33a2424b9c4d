// SPDX-License-Identifier: ISC
// Lines and whole files, atomic replacement, and the files of a world-writable directory.
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qz7;
namespace fs = std::filesystem;

// ---- Lines and files
// ----------------------------------------------------------------------------------------

// A real stdio stream over the given bytes.
static FILE* streamOf(const std::string& bytes) {
  // The temporary file has no lasting name and disappears when the stream is closed. rewind brings
  // the position back to the start and is also what allows reading after writing on the same
  // stream.
  FILE* f = tmpfile();
  if (!f) return nullptr;
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// Collects what readLine delivers until it returns false, which covers both the end of the file
// and a read error.
static std::vector<std::string> allLines(const std::string& bytes) {
  std::vector<std::string> lines;
  FILE* f = streamOf(bytes);
  if (!f) return {"<tmpfile failed>"};
  std::string line;
  while (readLine(f, line)) {
    lines.push_back(line);
    // Stops a readLine that never reports the end from looping forever.
    if (lines.size() > 100) break;
  }
  EXPECT_EQ("", line) << "a failed read leaves an empty string";
  fclose(f);
  return lines;
}

TEST(ReadLine, LineEndsAndLastLine) {
  using L = std::vector<std::string>;
  struct Case {
    // A std::string and not a char pointer, because one case contains a zero byte; its length of 5
    // is given explicitly so that the text is not cut there.
    std::string bytes;
    L lines;
  } cases[] = {
      {"", L{}},
      {"a\nb\n", L{"a", "b"}},
      {"a\nb", L{"a", "b"}}, // last line without line end
      {"a\r\nb\r\n", L{"a", "b"}},
      {"a\rb\n", L{"a\rb"}}, // '\r' inside a line stays
      {"abc\r", L{"abc"}},   // chunk-final '\r' at end of file
      {"\n\n", L{"", ""}},
      {"\r\n", L{""}},
      {"x\n\ny", L{"x", "", "y"}},
      {std::string("a\0b\nc", 5), L{std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.lines, allLines(c.bytes)) << "bytes '" << c.bytes << "'";
}

TEST(ReadLine, LongLinesSpanChunks) {
  using L = std::vector<std::string>;
  // The lengths sit around the chunk size of 1022 bytes that the next comment implies: 1021 leaves
  // room for one more byte, 1022 fills a chunk exactly, and 3000 needs three chunks (1022 + 1022 +
  // 956).
  std::string x1021(1021, 'x'), x1022(1022, 'x'), long3000(3000, 'y');
  // Index 1500 lies in the second chunk. Among equal letters, this mark reveals a chunk that was
  // joined in the wrong place.
  long3000[1500] = 'M';
  // 1021 bytes + '\r' fill a whole chunk: that '\r' ends the line, the '\n' then ends an empty one.
  EXPECT_EQ((L{x1021, ""}), allLines(x1021 + "\r\n"));
  // The '\r' opens the next chunk and pairs with its '\n'.
  EXPECT_EQ((L{x1022}), allLines(x1022 + "\r\n"));
  // The '\n' alone opens the second chunk. It has to end the full line and not produce an
  // additional empty one.
  EXPECT_EQ((L{x1022, "z"}), allLines(x1022 + "\nz"));
  EXPECT_EQ((L{long3000, "end"}), allLines(long3000 + "\nend"));
  EXPECT_EQ((L{long3000}), allLines(long3000));
  // A '\r' inside a long line is kept when it does not end a chunk.
  std::string withCr = std::string(500, 'a') + "\r" + std::string(1500, 'b');
  EXPECT_EQ((L{withCr}), allLines(withCr + "\n"));
}

TEST(ReadLine, ReadErrorIsFalse) {
  FILE* f = fopen("/dev/null", "w"); // not readable
  ASSERT_NE(nullptr, f);
  std::string line = "old";
  EXPECT_FALSE(readLine(f, line));
  fclose(f);
}

// Gives each test an empty directory of its own and removes it with all its contents afterwards.
class FileTest : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qz7utils-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of the string;
    // dir is set only after it has succeeded.
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir = pattern;
  }
  void TearDown() override {
    // With an error code the removal does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  // Lists names beginning with a dot too, so a leftover hidden temporary file is noticed. Sorted,
  // because directory iteration has no defined order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A failed read comes back as the error text in angle brackets, so that it shows in the
  // comparison and is not mistaken for an empty file.
  static std::string content(const std::string& p) {
    std::string text;
    ErrorPtr err = readFile(p, text);
    return err ? "<" + Error::textOf(err) + ">" : text;
  }
};

// Runs `body` in a child process whose files may grow to at most `maxFileSize` bytes; returns the
// child's exit status (the body's result) or -1.
template <class F> static int withFileSizeLimit(rlim_t maxFileSize, F body) {
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege and would affect all later tests.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG or comes back short
    struct rlimit limit = {maxFileSize, maxFileSize};
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent. The code 100 stays apart from the 0, 1 and 2 that the bodies return.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  // A failed fork and a child killed by a signal both end here as -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FileTest, ReadFirstLineTrimsAndLeavesStringOnFailure) {
  // writeFile returns an error handle that is empty on success, so ASSERT_FALSE means that the
  // write worked.
  ASSERT_FALSE(writeFile(path("a"), "  \t hello world \r\nsecond\n"));
  std::string line = "old";
  EXPECT_TRUE(readFirstLine(path("a"), line));
  EXPECT_EQ("hello world", line);

  ASSERT_FALSE(writeFile(path("empty"), ""));
  line = "old";
  // An empty file has no first line, so the call fails and the string keeps its old content.
  EXPECT_FALSE(readFirstLine(path("empty"), line));
  EXPECT_EQ("old", line);
  EXPECT_FALSE(readFirstLine(path("missing"), line));
  EXPECT_EQ("old", line);

  // Unlike the empty file, this one has a first line, which happens to be empty: the call succeeds
  // and clears the string.
  ASSERT_FALSE(writeFile(path("blank"), "\nsecond\n"));
  EXPECT_TRUE(readFirstLine(path("blank"), line));
  EXPECT_EQ("", line);
}

TEST_F(FileTest, WriteAndReadWholeFiles) {
  std::string bytes;
  // 7 has no factor in common with 256, so any 256 steps in a row produce each byte value once,
  // including zero, '\r' and '\n'.
  for (int i = 0; i < 5000; ++i)
    bytes += static_cast<char>(i * 7);
  ASSERT_FALSE(writeFile(path("bin"), bytes));
  EXPECT_EQ(bytes, content(path("bin")));

  // Truncates a longer file; an empty text empties it.
  ASSERT_FALSE(writeFile(path("bin"), "short"));
  EXPECT_EQ("short", content(path("bin")));
  ASSERT_FALSE(writeFile(path("bin"), ""));
  EXPECT_EQ(0u, fs::file_size(path("bin")));
  ASSERT_FALSE(writeFile(path("new-empty"), ""));
  EXPECT_TRUE(fs::exists(path("new-empty")));

  // readWhole continues from the current position and replaces the string.
  FILE* f = fopen(path("bin").c_str(), "w+");
  ASSERT_NE(nullptr, f);
  fputs("0123456789", f);
  // A stream opened for update needs a repositioning call between writing and reading. Position 4
  // leaves "456789" to be read.
  fseek(f, 4, SEEK_SET);
  std::string rest = "old";
  EXPECT_TRUE(readWhole(f, rest));
  EXPECT_EQ("456789", rest);
  fclose(f);
}

TEST_F(FileTest, OpenFailuresAreSystemErrors) {
  std::string text = "old";
  ErrorPtr err = readFile(path("missing"), text);
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);
  // The message is the bare system text; no path or context is put in front of it.
  EXPECT_STREQ("No such file or directory", err->message());

  err = writeFile(path("no/such/dir"), "x");
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);

  err = readFile(dir, text); // a directory opens but cannot be read
  EXPECT_TRUE(Error::matches(err, "System", EISDIR)) << Error::textOf(err);
}

TEST_F(FileTest, WriteFailuresAreNeverSuccess) {
  // /dev/full can be opened like a normal file but answers writes with ENOSPC.
  ErrorPtr err = writeFile("/dev/full", "some bytes");
  EXPECT_TRUE(Error::matches(err, "System", ENOSPC)) << Error::textOf(err);

  // A write that stores only part of the text reports no errno; it must still fail.
  std::string p = path("limited");
  int rc = withFileSizeLimit(10, [&] {
    ErrorPtr e = writeFile(p, std::string(20, 'w'));
    // Exit codes of the child: 1 means success was wrongly reported, 2 an unexpected error, and 0
    // the expected one.
    if (!e) return 1;
    // A short write sets no errno of its own, so writeFile has to supply ENOSPC for it.
    return Error::matches(e, "System", ENOSPC) ? 0 : 2;
  });
  EXPECT_EQ(0, rc);
  // The 10 bytes that fitted stay in place: writeFile works on the file itself and does not undo a
  // partial write, unlike replaceFile.
  EXPECT_EQ(10u, fs::file_size(p));
}

TEST_F(FileTest, ReplaceFileWritesContentAndExactMode) {
  // This mask would reduce 0644 to 0600 at creation, so the expected mode can only come from
  // setting it explicitly.
  mode_t old = umask(077);
  ErrorPtr err = replaceFile(path("state"), "first\n", 0644);
  ErrorPtr err2 = replaceFile(path("other"), "x", 0600);
  // Restored before the first ASSERT, since a fatal failure leaves the function and would keep the
  // mask for later tests.
  umask(old);
  ASSERT_FALSE(err) << Error::textOf(err);
  ASSERT_FALSE(err2) << Error::textOf(err2);
  EXPECT_EQ("first\n", content(path("state")));
  struct stat st;
  ASSERT_EQ(0, stat(path("state").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(path("other").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // The file already exists with 0644; the replacement takes the mode that was asked for and not
  // the old one.
  ASSERT_FALSE(replaceFile(path("state"), "", 0640));
  EXPECT_EQ("", content(path("state")));
  ASSERT_EQ(0, stat(path("state").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"other", "state"}), entries()) << "no temporary file may remain";
}

// Directory scans (the alert fetch) skip dot files; the temporary file must be one of them, or
// an orphan left by a power cut would be read as an entry.
TEST_F(FileTest, ReplaceFileWritesThroughAHiddenTemporaryName) {
  // Non-blocking, so that a missing event makes the read below fail where it would otherwise wait
  // forever.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch must exist before the first replacement, as inotify reports only what happens
  // afterwards.
  ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_FALSE(replaceFile(path("alert_x"), "{}", 0644));
  // The first call created the name and this one replaces it, so both situations are recorded.
  ASSERT_FALSE(replaceFile(path("alert_x"), "{\"id\":1}", 0644));
  // Aligned because the bytes are read in place as inotify_event structures.
  alignas(struct inotify_event) char buffer[4096];
  ssize_t n = read(in, buffer, sizeof buffer);
  close(in);
  ASSERT_GT(n, 0);
  std::vector<std::string> created, movedTo;
  // Records vary in length: a fixed header followed by ev->len bytes of name, so each step must
  // add both.
  for (char* p = buffer; p < buffer + n;) {
    auto* ev = reinterpret_cast<struct inotify_event*>(p);
    std::string name = ev->len ? ev->name : "";
    if (ev->mask & IN_CREATE) created.push_back(name);
    if (ev->mask & IN_MOVED_FROM) {
      // The file that is renamed away must be the one created last, which ties each rename to its
      // own temporary file.
      EXPECT_EQ(created.empty() ? "" : created.back(), name);
    }
    if (ev->mask & IN_MOVED_TO) movedTo.push_back(name);
    p += sizeof(struct inotify_event) + ev->len;
  }
  // One creation for each call. Had the target been created directly, its plain name would be in
  // this list and fail the prefix check below.
  ASSERT_EQ(2u, created.size());
  for (const auto& c : created)
    EXPECT_EQ(0u, c.rfind(".alert_x.tmp", 0)) << c;
  EXPECT_EQ((std::vector<std::string>{"alert_x", "alert_x"}), movedTo);
  EXPECT_EQ("{\"id\":1}", content(path("alert_x")));
  EXPECT_EQ((std::vector<std::string>{"alert_x"}), entries());
}

TEST_F(FileTest, FailedReplaceKeepsTheOldFile) {
  ASSERT_FALSE(replaceFile(path("state"), "old content", 0644));
  std::string p = path("state");
  // 5000 bytes cannot fit under a limit of 100, so the replacement fails while the content is
  // being written, before the new file takes the name.
  int rc = withFileSizeLimit(100, [&] {
    ErrorPtr e = replaceFile(p, std::string(5000, 'n'), 0644);
    if (!e) return 1;
    // Accepts any system error with a nonzero code, because the exact number is not what matters
    // here.
    return Error::hasDomain(e, "System") && e->code() != 0 ? 0 : 2;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("old content", content(p));
  EXPECT_EQ((std::vector<std::string>{"state"}), entries()) << "the temporary file must be removed";

  ErrorPtr err = replaceFile(path("missing-dir/state"), "x");
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);
}

TEST_F(FileTest, RemoveFileRemovesAndReportsAMissingFile) {
  ASSERT_FALSE(replaceFile(path("state"), "x", 0644));
  ASSERT_FALSE(removeFile(path("state")));
  EXPECT_EQ((std::vector<std::string>{}), entries());
  ErrorPtr err = removeFile(path("state"));
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);
}

// ---- files in a world-writable directory

TEST(TrustedFiles, OnlyRootsRegularFilesThatNobodyElseCanWrite) {
  // Besides creating files that root owns, the test needs the privilege to give one away with
  // chown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: root's files are the trusted ones";
  char dirName[] = "/tmp/qz7trustXXXXXX";
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName;
  auto make = [&](const char* name, mode_t mode) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(Error::isOK(writeFile(path, "7\n")));
    // chmod sets the mode exactly, whatever the umask left at creation; without it, 0664 and 0666
    // could lose their write bits and the refusals would prove nothing.
    chmod(path.c_str(), mode);
    return path;
  };
  struct {
    std::string path;
    bool trusted;
  } cases[] = {
      {make("plain", 0644), true},           {make("private", 0600), true}, {make("group-writable", 0664), false},
      {make("world-writable", 0666), false}, {dir + "/missing", false},
  };
  std::string fifo = dir + "/fifo";
  // Owner and mode would be acceptable, so only the file type can cause the refusal. A plain open
  // for reading would also wait here for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir + "/link";
  // The target is the "plain" file, which is accepted under its own name, so the refusal can only
  // come from the link.
  ASSERT_EQ(symlink(cases[0].path.c_str(), link.c_str()), 0);
  std::string other = make("others", 0644);
  // The mode alone would pass; the different owner is what must lead to the refusal.
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  // Anyone may give a file of root's a second name where the kernel allows it.
  std::string linked = make("linked", 0644), secondName = dir + "/second-name";
  // Once the second link exists, both names are refused, because the link count belongs to the
  // file and not to a name.
  ASSERT_EQ(::link(linked.c_str(), secondName.c_str()), 0);
  for (const std::string& path : {fifo, link, dir, other, linked, secondName}) {
    // Shows that a refused file leaves the caller's string as it was.
    std::string line = "unchanged";
    EXPECT_FALSE(readTrustedFirstLine(path, line)) << path << ": no fifo waits, no link is followed";
    EXPECT_EQ(line, "unchanged");
  }
  for (const auto& c : cases) {
    std::string line;
    EXPECT_EQ(readTrustedFirstLine(c.path, line), c.trusted) << c.path;
    if (c.trusted) {
      EXPECT_EQ(line, "7");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(TrustedFiles, PrivateOnesAreRootsThatNobodyElseCanOpenWhateverTheirNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: root's files are the private ones";
  char dirName[] = "/tmp/qz7privateXXXXXX";
  // This test does not use the FileTest fixture, so it makes its own directory and removes it at
  // the end.
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName;
  auto make = [&](const char* name, mode_t mode) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(Error::isOK(writeFile(path, "ok\n")));
    chmod(path.c_str(), mode);
    return path;
  };
  std::string others = make("others", 0600);
  ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  std::string named = make("named", 0600), secondName = dir + "/second-name";
  // A second hard link does not matter to readPrivateFirstLine, in contrast to
  // readTrustedFirstLine: the mode already keeps everyone else out.
  ASSERT_EQ(::link(named.c_str(), secondName.c_str()), 0);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(named.c_str(), link.c_str()), 0);
  // A believed file needs root as owner and no permission bits at all for group and others. Thus
  // 0601 fails on a single execute bit, and the symbolic link fails although the file it points to
  // is believed.
  struct {
    std::string path;
    bool believed;
  } cases[] = {
      {make("private", 0600), true},
      {make("read-only", 0400), true},
      {secondName, true},
      {make("readable", 0644), false},
      {make("group-readable", 0640), false},
      {make("others-run", 0601), false},
      {others, false},
      {link, false},
      {dir, false},
  };
  for (const auto& c : cases) {
    std::string line = "unchanged";
    EXPECT_EQ(readPrivateFirstLine(c.path, line), c.believed) << c.path;
    EXPECT_EQ(line, c.believed ? "ok" : "unchanged") << c.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(TrustedFiles, MadeFileIsBelievedUnderASecondNameAReplacementOnlyAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: root's files are the trusted ones";
  char dirName[] = "/tmp/qz7madeXXXXXX";
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName, path = dir + "/result", second = dir + "/second-name";
  // Descriptor of the file that createFileAnew made. It stays open for the whole test, and
  // openMadeFile uses it to tell that file from a replacement under the same name.
  int made;
  ASSERT_TRUE(Error::isOK(createFileAnew(path, 0644, made, "{}")));
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  // Closes the descriptor it gets, so repeated calls leave none open, and returns only whether the
  // file was accepted.
  auto believed = [&] {
    Result<int> fd = openMadeFile(path, made);
    if (fd) close(*fd);
    return fd.ok();
  };
  EXPECT_TRUE(believed()) << "the file made, whatever its names";
  // Still the same file, but the permission check applies to it as well.
  chmod(path.c_str(), 0666);
  EXPECT_FALSE(believed()) << "not once others can write it";
  chmod(path.c_str(), 0644);
  // Replaced (as a script's sed -i does): a file of root's with one link only.
  ASSERT_TRUE(Error::isOK(writeFile(dir + "/new", "{}")));
  // The path now names a different file, while the one made first lives on under the second name.
  ASSERT_EQ(rename((dir + "/new").c_str(), path.c_str()), 0);
  EXPECT_TRUE(believed());
  // Frees the second name for the replacement, whose link count then rises from 1 to 2. That count
  // is what makes the next check refuse it.
  ASSERT_EQ(unlink(second.c_str()), 0);
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  EXPECT_FALSE(believed()) << "a second name for a replacement may be a file of root's from elsewhere";
  close(made);
  std::filesystem::remove_all(dir);
}

TEST(TrustedFiles, WrittenAnewWhateverStoodThere) {
  char dirName[] = "/tmp/qz7anewXXXXXX";
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName;
  std::string victim = dir + "/victim", path = dir + "/name";
  ASSERT_TRUE(Error::isOK(writeFile(victim, "precious")));
  // A write that followed this link would overwrite the victim file.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_TRUE(Error::isOK(writeFileAnew(path, "new", 0644)));
  std::string text;
  ASSERT_TRUE(Error::isOK(readFile(victim, text)));
  EXPECT_EQ(text, "precious") << "the link was not followed";
  struct stat st;
  // lstat looks at the name itself. stat would follow a link that is still there and report the
  // victim as a regular file.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0022, 0u) << "no group or world write";
  // A fifo and a directory with a file in it: the new file takes the name; the directory is
  // moved aside whole, beside the name.
  std::string fifo = dir + "/fifo", sub = dir + "/sub";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A directory that is not empty can be neither removed with rmdir nor replaced by renaming a
  // file over it, so it has to be moved away.
  ASSERT_TRUE(Error::isOK(writeFile(sub + "/kept", "planted")));
  for (const std::string& name : {fifo, sub}) {
    EXPECT_TRUE(Error::isOK(writeFileAnew(name, "x", 0644))) << name;
    ASSERT_TRUE(Error::isOK(readFile(name, text))) << name;
    EXPECT_EQ(text, "x");
  }
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The directory moved aside keeps its old name between dots at the start of the new one: "sub"
    // becomes ".sub." plus a suffix.
    if (entry.path().filename().string().rfind(".sub.", 0) != 0) continue;
    ++aside;
    // Moved whole means that the file inside is still there with its content.
    ASSERT_TRUE(Error::isOK(readFile(entry.path().string() + "/kept", text)));
    EXPECT_EQ(text, "planted");
  }
  // Exactly one such entry, since only one directory stood in the way.
  EXPECT_EQ(aside, 1);
  std::filesystem::remove_all(dir);
}
