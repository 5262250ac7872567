// Files written whole or not at all.
//
// A writer that replaces a user's file must not leave it cut at the point
// where the disk filled: the new content goes to a temporary file beside the
// target (same folder, so the rename stays on one file system), every write
// and the close are checked, and only a complete file is renamed over the
// target. After any failure the earlier file is intact, byte for byte, and
// the temporary is removed.
//
// The target is the file the name resolves to once links are followed, so a
// link to a result file keeps pointing at the new result. A target that
// exists and is not a regular file (a FIFO, /dev/null, a terminal) is
// written in place: there is nothing to keep and it cannot be renamed over.
//
// A rename needs only the folder's permission, so what a plain open for
// writing would refuse is refused before anything is made: an existing file
// the user may not write (made read-only; root keeps its override) and a
// name that cannot be opened at all (a loop of links). The file, or the
// links, stay as they are. A link to a file still to be made makes that file.
//
// Thread safety: each ReplaceFile is used by one thread; temporaries carry
// the process id and a process-wide atomic counter, so threads writing into
// one folder never share a name.
//
// Lists written together (all or none): Open and write every file, Close
// each (checked), then Publish each. Only a rename can still fail after the
// last close, and renames within a folder fail only when the folder itself
// goes away.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class ReplaceFile {
public:
    ReplaceFile() = default;
    ReplaceFile(const ReplaceFile &) = delete;
    ReplaceFile &operator=(const ReplaceFile &) = delete;
    ~ReplaceFile();  // discards an unpublished temporary

    // Creates the temporary for path; false (errno kept) when it cannot be
    // created (a missing or read-only folder) or the target may not be
    // replaced (EACCES for a file the user may not write, ELOOP for a loop of
    // links).
    bool Open(const char *path);
    FILE *fp() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }

    // Flushes and closes the stream; -1 when any write or the close failed
    // (the stream's error flag covers every earlier fprintf/fwrite/fputc).
    // The temporary is kept for Publish; on failure it is removed.
    int Close();
    // Renames the closed temporary over the target; -1 (temporary removed)
    // on failure or when Close did not succeed first.
    int Publish();
    // Close then Publish.
    int Commit();
    // Closes and removes the temporary; the target is untouched.
    void Discard();

    // The file that Publish replaces (links followed).
    const std::string &Target() const { return target_; }

private:
    FILE *fp_ = nullptr;
    std::string target_;
    std::string temp_;  // empty when writing in place
    bool closed_ = false;
};

// Writes n bytes to path through a ReplaceFile; 0 or -1.
int ReplaceFileWith(const char *path, const void *data, size_t n);

// Test hook: the next temporary takes the counter value next (the counter
// is process-wide), so that a test can show that a temporary with the
// counter's longest value still fits the name limit.
void ReplaceFileCounter_ForTest(unsigned long next);
