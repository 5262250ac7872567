// Which file a path names: two names of one file are one file whatever
// ".", "..", links (to existing files or to files still to be made) or hard
// links they go through; different files, or a file and a missing folder,
// are not.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/FileIdentity.h"
#include "support/test_files.h"

namespace {

TEST(FileIdentity, NamesOfOneFileAgreeAndOthersDoNot) {
  TempDir tmp("fileid");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();  // ends in '/'
  ASSERT_EQ(mkdir((d + "sub").c_str(), 0755), 0);
  tmp.write("a.csv", "a");
  tmp.write("b.csv", "b");
  ASSERT_EQ(symlink((d + "a.csv").c_str(), (d + "la.csv").c_str()), 0);
  ASSERT_EQ(symlink("new.csv", (d + "lnew.csv").c_str()), 0);  // to a file not made yet
  ASSERT_EQ(symlink("la.csv", (d + "lla.csv").c_str()), 0);    // a link to a link
  ASSERT_EQ(link((d + "a.csv").c_str(), (d + "ha.csv").c_str()), 0);
  ASSERT_EQ(symlink(d.c_str(), (d + "sub/up").c_str()), 0);    // a folder link

  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {d + "a.csv", d + "a.csv", true},
      {d + "a.csv", d + "./a.csv", true},
      {d + "a.csv", d + "sub/../a.csv", true},
      {d + "a.csv", d + "la.csv", true},
      {d + "a.csv", d + "lla.csv", true},
      {d + "a.csv", d + "ha.csv", true},
      {d + "a.csv", d + "sub/up/a.csv", true},
      {d + "new.csv", d + "lnew.csv", true},
      {d + "new.csv", d + "sub/../new.csv", true},
      {d + "a.csv", d + "b.csv", false},
      {d + "new.csv", d + "sub/new.csv", false},
      {d + "a.csv", d + "none/a.csv", false},
      {d + "none/x.csv", d + "none/y.csv", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(SameFile(c.a.c_str(), c.b.c_str()), c.same);
  }
  // Looking never makes the file.
  EXPECT_FALSE(FileExists(d + "new.csv"));
}

}  // namespace
