// Which file a path names (contract in FileIdentity.h).
#include "foundation/FileIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The folder of a path ("." for a bare name) and its last component.
std::string DirOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FollowLinks(std::string path) {
  const std::string name = path;
  // The kernel's own limit: a longer chain is one it would not follow either.
  for (int hop = 0; hop <= 40; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hop == 40) break;
    std::vector<char> buf((size_t)st.st_size + 2 > 4096 ? (size_t)st.st_size + 2 : 4096);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || (size_t)n >= buf.size()) return path;
    const std::string target(buf.data(), (size_t)n);
    path = target[0] == '/' ? target : DirOf(path) + "/" + target;
  }
  // A loop, or a chain too long: the name as given, on which every open and
  // stat answers ELOOP, rather than whichever link the walk stopped on.
  return name;
}

IdentitaFile IdentitaDi(const std::string &name) {
  const std::string path = FollowLinks(name);
  IdentitaFile id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.tipo = 'F';
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
  } else if (stat(DirOf(path).c_str(), &st) == 0) {
    id.tipo = 'D';
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    id.nome = BaseOf(path);
  } else {
    id.nome = name;
  }
  return id;
}

std::string FileIdentity(const std::string &name) {
  const IdentitaFile id = IdentitaDi(name);
  if (id.tipo == 'N') return "N" + id.nome;
  std::string t = std::string(1, id.tipo) + std::to_string(id.dev) + ":" + std::to_string(id.ino);
  return id.tipo == 'D' ? t + "/" + id.nome : t;
}

bool SameFile(const char *a, const char *b) { return FileIdentity(a) == FileIdentity(b); }
