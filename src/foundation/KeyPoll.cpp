#include "foundation/KeyPoll.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex termLock;

// Puts stdin in non-canonical, no-echo mode for its lifetime and restores
// the saved settings (and, when asked, the file status flags) however the
// scope ends.
class RawStdin {
 public:
  explicit RawStdin(bool nonBlocking, cc_t minChars) {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = minChars;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    haveTerm_ = true;
    if (nonBlocking) {
      flags_ = fcntl(STDIN_FILENO, F_GETFL);
      if (flags_ != -1 && fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK) == 0) haveFlags_ = true;
    }
  }
  ~RawStdin() {
    if (haveFlags_) fcntl(STDIN_FILENO, F_SETFL, flags_);
    if (haveTerm_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool ok() const { return haveTerm_; }
  RawStdin(const RawStdin &) = delete;
  RawStdin &operator=(const RawStdin &) = delete;

 private:
  struct termios saved_ {};
  int flags_ = -1;
  bool haveTerm_ = false;
  bool haveFlags_ = false;
};

}  // namespace

int kbhit() {
  if (!isatty(STDIN_FILENO)) return 0;
  // A thread already waiting in _getchGnu owns the keyboard: report no key
  // rather than wait for it.
  std::unique_lock<std::mutex> lk(termLock, std::try_to_lock);
  if (!lk.owns_lock()) return 0;
  int c = EOF;
  {
    RawStdin raw(true, 1);
    if (!raw.ok()) return 0;
    c = getchar();
    // Nothing pending leaves EAGAIN as a stream error; later reads must not
    // see it.
    if (c == EOF) clearerr(stdin);
  }
  if (c == EOF) return 0;
  ungetc(c, stdin);
  return 1;
}

int _getchGnu() {
  if (!isatty(STDIN_FILENO)) return EOF;
  std::lock_guard<std::mutex> lk(termLock);
  RawStdin raw(false, 1);
  if (!raw.ok()) return EOF;
  int c = getchar();
  if (c == EOF) clearerr(stdin);
  return c;
}

int WaitForErr(int retries, int *counter, const char *name) {
  if (!counter) return 0;
  --*counter;
  sleep(1);
  if (*counter != 0) return 0;
  printf("Tried to save/read: %s \n%d times\n     Press s to stop any other to retry\n",
         name ? name : "", retries + 1);
  fflush(stdout);
  int c = _getchGnu();
  if (c != 's' && c != EOF) *counter = retries;
  return 0;
}
