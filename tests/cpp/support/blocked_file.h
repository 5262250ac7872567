// Files a writer must not replace, for the tables of every writer: an earlier
// result its user made read-only, and a name that is a loop of links. A
// rename needs only the folder's permission, so these are the cases where
// replacing by rename would go further than a plain open for writing.
//
// CI and the sandbox run as root, whose override lets it write any file: the
// read-only case runs the writer in a forked child without that override
// (RunWithoutOverride), on a file the parent prepared for it. The child
// keeps this process's user and drops every capability instead of taking
// another user's ids: it reaches every folder this process made, wherever
// TMPDIR points (a private one of mode 0700, as mktemp -d makes it,
// included), and no folder needs opening to other users for it. Its files
// and folders are its user's own; "nobody" (kNobody) stands for another
// user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "support/file_limit.h"  // FolderEntries

constexpr uid_t kNobody = 65534;

enum class Blocked {
  kReadOnly,  // the user's own earlier file, mode 0444
  kLinkLoop,  // name -> name + ".loop" -> name
};

const char *BlockedName(Blocked how);

// Lets the child of RunWithoutOverride make and remove files in dir, a
// folder this process made: mode 0700 (its user's, closed to every other
// user). False on failure. (Named for the user such children once ran as.)
bool OpenFolderToNobody(const std::string &dir);

// "" when the child of RunWithoutOverride can make and remove files in dir,
// else why not, naming the folder that stops it: a folder on the way that
// its user may not search (TMPDIR another user's private folder, with root
// reaching it only through its override), or the override that could not be
// dropped.
std::string ClosedWithoutOverride(const std::string &dir);

// For a test body: readies dir for RunWithoutOverride (OpenFolderToNobody)
// and skips the test, with the reason, when its child could not reach dir
// (ClosedWithoutOverride). Returns from the enclosing function on a skip or
// a failure (a helper's caller checks IsSkipped()).
#define OPEN_FOLDER_WITHOUT_OVERRIDE(dir)                                    \
  do {                                                                       \
    const std::string velixOpenDir_ = (dir);                                 \
    ASSERT_TRUE(OpenFolderToNobody(velixOpenDir_)) << velixOpenDir_;         \
    const std::string velixClosed_ = ClosedWithoutOverride(velixOpenDir_);   \
    if (!velixClosed_.empty()) GTEST_SKIP() << velixClosed_;                 \
  } while (0)

// An earlier file of the user who runs the writer without the override
// (RunWithoutOverride): text in path, mode 0644, owned by this process's
// user. False on failure.
bool WriteUsersFile(const std::string &path, const std::string &text);

// A file of another user than the one RunWithoutOverride runs as: text in
// path, mode 0644, owned by nobody. Needs root (chown). False on failure.
bool WriteOtherUsersFile(const std::string &path, const std::string &text);

// Makes dir + name a file the writer must refuse, the given way; text is the
// read-only file's content. The folder should be ready for the writer
// (OpenFolderToNobody) so that only the file's own state stops it. False on
// failure.
bool BlockFile(const std::string &dir, const std::string &name, Blocked how,
               const std::string &text);

// Runs fn in a forked child without root's override: this process's user
// and groups with every capability dropped (for good: none comes back
// through an exec), so that the modes of files and folders bind it as they
// bind an ordinary user. fn answers a code and may fill a text (the file a
// writer names); both come back through a pipe. The child ends with _exit,
// so nothing of the test framework and no static destructor runs in it.
// False when the child could not run or did not answer.
bool RunWithoutOverride(const std::function<int(std::string *text)> &fn, int *rc,
                        std::string *text = nullptr);
