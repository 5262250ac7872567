#include "support/blocked_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/limited_child.h"
#include "support/test_files.h"

const char *BlockedName(Blocked how) {
  return how == Blocked::kReadOnly ? "read-only file" : "loop of links";
}

bool OpenFolderToNobody(const std::string &dir) { return chmod(dir.c_str(), 0777) == 0; }

bool WriteUsersFile(const std::string &path, const std::string &text) {
  if (!WriteWholeFile(path, text) || chmod(path.c_str(), 0644) != 0) return false;
  return geteuid() != 0 || chown(path.c_str(), kNobody, kNobody) == 0;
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
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 ||
                               setresgid(kNobody, kNobody, kNobody) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0))
          _exit(2);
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
