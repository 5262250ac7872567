// Which file a path names, for the guards that refuse two outputs on one
// file (calibration point lists) or an output on its input (pre-processing,
// the batch jobs): names compared as text miss "tA" against "./tA", ".." and
// links.
//
// Thread safety: no shared state; the answers follow the file system at the
// moment of the call.
#pragma once

#include <string>

// The path a name writes to once the symbolic links of its last component
// are followed (the folders on the way are followed by the kernel itself);
// a link to a file that does not exist yet gives that file's path; a loop of
// links (or a chain longer than the kernel follows) gives the name as given,
// which no open or stat can pass (ELOOP).
std::string FollowLinks(std::string path);

// What a name designates, in parts: kind 'F' an existing file, by its device
// and inode; 'D' a file still to be made, by its folder's device and inode
// and its own name; 'N' a name whose folder cannot be reached, kept as given
// (its file cannot be opened, so it is no other file). Two names of one file
// have equal identities whatever ".", ".." or links they go through.
struct IdentitaFile {
  char tipo = 'N';
  unsigned long long dev = 0, ino = 0;
  std::string nome;  // 'D': the file's own name; 'N': the name as given
  bool operator==(const IdentitaFile &o) const {
    return tipo == o.tipo && dev == o.dev && ino == o.ino && nome == o.nome;
  }
  bool operator<(const IdentitaFile &o) const {
    if (tipo != o.tipo) return tipo < o.tipo;
    if (dev != o.dev) return dev < o.dev;
    if (ino != o.ino) return ino < o.ino;
    return nome < o.nome;
  }
};
IdentitaFile IdentitaDi(const std::string &name);

// The same identity as one text ("F<dev>:<ino>", "D<dev>:<ino>/<name>",
// "N<name>"), for names compared one against another.
std::string FileIdentity(const std::string &name);

// True when a and b name the same file (FileIdentity).
bool SameFile(const char *a, const char *b);
