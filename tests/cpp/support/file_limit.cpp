#include "support/file_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support/test_files.h"

FileSizeLimit::FileSizeLimit(long long bytes) {
  struct rlimit rl;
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

void Walk(const std::string &root, const std::string &rel, std::map<std::string, std::string> &out) {
  DIR *d = opendir((root + rel).c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel + name;
    struct stat st;
    if (lstat((root + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Walk(root, r + "/", out);
    else if (S_ISREG(st.st_mode))
      out[r] = ReadWholeFile(root + r);
  }
  closedir(d);
}

}  // namespace

std::map<std::string, std::string> FolderSnapshot(const std::string &dir) {
  std::map<std::string, std::string> out;
  Walk(dir.empty() || dir.back() == '/' ? dir : dir + "/", "", out);
  return out;
}
