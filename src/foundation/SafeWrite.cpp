// Files written whole or not at all (contract in SafeWrite.h).
#include "foundation/SafeWrite.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/FileIdentity.h"

namespace {

std::atomic<unsigned long> gTempCounter{0};

std::string DirOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string BaseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest name the folder takes (some file systems take fewer than the
// usual 255 bytes).
size_t NameLimit(const std::string &dir) {
    const long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return n > 0 && n < NAME_MAX ? (size_t)n : (size_t)NAME_MAX;
}

}  // namespace

void ReplaceFileCounter_ForTest(unsigned long next) { gTempCounter.store(next); }

ReplaceFile::~ReplaceFile() { Discard(); }

bool ReplaceFile::Open(const char *path) {
    Discard();
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    target_ = FollowLinks(path);
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    // A name that cannot be opened (a loop of links, a file where a folder
    // should be, a folder that cannot be searched) is no file to be made:
    // refused as an open would refuse it, the links left as they are. Only
    // a file that does not exist yet is made.
    if (!exists && errno != ENOENT) return false;
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices, FIFOs: written in place, nothing to keep.
        temp_.clear();
        fp_ = fopen(target_.c_str(), "wb");
        closed_ = false;
        return fp_ != nullptr;
    }
    // The rename needs only the folder's permission: a file the user may not
    // write (made read-only, another user's) is refused here as an open for
    // writing would refuse it, with the same judgement of the effective ids
    // (root's override included), the file left as it is.
    if (exists && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return false;
    // The temporary's name must fit where the target's does: the target's
    // name is cut so that the dot before it and the suffix after it (process
    // id, counter, ".tmp") stay within the folder's limit whatever the
    // counter's digits.
    const std::string dir = DirOf(target_);
    const std::string base = BaseOf(target_);
    const std::string pid = std::to_string((long)getpid());
    const size_t limit = NameLimit(dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string suffix = "." + pid + "." + std::to_string(gTempCounter.fetch_add(1)) + ".tmp";
        const size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
        std::string name = dir + "." + base.substr(0, room) + suffix;
        // The creation mode goes through the umask as a plain fopen would.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A replaced file keeps its permissions.
        if (exists) (void)fchmod(fd, st.st_mode & 07777);
        fp_ = fdopen(fd, "wb");
        if (!fp_) {
            const int e = errno;
            close(fd);
            unlink(name.c_str());
            errno = e;
            return false;
        }
        temp_ = std::move(name);
        closed_ = false;
        return true;
    }
    errno = EEXIST;
    return false;
}

int ReplaceFile::Close() {
    if (!fp_) return closed_ ? 0 : -1;
    bool ok = fflush(fp_) == 0;
    ok = !ferror(fp_) && ok;
    ok = fclose(fp_) == 0 && ok;
    fp_ = nullptr;
    if (!ok) {
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
        closed_ = false;
        return -1;
    }
    closed_ = true;
    return 0;
}

int ReplaceFile::Publish() {
    if (!closed_) {
        Discard();
        return -1;
    }
    closed_ = false;
    if (temp_.empty()) return 0;  // written in place
    const int rc = rename(temp_.c_str(), target_.c_str());
    if (rc != 0) {
        const int e = errno;
        unlink(temp_.c_str());
        errno = e;
    }
    temp_.clear();
    return rc == 0 ? 0 : -1;
}

int ReplaceFile::Commit() {
    if (Close() != 0) return -1;
    return Publish();
}

void ReplaceFile::Discard() {
    if (fp_) fclose(fp_);
    fp_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    closed_ = false;
}

int ReplaceFileWith(const char *path, const void *data, size_t n) {
    ReplaceFile f;
    if (!f.Open(path)) return -1;
    if (n && fwrite(data, 1, n, f.fp()) != n) {
        f.Discard();
        return -1;
    }
    return f.Commit();
}
