// Console key handler (under a pseudo-terminal and with stdin that is not a
// terminal), the timing table and the pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "piv/Piv.h"
#include "piv/PivConsole.h"

namespace {

// Runs the handler in a child process whose stdin is the slave side of a
// fresh pseudo-terminal (or /dev/null when keys is null); the parent types
// the keys, with a pause before each. The child polls for up to pollMs (or
// until a quit is confirmed) and exits with FlagEsci * 2 + FlagTempi.
int HandlerInChild(const char *keys, int pauseMs, int pollMs = 1500) {
  int master = -1;
  const char *slave = nullptr;
  if (keys) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) return -1;
    slave = ptsname(master);
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int fd = open(keys ? slave : "/dev/null", O_RDWR);
    if (fd < 0) _exit(100);
    dup2(fd, 0);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    PIV_WorkState w;
    memset(&w, 0, sizeof w);
    const auto fine = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    while (std::chrono::steady_clock::now() < fine && !w.FlagEsci) {
      if (Out(1.f, 0, &w) != 0) _exit(101);
      usleep(5000);
    }
    _exit(w.FlagEsci * 2 + w.FlagTempi);
  }
  if (keys) {
    for (const char *k = keys; *k; k++) {
      usleep(pauseMs * 1000);
      if (write(master, k, 1) != 1) break;
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (master >= 0) close(master);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
}

}  // namespace

TEST(PivConsoleKeys, QuitConfirmedUnderATerminal) {
  EXPECT_EQ(HandlerInChild("qy", 300), 2);
  EXPECT_EQ(HandlerInChild("QY", 300), 2);
}

TEST(PivConsoleKeys, QuitNotConfirmedAndTimingToggle) {
  // "q" then "n": the run goes on; two "t" switch the table on and off.
  EXPECT_EQ(HandlerInChild("qn", 300), 0);
  EXPECT_EQ(HandlerInChild("t", 300), 1);
  EXPECT_EQ(HandlerInChild("tt", 300), 0);
  // No answer within two seconds: the run resumes.
  EXPECT_EQ(HandlerInChild("q", 100, 3000), 0);
}

TEST(PivConsoleKeys, StdinNotATerminalIsNeverRead) {
  EXPECT_EQ(HandlerInChild(nullptr, 0, 300), 0);
  EXPECT_EQ(Out(1.f, 0, nullptr), 0);
}

TEST(PivConsoleTiming, TableValuesAndRemainingTime) {
  PIV_WorkState w;
  memset(&w, 0, sizeof w);
  OutputVar o;
  InitOutVar(&o);
  o.tInit = 1;
  o.tDistorte = 2;
  o.tValid = 3;
  o.tProc = 4;
  o.tExtrVel = 10;
  o.tRemNoise = 100;  // not part of the table
  w.NIterazioni = 5;
  w.ItIniz = 0;
  w.ItAtt = 2;
  char head[1024], row[1024];
  ASSERT_EQ(FormatTempi(&w, &o, head, row), 0);
  EXPECT_STREQ(head, "    tInit tDistorte    tValid     tProc  tExtrVel    tot    Manca");
  EXPECT_STREQ(row, "        5        10        15        20        50 00:20.000 00:30.000\n\n");
  w.ItAtt = 0;  // no final iteration done: no estimate
  ASSERT_EQ(FormatTempi(&w, &o, head, row), 0);
  EXPECT_NE(std::string(row).find("00:20.000 --"), std::string::npos) << row;
  EXPECT_EQ(FormatTempi(nullptr, &o, head, row), -1);
}

TEST(PivConsolePause, SleepsWithoutSpinning) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  Pausa(0.2);
  const double muro =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
  EXPECT_GE(muro, 0.2);
  EXPECT_LT(cpu, 0.1);
}
