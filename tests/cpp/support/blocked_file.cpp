#include "support/blocked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

namespace {

bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, (size_t)n);
  }
}

}  // namespace

bool RunWithoutOverride(const std::function<int(std::string *text)> &fn, int *rc,
                        std::string *text) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fflush(nullptr);  // nothing buffered here is written again by the child
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0))
      _exit(2);
    std::string t;
    const int r = fn(&t);
    std::string answer(reinterpret_cast<const char *>(&r), sizeof r);
    answer += t;
    _exit(WriteAll(fds[1], answer) ? 0 : 3);
  }
  close(fds[1]);
  const std::string answer = ReadAll(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.size() < sizeof(int)) return false;
  memcpy(rc, answer.data(), sizeof(int));
  if (text) *text = answer.substr(sizeof(int));
  return true;
}

namespace {

void Walk(const std::string &root, const std::string &rel, std::map<std::string, std::string> &out) {
  DIR *d = opendir((root + rel).c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + name;
    const std::string path = root + r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char head[96];
    snprintf(head, sizeof head, "%04o %u:%u", (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
             (unsigned)st.st_gid);
    if (S_ISREG(st.st_mode)) {
      out[r] = std::string("file ") + head + "\n" + ReadWholeFile(path);
    } else if (S_ISLNK(st.st_mode)) {
      char to[4096];
      const ssize_t n = readlink(path.c_str(), to, sizeof to);
      out[r] = "link -> " + std::string(to, n > 0 ? (size_t)n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[r] = std::string("folder ") + head;
      Walk(root, r + "/", out);
    } else {
      out[r] = std::string("other ") + head;
    }
  }
  closedir(d);
}

}  // namespace

std::map<std::string, std::string> FolderEntries(const std::string &dir) {
  std::map<std::string, std::string> out;
  Walk(dir.empty() || dir.back() == '/' ? dir : dir + "/", "", out);
  return out;
}
