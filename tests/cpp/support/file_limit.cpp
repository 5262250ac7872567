/*
 * Lowers the soft file-size limit for a scope and restores it afterwards. It also walks a folder
 * tree into a map keyed by relative name, giving either each regular file's bytes or, in detail
 * mode, a line describing each entry. The constructor saves the soft limit and the SIGXFSZ handler
 * before lowering the limit, and the destructor puts both back. Walk recurses with names relative
 * to the root, so nested entries come out as "sub/name".
 */
#include "support/file_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/test_files.h"

FileSizeLimit::FileSizeLimit(long long bytes) {
  struct rlimit rl;
  // When the limit cannot be read, nothing is changed and ok() stays false.
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  oldCur_ = (long long)rl.rlim_cur;
  oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  rl.rlim_cur = (rlim_t)bytes;
  ok_ = setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0) {
    rl.rlim_cur = (rlim_t)oldCur_;
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  std::signal(SIGXFSZ, oldHandler_ ? oldHandler_ : SIG_DFL);
}

namespace {

// Regular files by their bytes; with detail, every entry with its kind, mode
// and owner, and a link by its target.
void Walk(const std::string &root, const std::string &rel, bool detail,
          std::map<std::string, std::string> &out) {
  DIR *d = opendir((root + rel).c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + name;
    const std::string path = root + r;
    struct stat st;
    // lstat describes a link itself instead of following it, so a link loop is recorded as a link
    // and never recursed into.
    if (lstat(path.c_str(), &st) != 0) continue;
    char head[96];
    snprintf(head, sizeof head, "%04o %u:%u", (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
             (unsigned)st.st_gid);
    if (S_ISREG(st.st_mode)) {
      out[r] = detail ? std::string("file ") + head + "\n" + ReadWholeFile(path) : ReadWholeFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      if (detail) out[r] = std::string("folder ") + head;
      Walk(root, r + "/", detail, out);
    } else if (!detail) {
      continue;
    } else if (S_ISLNK(st.st_mode)) {
      char to[4096];
      const ssize_t n = readlink(path.c_str(), to, sizeof to);
      out[r] = "link -> " + std::string(to, n > 0 ? (size_t)n : 0);
    } else {
      out[r] = std::string("other ") + head;
    }
  }
  closedir(d);
}

std::map<std::string, std::string> Folder(const std::string &dir, bool detail) {
  std::map<std::string, std::string> out;
  // A single trailing slash is ensured so that root + rel joins cleanly; an empty dir is passed on
  // unchanged.
  Walk(dir.empty() || dir.back() == '/' ? dir : dir + "/", "", detail, out);
  return out;
}

}  // namespace

std::map<std::string, std::string> FolderSnapshot(const std::string &dir) { return Folder(dir, false); }

std::map<std::string, std::string> FolderEntries(const std::string &dir) { return Folder(dir, true); }
