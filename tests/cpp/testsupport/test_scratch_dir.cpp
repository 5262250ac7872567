// The scratch root of the tests (support/scratch_dir.h): every scratch
// folder and file goes under $TMPDIR when it is set, under /tmp otherwise,
// and the helpers built on it (TempDir, the particle tests' ScratchDir)
// follow it. A helper that wrote to a fixed folder would escape a sandbox
// or fill a small /tmp that TMPDIR was set to avoid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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

// GoogleTest's capture of stdout and stderr (support/captured_streams.cpp)
// writes where TMPDIR says, into a file whose name is gone while it is
// written (a test killed meanwhile leaves nothing anywhere), and gives back
// whatever reached the stream: stdio, plain writes, a forked child's, more
// than a pipe holds, both streams at once. The streams are as they were
// after.
TEST(ScratchRoot, CapturedStreamsLeaveNoFileAndComeBackWhole) {
  struct stat outBefore, errBefore;
  ASSERT_EQ(fstat(STDOUT_FILENO, &outBefore), 0);
  ASSERT_EQ(fstat(STDERR_FILENO, &errBefore), 0);
  const std::string root = MakeScratchDir("velix_capture_");
  ASSERT_FALSE(root.empty());
  std::string out, err, heldOut, heldErr;
  std::vector<std::string> entries;
  const std::string big(3 << 20, 'x');  // far more than a pipe's buffer
  {
    TmpdirAs env(root.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Where the streams go meanwhile, and what the scratch root holds.
    char to[4096];
    ssize_t n = readlink("/proc/self/fd/1", to, sizeof to);
    heldOut.assign(to, n > 0 ? static_cast<size_t>(n) : 0);
    n = readlink("/proc/self/fd/2", to, sizeof to);
    heldErr.assign(to, n > 0 ? static_cast<size_t>(n) : 0);
    for (const auto &e : std::filesystem::directory_iterator(root))
      entries.push_back(e.path().string());
    std::printf("printf ");
    std::cout << "cout " << std::flush;
    if (write(STDOUT_FILENO, "write ", 6) != 6) std::perror("write");
    std::fputs("to stderr", stderr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      std::printf("child ");
      std::fflush(stdout);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::fwrite(big.data(), 1, big.size(), stdout);
    std::printf(" end");  // left in stdio's buffer: flushed by the read
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(out, "printf cout write child " + big + " end");
  EXPECT_EQ(err, "to stderr");
  EXPECT_TRUE(entries.empty()) << entries.front();
  for (const std::string &held : {heldOut, heldErr}) {
    EXPECT_EQ(held.rfind(root + "/", 0), 0u) << held;
    EXPECT_EQ(held.size() - held.rfind(" (deleted)"), 10u) << held;
  }
  struct stat outAfter, errAfter;
  ASSERT_EQ(fstat(STDOUT_FILENO, &outAfter), 0);
  ASSERT_EQ(fstat(STDERR_FILENO, &errAfter), 0);
  EXPECT_EQ(outAfter.st_ino, outBefore.st_ino);
  EXPECT_EQ(errAfter.st_ino, errBefore.st_ino);
  EXPECT_TRUE(std::filesystem::is_empty(root));
  rmdir(root.c_str());
}

}  // namespace
