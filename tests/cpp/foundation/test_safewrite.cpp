// Files written whole or not at all: under a file-size limit (a full disk) a
// failed write leaves the earlier file byte for byte and no temporary; a
// complete write replaces the file through links and keeps its permissions;
// lists are published only once every member closed. What a plain open for
// writing refuses (a file the user may not write, a loop of links) is
// refused too, though a rename could have replaced it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <string>

#include "foundation/SafeWrite.h"
#include "support/blocked_file.h"
#include "support/file_limit.h"
#include "support/test_files.h"

namespace {

const std::string kOld = "earlier content\n";

TEST(ReplaceFile, FullDiskKeepsTheEarlierFileAndLeavesNoTemporary) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.write("f.txt", kOld);
  const std::string big(4096, 'x');
  for (bool viaHelper : {false, true}) {
    SCOPED_TRACE(viaHelper);
    int rc;
    {
      FileSizeLimit lim(1024);
      ASSERT_TRUE(lim.ok());
      if (viaHelper) {
        rc = ReplaceFileWith(path.c_str(), big.data(), big.size());
      } else {
        ReplaceFile f;
        ASSERT_TRUE(f.Open(path.c_str()));
        fputs(big.c_str(), f.fp());  // unchecked, as a writer's fprintf would be
        rc = f.Commit();
      }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(FolderSnapshot(tmp.path()), (std::map<std::string, std::string>{{"f.txt", kOld}}));
  }
}

TEST(ReplaceFile, CompleteWriteReplacesThroughLinksAndKeepsPermissions) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.write("f.txt", kOld);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(symlink("f.txt", tmp.file("link.txt").c_str()), 0);
  const std::string fresh = "new\n";
  ASSERT_EQ(ReplaceFileWith(tmp.file("link.txt").c_str(), fresh.data(), fresh.size()), 0);
  EXPECT_EQ(ReadWholeFile(path), fresh);
  struct stat st;
  ASSERT_EQ(lstat(tmp.file("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(FolderSnapshot(tmp.path()).size(), 1u);  // the link is no regular file
}

TEST(ReplaceFile, MissingFolderAndDiscardTouchNothing) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  ReplaceFile f;
  EXPECT_FALSE(f.Open(tmp.file("no/such/f.txt").c_str()));
  EXPECT_EQ(f.Commit(), -1);
  const std::string path = tmp.write("f.txt", kOld);
  {
    ReplaceFile g;
    ASSERT_TRUE(g.Open(path.c_str()));
    fputs("half", g.fp());
  }  // dropped without Commit
  EXPECT_EQ(FolderSnapshot(tmp.path()), (std::map<std::string, std::string>{{"f.txt", kOld}}));
}

TEST(ReplaceFile, ListIsPublishedOnlyWhenEveryMemberClosed) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  tmp.write("a.txt", kOld);
  tmp.write("b.txt", kOld);
  const auto before = FolderSnapshot(tmp.path());
  {
    FileSizeLimit lim(1024);
    ASSERT_TRUE(lim.ok());
    ReplaceFile a, b;
    ASSERT_TRUE(a.Open(tmp.file("a.txt").c_str()));
    ASSERT_TRUE(b.Open(tmp.file("b.txt").c_str()));
    fputs("small\n", a.fp());
    fputs(std::string(4096, 'y').c_str(), b.fp());
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), -1);
  }  // a is dropped unpublished with b
  EXPECT_EQ(FolderSnapshot(tmp.path()), before);
}

// The temporary's name holds the counter: whatever its digits (one, or the
// twenty of its largest values), a name of the full 255 bytes is replaced.
TEST(ReplaceFile, NameAtTheLengthLimitIsReplacedWhateverTheCounter) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  const std::string name(255, 'n');
  const std::string path = tmp.write(name, kOld);
  for (unsigned long counter : {0ul, 9ul, 4294967295ul, ULONG_MAX - 1}) {
    SCOPED_TRACE(counter);
    ReplaceFileCounter_ForTest(counter);
    const std::string fresh = "new " + std::to_string(counter) + "\n";
    ASSERT_EQ(ReplaceFileWith(path.c_str(), fresh.data(), fresh.size()), 0) << strerror(errno);
    EXPECT_EQ(FolderSnapshot(tmp.path()), (std::map<std::string, std::string>{{name, fresh}}));
  }
  ReplaceFileCounter_ForTest(0);
}

