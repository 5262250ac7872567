// The child without root's override (support/blocked_file.h) on which the
// writers' and the jobs' refusal tests rely: the modes of files and folders
// bind it as they bind an ordinary user, it reaches the folders this process
// made under a private root (mode 0700, as mktemp -d makes TMPDIR), and a
// folder it cannot reach is named instead of failing the tests that need it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/blocked_file.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace {

// The effective capabilities of the calling process, from its status.
std::string EffectiveCapabilities() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("CapEff:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  return "?";
}

// errno of opening path with flags (0: it opened).
int OpenError(const std::string &path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// A private root (mode 0700) with a folder made in it, removed with all
// that was made in them.
class PrivateRoot {
 public:
  PrivateRoot() : root_(MakeScratchDir("velix_private_")) {
    if (!root_.empty() && mkdir((root_ + "/work").c_str(), 0700) == 0) work_ = root_ + "/work/";
  }
  ~PrivateRoot() {
    if (root_.empty()) return;
    // Folders a case closed are opened again first, so that an ordinary
    // user can remove what is in them.
    std::error_code ec;
    chmod(root_.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
  }
  PrivateRoot(const PrivateRoot &) = delete;
  PrivateRoot &operator=(const PrivateRoot &) = delete;
  const std::string &root() const { return root_; }
  const std::string &work() const { return work_; }

 private:
  std::string root_, work_;
};

// Each kind of file or folder, opened by the child the given way: what an
// ordinary user meets. Only root's own override (the parent's) writes or
// reads past the modes.
TEST(RunWithoutOverride, ModesBindTheChildAsAnOrdinaryUser) {
  PrivateRoot p;
  ASSERT_FALSE(p.work().empty());
  struct stat st;
  ASSERT_EQ(stat(p.root().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0700u);
  const std::string &d = p.work();
  OPEN_FOLDER_WITHOUT_OVERRIDE(d);
  // Readied for the child, the folder stays closed to every other user.
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteUsersFile(d + "mine.txt", "mine\n"));
  ASSERT_TRUE(BlockFile(d, "read-only.txt", Blocked::kReadOnly, "earlier\n"));
  ASSERT_TRUE(WriteUsersFile(d + "closed.txt", "closed\n"));
  ASSERT_EQ(chmod((d + "closed.txt").c_str(), 0), 0);
  ASSERT_EQ(mkdir((d + "read-only/").c_str(), 0555), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_TRUE(WriteOtherUsersFile(d + "others.txt", "others\n"));
  }
  struct Case {
    const char *what, *name;
    int flags, err;
    bool needsRoot;
  };
  const Case cases[] = {
      {"its user's file, written", "mine.txt", O_WRONLY, 0, false},
      {"a new file in its folder", "new.txt", O_WRONLY | O_CREAT, 0, false},
      {"its file made read-only, written", "read-only.txt", O_WRONLY, EACCES, false},
      {"its file of mode 000, read", "closed.txt", O_RDONLY, EACCES, false},
      {"a file in a read-only folder", "read-only/new.txt", O_WRONLY | O_CREAT, EACCES, false},
      {"another user's file, written", "others.txt", O_WRONLY, EACCES, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    int err = -1;
    ASSERT_TRUE(RunWithoutOverride([&](std::string *) { return OpenError(d + c.name, c.flags); }, &err));
    EXPECT_EQ(err, c.err) << std::strerror(err);
    // Root itself passes every mode: the child is what makes them bind.
    if (root) {
      EXPECT_EQ(OpenError(d + c.name, c.flags), 0);
    }
  }
  // No capability is left to it, whoever this process is.
  std::string caps;
  int rc = -1;
  ASSERT_TRUE(RunWithoutOverride(
      [](std::string *t) {
        *t = EffectiveCapabilities();
        return 0;
      },
      &rc, &caps));
  EXPECT_EQ(caps, "0000000000000000");
  // What it makes is its user's, this process's.
  ASSERT_EQ(stat((d + "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

// A folder on the way that the child may not search is named, and so is the
// folder itself when nothing can be made in it; a folder it reaches gives "".
TEST(ClosedWithoutOverride, NamesTheFolderThatStopsTheChild) {
  PrivateRoot p;
  ASSERT_FALSE(p.work().empty());
  const std::string inner = p.work() + "inner/";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  EXPECT_EQ(ClosedWithoutOverride(inner), "");
  EXPECT_EQ(ClosedWithoutOverride(p.root()), "");
  // Not searchable, even by its owner: root reaches it by its override only.
  const std::string closed = p.root() + "/work";
  ASSERT_EQ(chmod(closed.c_str(), 0600), 0);
  EXPECT_EQ(ClosedWithoutOverride(inner), "a child without root's override cannot reach " + inner +
                                              ": " + closed + " is closed to it (" +
                                              std::strerror(EACCES) + ")");
  ASSERT_EQ(chmod(closed.c_str(), 0500), 0);
  EXPECT_EQ(ClosedWithoutOverride(closed), "a child without root's override cannot make files in " +
                                               closed + " (" + std::strerror(EACCES) + ")");
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  // The probe leaves nothing behind.
  EXPECT_TRUE(FolderEntries(inner).empty());
  EXPECT_EQ(FolderEntries(p.work()).size(), 1u);
}

}  // namespace
