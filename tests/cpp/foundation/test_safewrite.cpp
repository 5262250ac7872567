// Files written whole or not at all: under a file-size limit (a full disk) a
// failed write leaves the earlier file byte for byte and no temporary; a
// complete write replaces the file through links and keeps its permissions;
// lists are published only once every member closed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/SafeWrite.h"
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

TEST(ReplaceFile, NameAtTheLengthLimitIsReplaced) {
  TempDir tmp("safewrite");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.write(std::string(255, 'n'), kOld);
  const std::string fresh = "new\n";
  ASSERT_EQ(ReplaceFileWith(path.c_str(), fresh.data(), fresh.size()), 0);
  EXPECT_EQ(FolderSnapshot(tmp.path()), (std::map<std::string, std::string>{{std::string(255, 'n'), fresh}}));
}

TEST(ReplaceFile, DeviceIsWrittenInPlace) {
  const char msg[] = "x";
  EXPECT_EQ(ReplaceFileWith("/dev/null", msg, 1), 0);
}

}  // namespace