// Which names are replaced and which refused, as a plain open for writing
// would judge them. Cases marked withoutOverride run in a child without
// root's override (support/blocked_file.h); the others as this process (root
// in CI, whose override writes a read-only file). A refusal answers -1 with
// errno set and leaves every entry of the folder as it was; a replacement
// gives the file the name resolves to the new bytes with its earlier mode,
// keeps the links and leaves no temporary.
TEST(ReplaceFile, ReplacesWhatAnOpenWouldWriteAndRefusesTheRest) {
  const bool root = geteuid() == 0;
  using Make = std::function<bool(const std::string &dir)>;
  // f.txt as this process's file, as the file of the user the child runs
  // as, or as another user's, with the given mode; then, when links > 0,
  // l0 -> l1 -> ... -> f.txt.
  auto mine = [](mode_t mode, int links = 0) -> Make {
    return [=](const std::string &d) {
      if (!WriteWholeFile(d + "f.txt", kOld) || chmod((d + "f.txt").c_str(), mode) != 0) return false;
      for (int k = 0; k < links; ++k) {
        const std::string to = k + 1 < links ? "l" + std::to_string(k + 1) : "f.txt";
        if (symlink(to.c_str(), (d + "l" + std::to_string(k)).c_str()) != 0) return false;
      }
      return true;
    };
  };
  auto users = [](mode_t mode, int links = 0) -> Make {
    return [=](const std::string &d) {
      return WriteUsersFile(d + "f.txt", kOld) && chmod((d + "f.txt").c_str(), mode) == 0 &&
             (links == 0 || symlink("f.txt", (d + "l0").c_str()) == 0);
    };
  };
  auto others = [](mode_t mode) -> Make {
    return [=](const std::string &d) {
      return WriteOtherUsersFile(d + "f.txt", kOld) && chmod((d + "f.txt").c_str(), mode) == 0;
    };
  };
  auto loop = [](bool linkedTo) -> Make {
    return [=](const std::string &d) {
      return BlockFile(d, "f.txt", Blocked::kLinkLoop, "") &&
             (!linkedTo || symlink("f.txt", (d + "l0").c_str()) == 0);
    };
  };
  struct Case {
    const char *what;
    Make make;
    const char *name;      // the name written
    const char *resolved;  // the file it resolves to ("": refused)
    bool withoutOverride;
    int err;  // errno of the refusal
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"the user's writable file", users(0640), "f.txt", "f.txt", true, 0},
      {"the user's file made read-only", users(0444), "f.txt", "", true, EACCES},
      {"a link to the user's read-only file", users(0444, 1), "l0", "", true, EACCES},
      {"another user's file", others(0644), "f.txt", "", true, EACCES, true},
      {"a read-only file, with root's override", mine(0444), "f.txt", "f.txt", false, 0, true},
      {"a loop of links", loop(false), "f.txt", "", false, ELOOP},
      {"a link into a loop", loop(true), "l0", "", false, ELOOP},
      {"40 links to a file (as many as the kernel follows)", mine(0600, 40), "l0", "f.txt", false, 0},
      {"41 links to a file", mine(0600, 41), "l0", "", false, ELOOP},
      {"a link to a file still to be made",
       [](const std::string &d) { return symlink("new.txt", (d + "l0").c_str()) == 0; }, "l0", "new.txt", false, 0},
      {"a file in place of a folder", mine(0644), "f.txt/x", "", false, ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // no other user, no override to show
    TempDir tmp("safewrite");
    ASSERT_TRUE(tmp.ok());
    OPEN_FOLDER_WITHOUT_OVERRIDE(tmp.path());
    ASSERT_TRUE(c.make(tmp.path()));
    const auto before = FolderEntries(tmp.path());
    const std::string path = tmp.file(c.name);
    const std::string fresh = "new\n";
    auto write = [&](std::string *) {
      return ReplaceFileWith(path.c_str(), fresh.data(), fresh.size()) == 0 ? 0 : errno;
    };
    int err = -1;
    if (c.withoutOverride)
      ASSERT_TRUE(RunWithoutOverride(write, &err));
    else
      err = write(nullptr);
    EXPECT_EQ(err, c.err) << strerror(err);
    const auto after = FolderEntries(tmp.path());
    if (!*c.resolved) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Every entry as it was but the resolved file, which holds the new
    // bytes with its earlier mode and owner (a new file: the umask's).
    EXPECT_EQ(ReadWholeFile(tmp.file(c.resolved)), fresh);
    auto expected = before;
    const auto was = before.find(c.resolved);
    if (was != before.end())
      expected[c.resolved] = was->second.substr(0, was->second.find('\n') + 1) + fresh;
    else
      expected[c.resolved] = after.count(c.resolved) ? after.at(c.resolved) : "missing";
    EXPECT_EQ(after, expected);
  }
}

// Devices and FIFOs are written in place: nothing to keep, and they stay
// what they are.
TEST(ReplaceFile, FifoIsWrittenInPlace) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  const std::string fifo = tmp.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string msg = "through the pipe";
  EXPECT_EQ(ReplaceFileWith(fifo.c_str(), msg.data(), msg.size()), 0);
  char buf[64] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), (ssize_t)msg.size());
  close(reader);
  EXPECT_EQ(std::string(buf), msg);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(FolderEntries(tmp.path()).size(), 1u);
}

TEST(ReplaceFile, DeviceIsWrittenInPlace) {
  const char msg[] = "x";
  EXPECT_EQ(ReplaceFileWith("/dev/null", msg, 1), 0);
}

}  // namespace
