// The scratch root of the tests (support/scratch_dir.h): every scratch
// folder and file goes under $TMPDIR when it is set, under /tmp otherwise,
// and the helpers built on it (TempDir, the particle tests' ScratchDir)
// follow it. A helper that wrote to a fixed folder would escape a sandbox
// or fill a small /tmp that TMPDIR was set to avoid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "particles/particles_test_util.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace {

// Sets or unsets TMPDIR for the scope and puts back what was there.
class TmpdirAs {
 public:
  explicit TmpdirAs(const char *value) {
    const char *old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpdirAs() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  TmpdirAs(const TmpdirAs &) = delete;
  TmpdirAs &operator=(const TmpdirAs &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

bool IsFolder(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when p is a direct child of folder whose name starts with prefix.
bool ChildOf(const std::string &p, const std::string &folder, const std::string &prefix) {
  std::string q = p;
  if (q.size() > 1 && q.back() == '/') q.pop_back();
  const std::filesystem::path path(q);
  return path.parent_path() == std::filesystem::path(folder) &&
         path.filename().string().rfind(prefix, 0) == 0;
}

TEST(ScratchRoot, FollowsTmpdirElseTmp) {
  struct Case {
    const char *what;
    const char *tmpdir;  // nullptr: unset
    const char *root;
  };
  const Case cases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"a folder", "/scratch/ci", "/scratch/ci"},
      {"final slash", "/scratch/ci/", "/scratch/ci"},
      {"final slashes", "/scratch/ci//", "/scratch/ci"},
      {"relative", "work/tmp", "work/tmp"},
      {"the root folder", "/", "/"},
  };
  for (const Case &c : cases) {
    TmpdirAs env(c.tmpdir);
    EXPECT_EQ(ScratchRoot(), c.root) << c.what;
    // TMPDIR wins over shared memory too.
    if (c.tmpdir && *c.tmpdir) {
      EXPECT_EQ(ScratchRoot(true), c.root) << c.what;
    }
  }
  TmpdirAs unset(nullptr);
  EXPECT_EQ(ScratchRoot(true), access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
}

// Every maker of scratch folders and files puts them under TMPDIR, and
// under /tmp once it is unset.
TEST(ScratchRoot, FoldersAndFilesAreMadeUnderIt) {
  std::string root;
  {
    TmpdirAs unset(nullptr);
    root = MakeScratchDir("velix_scratchroot_");
    ASSERT_TRUE(ChildOf(root, "/tmp", "velix_scratchroot_")) << root;
  }
  struct Maker {
    const char *what;
    const char *prefix;
    // Makes one, checks it is there and gives its path.
    std::string (*make)();
  };
  static const Maker kMakers[] = {
      {"MakeScratchDir", "velix_a_",
       [] {
         const std::string d = MakeScratchDir("velix_a_");
         EXPECT_TRUE(IsFolder(d)) << d;
         rmdir(d.c_str());
         return d;
       }},
      {"MakeScratchFile", "velix_b_",
       [] {
         const std::string f = MakeScratchFile("velix_b_");
         EXPECT_TRUE(FileExists(f)) << f;
         unlink(f.c_str());
         return f;
       }},
      {"TempDir", "velix_c_",
       [] {
         std::string p;
         {
           TempDir t("velix_c");
           EXPECT_TRUE(t.ok());
           EXPECT_TRUE(FileExists(t.write("x", "x")));
           p = t.path();
         }
         EXPECT_FALSE(FileExists(p)) << p;  // removed with its file
         return p;
       }},
      {"particles ScratchDir", "velix_particles_",
       [] {
         std::string p;
         {
           particles_test::ScratchDir s;
           EXPECT_TRUE(IsFolder(s.path())) << s.path();
           p = s.path();
         }
         EXPECT_FALSE(FileExists(p)) << p;
         return p;
       }},
  };
  for (const Maker &m : kMakers) {
    {
      TmpdirAs env((root + "/").c_str());
      EXPECT_TRUE(ChildOf(m.make(), root, m.prefix)) << m.what;
    }
    TmpdirAs unset(nullptr);
    EXPECT_TRUE(ChildOf(m.make(), "/tmp", m.prefix)) << m.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root));
  // A TMPDIR that cannot be written is not swapped for another folder
  // behind the caller's back: nothing is made.
  {
    TmpdirAs env((root + "/none").c_str());
    EXPECT_EQ(MakeScratchDir("velix_d_"), "");
    EXPECT_EQ(MakeScratchFile("velix_d_"), "");
    TempDir t("velix_d");
    EXPECT_FALSE(t.ok());
  }
  EXPECT_TRUE(std::filesystem::is_empty(root));
  rmdir(root.c_str());
}

}  // namespace
