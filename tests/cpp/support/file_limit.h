// A full disk for the tests: a file-size limit (RLIMIT_FSIZE) for the scope,
// with SIGXFSZ ignored, so that a write past the limit fails with EFBIG the
// way a write to a full file system fails with ENOSPC; and a snapshot of a
// folder to show that a failed write left the earlier files as they were and
// nothing partial beside them.
#pragma once

#include <map>
#include <string>

class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }

 private:
  long long oldCur_ = 0;
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

// Every regular file under dir (relative name, hidden files included) with
// its bytes.
std::map<std::string, std::string> FolderSnapshot(const std::string &dir);

// Every entry under dir with what it is: a regular file's mode, owner and
// bytes, a link's target, a folder's mode (and its entries under their
// relative names). A refused writer must leave this exactly as it was: the
// file byte for byte with its permissions, the links, and no temporary.
std::map<std::string, std::string> FolderEntries(const std::string &dir);
