// Which file a path names, for the guards that refuse two outputs on one
// file (calibration point lists) or an output on its input (pre-processing):
// names compared as text miss "tA" against "./tA", ".." and links.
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

// What a name designates, so that two names of one file compare equal
// whatever ".", ".." or links they go through: an existing file by its
// device and inode, a file still to be made by its folder's device and inode
// and its own name; a folder that cannot be reached keeps the name as given
// (its file cannot be opened, so it is no other file).
std::string FileIdentity(const std::string &name);

// True when a and b name the same file (FileIdentity).
bool SameFile(const char *a, const char *b);
