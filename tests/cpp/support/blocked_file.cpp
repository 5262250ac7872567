#include "support/blocked_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

// Drops every capability of the calling process (root's override, which
// reads, writes and searches whatever the modes say, among them) from all
// its sets, keeping its user and groups. Securebits make an exec by uid 0
// give none back, where the process may set them (it holds CAP_SETPCAP
// until the drop); the children here never exec. False, errno set, when
// the capabilities could not be dropped.
bool DropOverride() {
  prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0);
#ifdef PR_CAP_AMBIENT
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
#endif
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &head, none) == 0;
}

}  // namespace

const char *BlockedName(Blocked how) {
  return how == Blocked::kReadOnly ? "read-only file" : "loop of links";
}

bool OpenFolderToNobody(const std::string &dir) { return chmod(dir.c_str(), 0700) == 0; }

std::string ClosedWithoutOverride(const std::string &dir) {
  const ChildOutcome o = RunLimitedChild(
      [&dir]() -> std::string {
        if (!DropOverride())
          return "root's override could not be dropped (" + std::string(strerror(errno)) + ")";
        // Each folder from the first down to dir, searched: the first one
        // closed is named.
        std::string path = dir;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
          const std::string folder = path.substr(0, at);
          const int fd = open((folder + "/.").c_str(), O_PATH | O_DIRECTORY);
          if (fd < 0)
            return "a child without root's override cannot reach " + dir + ": " + folder +
                   " is closed to it (" + strerror(errno) + ")";
          close(fd);
          if (at == std::string::npos) break;
        }
        // And a file made and removed in dir.
        std::string name = path + "/.velix_reach_XXXXXX";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0)
          return "a child without root's override cannot make files in " + dir + " (" +
                 strerror(errno) + ")";
        close(fd);
        unlink(buf.data());
        return "";
      },
      30, 64);
  return o.exited ? o.text : "the probe of " + dir + " without root's override " + o.describe();
}

bool WriteUsersFile(const std::string &path, const std::string &text) {
  return WriteWholeFile(path, text) && chmod(path.c_str(), 0644) == 0;
}

bool WriteOtherUsersFile(const std::string &path, const std::string &text) {
  return WriteUsersFile(path, text) && chown(path.c_str(), kNobody, kNobody) == 0;
}

bool BlockFile(const std::string &dir, const std::string &name, Blocked how,
               const std::string &text) {
  const std::string path = dir + name;
  if (how == Blocked::kReadOnly) return WriteUsersFile(path, text) && chmod(path.c_str(), 0444) == 0;
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return symlink((base + ".loop").c_str(), path.c_str()) == 0 &&
         symlink(base.c_str(), (path + ".loop").c_str()) == 0;
}

bool RunWithoutOverride(const std::function<int(std::string *text)> &fn, int *rc,
                        std::string *text) {
  // The child ends with _exit: nothing of the test framework and no static
  // destructor runs in it. Its answer is the code's bytes, then the text.
  const ChildOutcome o = RunLimitedChild(
      [&fn]() -> std::string {
        if (!DropOverride()) _exit(2);
        std::string t;
        const int r = fn(&t);
        return std::string(reinterpret_cast<const char *>(&r), sizeof r) + t;
      },
      120, 1024);
  if (!o.exited || o.text.size() < sizeof(int)) return false;
  memcpy(rc, o.text.data(), sizeof(int));
  if (text) *text = o.text.substr(sizeof(int));
  return true;
}
