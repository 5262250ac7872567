// Files a writer must not replace, for the tables of every writer: an earlier
// result its user made read-only, and a name that is a loop of links. A
// rename needs only the folder's permission, so these are the cases where
// replacing by rename would go further than a plain open for writing.
//
// CI and the sandbox run as root, whose override lets it write any file: the
// read-only case runs the writer in a forked child under the ids of "nobody"
// (65534), in a folder and on a file the parent prepared for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/file_limit.h"  // FolderEntries

constexpr uid_t kNobody = 65534;

enum class Blocked {
  kReadOnly,  // the user's own earlier file, mode 0444 (owned by nobody when root)
  kLinkLoop,  // name -> name + ".loop" -> name
};

const char *BlockedName(Blocked how);

// Lets nobody make and remove files in dir (mode 0777), as it may in a folder
// of its own. False on failure.
bool OpenFolderToNobody(const std::string &dir);

// An earlier file of the user who runs the writer without the override
// (RunWithoutOverride): text in path, mode 0644, owned by nobody when this
// process is root. False on failure.
bool WriteUsersFile(const std::string &path, const std::string &text);

// Makes dir + name a file the writer must refuse, the given way; text is the
// read-only file's content. The folder should be open to nobody
// (OpenFolderToNobody) so that only the file's own state stops a writer.
// False on failure.
bool BlockFile(const std::string &dir, const std::string &name, Blocked how,
               const std::string &text);

// Runs fn in a forked child without root's override: under nobody's user and
// group (no supplementary groups) when this process is root, as itself
// otherwise. fn answers a code and may fill a text (the file a writer names);
// both come back through a pipe. The child ends with _exit, so nothing of the
// test framework and no static destructor runs in it. False when the child
// could not run or did not answer.
bool RunWithoutOverride(const std::function<int(std::string *text)> &fn, int *rc,
                        std::string *text = nullptr);

