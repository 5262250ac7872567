// Logs, line writers, common error texts and console key polling.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/KeyPoll.h"
#include "support/blocked_file.h"
#include "support/test_files.h"
#include "support/text_shape.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when text is `runs` times a stamp line, the line body and a stamp
// line, every line ended by '\n' and every stamp line being prefix and then a
// date as ctime writes it.
bool isStampedRuns(const std::string &text, const std::string &prefix, const std::string &body,
                   size_t runs) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 3 * runs) return false;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string &line = lines[k];
    if (k % 3 == 1 ? line != body
                   : line.compare(0, prefix.size(), prefix) != 0 ||
                         !IsCtimeDate(line.substr(prefix.size())))
      return false;
  }
  return true;
}

int countLinesStartingWith(const std::string &text, const std::string &prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

std::string comuni(int code, ...) {
  char dst[MAX_CHAR];
  memset(dst, 'x', sizeof dst);
  va_list ap;
  va_start(ap, code);
  EXPECT_EQ(0, Err_Comuni(dst, code, &ap));
  va_end(ap);
  return dst;
}

// Logs are process-wide: every test leaves them closed.
class GestErrLogs : public ::testing::Test {
 protected:
  void TearDown() override { EndGestErr(); }
  TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------- error texts

TEST(GestErrComuni, EveryCodeGivesItsText) {
  const char tagNoTerminator[8] = {'%', 'S', 'P', '0', '0', '0', '1', '5'};
  struct Case {
    const char *what;
    std::function<std::string()> format;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"-1", [] { return comuni(-1, "Process"); }, "Error allocating memory in Process "},
      {"-5", [] { return comuni(-5, "no/such/t.cfg"); },
       "Error opening test cfg file no/such/t.cfg (cannot be opened: No such file or directory)"},
      // A blank value where a file is named: nothing to open, said so.
      {"-5 empty name", [] { return comuni(-5, ""); },
       "Error opening test cfg file (its name is empty)"},
      {"-5 no name", [] { return comuni(-5, static_cast<const char *>(nullptr)); },
       "Error opening test cfg file (its name is empty)"},
      {"-6", [] { return comuni(-6, 12, "b.cfg"); }, "Error reading line 12 of cfg file b.cfg"},
      {"-7", [] { return comuni(-7, 4, "img"); },
       "img - Number of imgages incompatibles with the number of digits: 4 "},
      {"-8/-101", [] { return comuni(-8, -101, "a.b16"); },
       "a.b16 - Image dimensions incompatibles with data in cfg file "},
      {"-8/-102", [] { return comuni(-8, -102, "a.b16"); },
       "a.b16 - Image dimensions incompatibles with data in cfg file "},
      {"-8/-1000", [] { return comuni(-8, -1000, "a.b16"); }, "a.b16 - Memory"},
      {"-8/-2000", [] { return comuni(-8, -2000, "a.b16"); }, "a.b16 - Error reading reference img "},
      {"-8/-2500", [] { return comuni(-8, -2500, "a.b16"); }, "a.b16 - Error reading reference img "},
      {"-8/-1999", [] { return comuni(-8, -1999, "a.b16"); },
       "a.b16 - File not found or reading error "},
      {"-8/-3", [] { return comuni(-8, -3, "a.b16"); }, "a.b16 - File not found or reading error "},
      {"-11", [] { return comuni(-11, "out.plt"); }, "Unable to open the output file: out.plt"},
      {"-13", [&] { return comuni(-13, "m.cfg", tagNoTerminator); },
       "Error reading TAG of the .cfg file m.cfg or TAG \"%SP00015\" unknown"},
      {"-13 long tag", [] { return comuni(-13, "m.cfg", "%QV000450000"); },
       "Error reading TAG of the .cfg file m.cfg or TAG \"%QV00045\" unknown"},
      {"-14", [] { return comuni(-14, "bad value", "p.cfg", 3); },
       "Error piv process number 3 cfg p.cfg: bad value"},
      {"-2 unknown", [] { return comuni(-2, "ignored"); }, ""},
      {"0 unknown", [] { return comuni(0); }, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(c.expected, c.format()) << "code " << c.what;
}

// A file a job could not open is reported with the system's reason, asked
// again as the text is formatted: a missing file, a name under a file and
// (for a user that is not root) a file that may not be read are told apart;
// a file that opens gets no reason, nor does an empty name (the -5 text says
// that it is empty).
// A line a file does not reach is said to be past its end, with the
// file's length in lines (a last line without its line break counts); the
// last line of a file that stops before that line's break and before its
// comma, as a file cut in half does, is said to be where the file ends; a
// line the file holds whole (a last line with its comma counts, break or
// not: its value was refused, not cut), an empty file (said as such) and a
// pipe (never waited on) get no such words.
TEST(GestErrComuni, ALineBeyondTheEndOfTheFileSaysSo) {
  TempDir d;
  const std::string fifo = d.file("pipe.cfg");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char *what;
    std::string path;
    int line;
    std::string why;  // "" none
  } cases[] = {
      {"tag only", d.write("tag.cfg", "%IMPR001\n"), 2, "the file ends there: it has 1 line"},
      {"tag without its line break", d.write("tagnolf.cfg", "%IMPR001"), 2,
       "the file ends there: it has 1 line"},
      {"comments after the tag", d.write("comm.cfg", "%SP10008\n% a\n% b\n"), 5,
       "the file ends there: it has 3 lines"},
      {"far beyond", d.write("two.cfg", "%SP10008\nx, y\n"), 40,
       "the file ends there: it has 2 lines"},
      {"the line is there", d.write("there.cfg", "%SP10008\nabc, y\n"), 2, ""},
      {"an empty last line is there", d.write("blank.cfg", "%SP10008\n\n"), 2, ""},
      // A file cut inside its last line, the line asked for: it ends in it.
      {"cut inside the line", d.write("cut.cfg", "%SP10008\n% c\n1"), 3,
       "the file ends inside that line: it is the last, with no line break"},
      {"cut inside a long line", d.write("cutlong.cfg", "%SP10008\n" + std::string(3000, '7')), 2,
       "the file ends inside that line: it is the last, with no line break"},
      {"a line past the cut one", d.write("cutpast.cfg", "%SP10008\n1"), 3,
       "the file ends there: it has 2 lines"},
      {"a line before the cut one", d.write("cutbefore.cfg", "%SP10008\nabc\n1"), 2, ""},
      {"a vector line cut before its comma", d.write("cutvect.cfg", "%SP10008\n[1 2"), 2,
       "the file ends inside that line: it is the last, with no line break"},
      // Only the last line's own comma tells it whole.
      {"a comma on the line before the cut one", d.write("cutcomma.cfg", "%SP10008\na, b\n12"), 3,
       "the file ends inside that line: it is the last, with no line break"},
      // A bad value on a whole last line without its break: the value is
      // what is wrong, the file is not cut.
      {"a whole last line with a bad value", d.write("badlast.cfg", "%SP10008\n% c\nx, wrtflag"),
       3, ""},
      {"a whole last line that ends at its comma", d.write("commalast.cfg", "%SP10008\n7,"), 2,
       ""},
      {"past a whole last line without its break", d.write("badpast.cfg", "%SP10008\nx, wrtflag"),
       3, "the file ends there: it has 2 lines"},
      {"the same line whole", d.write("whole.cfg", "%SP10008\n% c\n1\n"), 3, ""},
      {"past the whole last line", d.write("wholepast.cfg", "%SP10008\n% c\n1\n"), 4,
       "the file ends there: it has 3 lines"},
      {"empty file", d.write("empty.cfg", ""), 2, "the file is empty"},
      {"pipe", fifo, 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(comuni(-6, c.line, c.path.c_str()),
              "Error reading line " + std::to_string(c.line) + " of cfg file " + c.path +
                  (c.why.empty() ? "" : " (" + c.why + ")"));
  }
}

TEST(GestErrComuni, FilesThatCannotBeOpenedCarryTheSystemsReason) {
  TempDir d;
  const std::string plain = d.write("plain.cfg", "%QV10002\n");
  const std::string locked = d.write("locked.cfg", "%QV10002\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct Case {
    std::string path;
    const char *reason;  // nullptr: the file opens
  };
  std::vector<Case> cases = {{d.file("none.cfg"), "No such file or directory"},
                             {plain + "/x.cfg", "Not a directory"},
                             {d.file("none/"), "No such file or directory"},
                             {plain, nullptr},
                             {"", nullptr}};
  if (geteuid() != 0) cases.push_back({locked, "Permission denied"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char buf[300];
    const char *why = MotivoApertura(c.path.c_str(), buf, sizeof buf);
    const std::string suffix = c.reason ? std::string(" (cannot be opened: ") + c.reason + ")" : "";
    if (c.reason) {
      EXPECT_EQ(why, buf);
      EXPECT_EQ(std::string(why), std::string("cannot be opened: ") + c.reason);
    } else {
      EXPECT_EQ(why, nullptr);
    }
    EXPECT_EQ(comuni(-5, c.path.c_str()),
              c.path.empty() ? "Error opening test cfg file (its name is empty)"
                             : "Error opening test cfg file " + c.path + suffix);
    // A folder of images that cannot be listed is reported as a file the
    // reader could not open (-16), with the same reason.
    EXPECT_EQ(comuni(-8, -16, c.path.c_str()),
              c.path + " - File not found or reading error" + (c.reason ? suffix : " "));
  }
}

// What stands in the way of a file the jobs could not write or read, asked
// again as the text is formatted, in the system's words: a file to be made
// in a folder that is missing or under a file, a folder where the file
// belongs, a loop of links; an empty file or a folder given as a file of
// values. Nothing is named where nothing stands in the way, and no byte of
// an existing file changes.
TEST(GestErrComuni, WhatStandsInTheWayIsNamed) {
  TempDir d;
  const std::string plain = d.write("plain.cfg", "%QV10002\n");
  const std::string empty = d.write("empty.cfg", "");
  ASSERT_EQ(0, symlink("loop.plt", d.file("loop.plt").c_str()));
  auto scritto = [](int err) { return std::string("cannot be written: ") + std::strerror(err); };
  struct Case {
    std::string path;
    std::string write;  // MotivoScrittura; "" none
    std::string empty;  // MotivoVuoto; "" none
  } cases[] = {
      {d.file("new.plt"), "", ""},
      {plain, "", ""},
      {d.file("none/new.plt"), scritto(ENOENT), ""},
      {plain + "/new.plt", scritto(ENOTDIR), ""},
      {d.file("loop.plt"), scritto(ELOOP), ""},
      {d.path(), "is a folder, not a file", "is a folder, not a file"},
      {empty, "", "the file is empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char buf[300];
    const char *w = MotivoScrittura(c.path.c_str(), buf, sizeof buf);
    EXPECT_EQ(c.write, w ? std::string(w) : std::string());
    const char *e = MotivoVuoto(c.path.c_str(), buf, sizeof buf);
    EXPECT_EQ(c.empty, e ? std::string(e) : std::string());
    // The common text alone names what it is given (a path, or a message
    // of the calibration); the jobs add the reason for their paths.
    char txt[MAX_CHAR];
    const std::string comune = comuni(-11, c.path.c_str());
    EXPECT_EQ(comune, "Unable to open the output file: " + c.path);
    strcpy(txt, comune.c_str());
    AggiungiMotivoScrittura(txt, sizeof txt, c.path.c_str());
    EXPECT_EQ(comune + (c.write.empty() ? "" : " (" + c.write + ")"), txt);
    const std::string why = c.empty.empty() ? "" : " (" + c.empty + ")";
    EXPECT_EQ(comuni(-13, c.path.c_str(), "%XY00001"),
              "Error reading TAG of the .cfg file " + c.path + " or TAG \"%XY00001\" unknown" +
                  why);
    EXPECT_EQ(comuni(-6, 1, c.path.c_str()), "Error reading line 1 of cfg file " + c.path + why);
  }
  EXPECT_EQ("%QV10002\n", ReadWholeFile(plain));
  EXPECT_EQ(std::vector<std::string>({"empty.cfg", "loop.plt", "plain.cfg"}), [&] {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(d.path()))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }());
  // A folder given as a file to read opens, but as a folder.
  char buf[300];
  EXPECT_STREQ("is a folder, not a file", MotivoApertura(d.path().c_str(), buf, sizeof buf));
  EXPECT_EQ(comuni(-5, d.path().c_str()),
            "Error opening test cfg file " + d.path() + " (is a folder, not a file)");
  EXPECT_EQ(nullptr, MotivoCartella(d.path().c_str(), buf, sizeof buf));
  EXPECT_EQ(scritto(ENOENT), MotivoCartella(d.file("none/").c_str(), buf, sizeof buf));
  EXPECT_EQ(nullptr, MotivoScrittura("", buf, sizeof buf));
  EXPECT_EQ(nullptr, MotivoVuoto(nullptr, buf, sizeof buf));
}

// A name that is a symbolic link to a file still to be made is made where
// the link points: the folder of its target answers, through further links
// and from the link's own folder for a relative target, not the folder of
// the link (which may be written). An absolute target is taken as it
// stands, also from a link in a subfolder: a missing file in a folder that
// may be written has nothing in its way.
TEST(GestErrComuni, ALinkToAFileToBeMadeIsJudgedByItsTargetsFolder) {
  TempDir d;
  ASSERT_EQ(0, mkdir(d.file("sub/").c_str(), 0755));
  const std::string plain = d.write("plain.cfg", "%QV10002\n");
  const std::string manca = std::string("cannot be written: ") + std::strerror(ENOENT);
  struct Case {
    const char *name, *target;  // the link, relative to the folder, and where it points
    std::string write;          // MotivoScrittura; "" none
    bool absolute = false;      // target is in the folder, named by its absolute path
  } cases[] = {
      {"nodir.log", "nodir/Piv.log", manca},
      {"absolute.log", "nodir/Piv.log", manca, true},
      {"sub/absolute.log", "new.log", "", true},
      {"sub/absnodir.log", "nodir/Piv.log", manca, true},
      {"chain.log", "nodir.log", manca},
      {"sub/up.log", "../nodir/Piv.log", manca},
      {"sub/beside.log", "../new.log", ""},
      {"here.log", "new.log", ""},
      {"through.log", "plain.cfg/x.log", std::string("cannot be written: ") +
                                             std::strerror(ENOTDIR)},
  };
  for (const Case &c : cases) {
    const std::string target = c.absolute ? d.file(c.target) : c.target;
    ASSERT_EQ(c.absolute, target[0] == '/') << c.name;
    ASSERT_EQ(0, symlink(target.c_str(), d.file(c.name).c_str())) << c.name;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[300];
    const char *w = MotivoScrittura(d.file(c.name).c_str(), buf, sizeof buf);
    EXPECT_EQ(c.write, w ? std::string(w) : std::string());
  }
  // Nothing was made on the way.
  EXPECT_FALSE(std::filesystem::exists(d.file("new.log")));
  EXPECT_FALSE(std::filesystem::exists(d.file("nodir")));
  EXPECT_EQ("%QV10002\n", ReadWholeFile(plain));
}

// The same for its user, without root's override: an earlier result made
// read-only, and a file to be made in a folder that may not be written.
TEST(GestErrComuni, WhatBindsAnOrdinaryUserIsNamed) {
  TempDir d;
  OPEN_FOLDER_WITHOUT_OVERRIDE(d.path());
  ASSERT_TRUE(BlockFile(d.path(), "ro.plt", Blocked::kReadOnly, "earlier\n"));
  ASSERT_EQ(0, mkdir(d.file("rodir/").c_str(), 0555));
  // A link in a folder the user may write, to a file to be made in one it
  // may not.
  ASSERT_EQ(0, symlink("rodir/new.plt", d.file("torodir.plt").c_str()));
  int rc = 0;
  std::string text;
  ASSERT_TRUE(RunWithoutOverride(
      [&](std::string *t) {
        char buf[300];
        for (const std::string &p :
             {d.file("ro.plt"), d.file("rodir/new.plt"), d.file("torodir.plt")}) {
          const char *w = MotivoScrittura(p.c_str(), buf, sizeof buf);
          *t += (w ? w : "none") + std::string("|");
        }
        const char *c = MotivoCartella(d.file("rodir/").c_str(), buf, sizeof buf);
        *t += c ? c : "none";
        return 0;
      },
      &rc, &text));
  const std::string denied = std::string("cannot be written: ") + std::strerror(EACCES);
  EXPECT_EQ(denied + "|" + denied + "|" + denied + "|" + denied, text);
  EXPECT_EQ("earlier\n", ReadWholeFile(d.file("ro.plt")));
  chmod(d.file("rodir/").c_str(), 0755);
}

TEST(GestErrComuni, LongTextIsCutToTheBuffer) {
  std::string name(3000, 'n');
  std::string got = comuni(-5, name.c_str());
  ASSERT_EQ(size_t(MAX_CHAR - 1), got.size());
  EXPECT_EQ(0u, got.find("Error opening test cfg file nnn"));
}

TEST(GestErrComuni, NullDestinationChangesNothing) {
  auto call = [](int code, ...) {
    va_list ap;
    va_start(ap, code);
    int r = Err_Comuni(NULL, code, &ap);
    va_end(ap);
    return r;
  };
  EXPECT_EQ(0, call(-6, 3, "x.cfg"));
  EXPECT_EQ(0, call(-2));
}

// ---------------------------------------------------------------- logs

TEST_F(GestErrLogs, TwoRunsAppendTwoStampPairs) {
  const std::string gen = dir.file("Piv.log"), trial = dir.file("VEzoProve.log");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(0, InitGestErr(gen.c_str(), trial.c_str(), ""));
    LogGenOut("job done");
    LogProveOut("pair 1");
    ASSERT_EQ(0, EndGestErr());
    EXPECT_EQ(nullptr, LogFileGen);
    EXPECT_EQ(nullptr, LogFileProve);
  }
  const std::string g = slurp(gen), t = slurp(trial);
  // Each run: "---------  Mon Dec 14 05:36:06 2026\njob done\n---------  ...\n".
  EXPECT_TRUE(isStampedRuns(g, "---------  ", "job done", 2)) << g;
  EXPECT_TRUE(isStampedRuns(t, "--------- ", "pair 1", 2)) << t;
  EXPECT_EQ(0, countLinesStartingWith(g, "** "));
}

TEST_F(GestErrLogs, BannerGoesToConsoleAndGeneralLog) {
  const std::string gen = dir.file("g.log"), trial = dir.file("t.log");
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, InitGestErr(gen.c_str(), trial.c_str(), "run 3"));
  EndGestErr();
  EXPECT_EQ("** run 3\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, slurp(gen).find("** run 3\n---------  "));
  EXPECT_EQ(0, countLinesStartingWith(slurp(trial), "**"));
}

TEST_F(GestErrLogs, UnopenableLogReturnsMinusOneAndLeavesLogsClosed) {
  const std::string good = dir.file("ok.log");
  const std::string bad = dir.file("missing/dir/x.log");
  struct Case {
    std::string gen, trial;
  };
  for (const Case &c : {Case{bad, good}, Case{good, bad}}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, InitGestErr(c.gen.c_str(), c.trial.c_str(), ""));
    EXPECT_EQ("\nErrore critico\n\nNon è possibile aprire il file di log" + bad +
                  " (cannot be written: " + std::strerror(ENOENT) + ")\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, LogFileGen);
    EXPECT_EQ(nullptr, LogFileProve);
    // The log and the reason its opening met are kept for the caller.
    char why[MAX_CHAR];
    EXPECT_STREQ((bad + " cannot be written: " + std::strerror(ENOENT)).c_str(),
                 MotivoLogNonAperto(why, sizeof why));
    // The process goes on and the writers still reach the console.
    testing::internal::CaptureStdout();
    Video_e_LogGenOut("still here");
    EXPECT_EQ("still here\n", testing::internal::GetCapturedStdout());
  }
  // Logs that open leave no reason behind.
  char why[MAX_CHAR];
  ASSERT_EQ(0, InitGestErr(good.c_str(), dir.file("ok2.log").c_str(), ""));
  EXPECT_EQ(nullptr, MotivoLogNonAperto(why, sizeof why));
  EndGestErr();
}

// A log that is a symbolic link into a missing folder: the link's own folder
// may be written, yet the log cannot be opened, and the reason its opening
// met is the one kept, whatever the folder of the link says when asked
// again.
TEST_F(GestErrLogs, ALogLinkedIntoAMissingFolderKeepsItsReason) {
  const std::string link = dir.file("Piv.log");
  ASSERT_EQ(0, symlink("nodir/Piv.log", link.c_str()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, InitGestErr(link.c_str(), dir.file("t.log").c_str(), ""));
  const std::string manca = std::string("cannot be written: ") + std::strerror(ENOENT);
  EXPECT_EQ("\nErrore critico\n\nNon è possibile aprire il file di log" + link + " (" + manca +
                ")\n",
            testing::internal::GetCapturedStdout());
  // The missing folder is made now: the reason kept is the one the opening
  // met, not asked again.
  ASSERT_EQ(0, mkdir(dir.file("nodir").c_str(), 0755));
  char why[MAX_CHAR];
  EXPECT_STREQ((link + " " + manca).c_str(), MotivoLogNonAperto(why, sizeof why));
  EXPECT_EQ(nullptr, LogFileGen);
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.log")));
  // A buffer of no room gets nothing.
  EXPECT_EQ(nullptr, MotivoLogNonAperto(why, 0));
}

TEST_F(GestErrLogs, WritersRouteTheirTexts) {
  const std::string gen = dir.file("g.log"), trial = dir.file("t.log");
  ASSERT_EQ(0, InitGestErr(gen.c_str(), trial.c_str(), ""));
  testing::internal::CaptureStdout();
  VideoOut("a");
  VideoOutNOLF("b");
  LogGenOut("c");
  LogProveOut("d");
  Video_e_LogGenOut("e");
  Video_e_LogProveOut("f");
  Video_e_LogProveOutNOLF("g");
  VideoOutFlag("h0", 0);
  VideoOutFlag("h1", 1);
  LogProveOutFlag("i0", 0);
  LogProveOutFlag("i1", 7);
  Video_e_LogProveOutFlag("j0", 0);
  Video_e_LogProveOutFlag("j1", 1);
  Video_e_LogProveOutFlag("j2", 2);
  Video_e_LogProveOutFlag("j3", 3);
  VideoOut(NULL);
  EXPECT_EQ("a\nbe\nf\ngh0\nj0\nj2\n\n", testing::internal::GetCapturedStdout());
  EndGestErr();
  auto body = [](const std::string &log) {
    size_t a = log.find('\n') + 1, b = log.rfind("---------");
    return log.substr(a, b - a);
  };
  EXPECT_EQ("c\ne\n", body(slurp(gen)));
  EXPECT_EQ("d\nf\ngi0\nj0\nj1\n", body(slurp(trial)));
}

TEST_F(GestErrLogs, WritersWithLogsClosedOnlyReachTheConsole) {
  testing::internal::CaptureStdout();
  LogGenOut("x");
  LogProveOut("x");
  LogProveOutFlag("x", 0);
  Video_e_LogGenOut("y");
  Video_e_LogProveOutNOLF("z");
  FlushErr();
  EXPECT_EQ(0, EndGestErr());
  EXPECT_EQ("y\nz", testing::internal::GetCapturedStdout());
}

TEST_F(GestErrLogs, FlushErrPutsPendingLinesOnDisk) {
  const std::string gen = dir.file("g.log"), trial = dir.file("t.log");
  ASSERT_EQ(0, InitGestErr(gen.c_str(), trial.c_str(), ""));
  LogProveOut("pending trial");
  LogGenOut("pending gen");
  FlushErr();
  EXPECT_NE(std::string::npos, slurp(trial).find("pending trial\n"));
  EXPECT_NE(std::string::npos, slurp(gen).find("pending gen\n"));
}

TEST_F(GestErrLogs, ReinitClosesThePreviousRunFirst) {
  const std::string g1 = dir.file("g1.log"), t1 = dir.file("t1.log");
  const std::string g2 = dir.file("g2.log"), t2 = dir.file("t2.log");
  ASSERT_EQ(0, InitGestErr(g1.c_str(), t1.c_str(), ""));
  ASSERT_EQ(0, InitGestErr(g2.c_str(), t2.c_str(), ""));
  EXPECT_EQ(2, countLinesStartingWith(slurp(g1), "---------  "));
  EXPECT_EQ(2, countLinesStartingWith(slurp(t1), "--------- "));
}

// ---------------------------------------------------------------- Err_Razo

TEST_F(GestErrLogs, RazoTextsResultsAndLogClosing) {
  const std::string gen = dir.file("g.log"), trial = dir.file("t.log");
  struct Case {
    const char *what;
    std::function<int()> call;
    int result;
    const char *text;  // console text, also the general log body
    bool closesLogs;
  };
  const std::vector<Case> cases = {
      {"-9", [] { return Err_Razo(-9, "x"); }, -1, "", false},
      {"-1002", [] { return Err_Razo(-1002, "no/such/main.cfg"); }, -1002,
       "Critical error\nError in opening the main configuration file:\nno/such/main.cfg\n"
       "cannot be opened: No such file or directory\n",
       true},
      {"-1003 tag", [] { return Err_Razo(-1003, "main.cfg", "%XX000019999"); }, -1003,
       "Critical error\nReading TAG main cfg file main.cfg or unidentified Tag %XX00001 \n\n", true},
      {"-1003 no tag", [] { return Err_Razo(-1003, "main.cfg", (const char *)NULL); }, -1003,
       "Critical error\nReading first element in the main cfg filemain.cfg \n\n", true},
      {"-1004", [] { return Err_Razo(-1004, 3, "main.cfg"); }, 0,
       "Error in reading 3\xC2\xBA name of the file in the main configuration file main.cfg\n",
       false},
      {"-6", [] { return Err_Razo(-6, 7, "job.cfg"); }, 0,
       "Error reading line 7 of cfg file job.cfg\n", false},
      {"-8", [] { return Err_Razo(-8, -1000, "a.b16"); }, 0, "a.b16 - Memory\n", false},
  };
  for (const Case &c : cases) {
    ::remove(gen.c_str());
    ASSERT_EQ(0, InitGestErr(gen.c_str(), trial.c_str(), ""));
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.result, c.call()) << c.what;
    EXPECT_EQ(c.text, testing::internal::GetCapturedStdout()) << c.what;
    EXPECT_EQ(c.closesLogs, LogFileGen == nullptr) << c.what;
    EndGestErr();
    const std::string g = slurp(gen);
    size_t a = g.find('\n') + 1, b = g.rfind("---------  ");
    EXPECT_EQ(c.text, g.substr(a, b - a)) << c.what;
    // Closing twice must not stamp twice.
    EXPECT_EQ(2, countLinesStartingWith(g, "---------  ")) << c.what;
  }
}

// ---------------------------------------------------------------- key polling

namespace {

// Puts fd on standard input for the scope of a test and restores the
// original, dropping whatever the stdin stream buffered meanwhile.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    fflush(stdout);
    __fpurge(stdin);
    clearerr(stdin);
    dup2(fd, STDIN_FILENO);
  }
  ~StdinFrom() {
    __fpurge(stdin);
    clearerr(stdin);
    if (saved_ >= 0) {
      dup2(saved_, STDIN_FILENO);
      close(saved_);
    } else {
      close(STDIN_FILENO);  // the process ran without standard input
    }
  }

 private:
  int saved_;
};

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    // Without standard input the pty would itself get descriptor 0.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) open("/dev/null", O_RDONLY);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool ok() const { return slave >= 0; }
};

bool sameTerm(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios termNow() {
  termios t{};
  tcgetattr(STDIN_FILENO, &t);
  return t;
}

// The pty moves bytes from master to slave asynchronously.
bool waitForKey() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (kbhit()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(GestErrKeys, PipedInputIsNeverRead) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(3, write(p[1], "abc", 3));
  {
    StdinFrom in(p[0]);
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    EXPECT_EQ(0, kbhit());
    EXPECT_EQ(EOF, _getchGnu());
    EXPECT_EQ(flags, fcntl(STDIN_FILENO, F_GETFL));
    char buf[4] = {0};
    EXPECT_EQ(3, read(STDIN_FILENO, buf, 3));
    EXPECT_STREQ("abc", buf);
  }
  close(p[0]);
  close(p[1]);
}

TEST(GestErrKeys, WaitForErrWithoutTerminalStopsRetrying) {
  int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  StdinFrom in(devnull);
  int counter = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, WaitForErr(4, &counter, "f.plt"));
  EXPECT_EQ(1, counter);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, WaitForErr(4, &counter, "f.plt"));
  EXPECT_EQ(0, counter);
  EXPECT_EQ("Tried to save/read: f.plt \n5 times\n     Press s to stop any other to retry\n",
            testing::internal::GetCapturedStdout());
  close(devnull);
}

TEST(GestErrKeys, KbhitUnderTerminalSeesKeyAndRestoresState) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  StdinFrom in(pty.slave);
  const termios before = termNow();
  const int flags = fcntl(STDIN_FILENO, F_GETFL);

  EXPECT_EQ(0, kbhit());
  EXPECT_TRUE(sameTerm(before, termNow()));
  EXPECT_EQ(flags, fcntl(STDIN_FILENO, F_GETFL));

  ASSERT_EQ(1, write(pty.master, "k", 1));
  ASSERT_TRUE(waitForKey());
  EXPECT_EQ(1, kbhit()) << "a key seen stays pending";
  EXPECT_TRUE(sameTerm(before, termNow()));
  EXPECT_EQ(flags, fcntl(STDIN_FILENO, F_GETFL));
  EXPECT_EQ('k', _getchGnu());
  EXPECT_EQ(0, kbhit());

  // No return key needed.
  ASSERT_EQ(1, write(pty.master, "x", 1));
  EXPECT_EQ('x', _getchGnu());
  EXPECT_TRUE(sameTerm(before, termNow()));
}

TEST(GestErrKeys, WaitForErrAnswerUnderTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  StdinFrom in(pty.slave);
  struct Case {
    char key;
    int counterAfter;
  };
  for (const Case &c : {Case{'r', 3}, Case{'s', 0}}) {
    ASSERT_EQ(1, write(pty.master, &c.key, 1));
    int counter = 1;
    testing::internal::CaptureStdout();
    WaitForErr(3, &counter, "img.tif");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.counterAfter, counter) << "key " << c.key;
  }
}

TEST(GestErrKeys, ConcurrentPollingLeavesTerminalAsFound) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  StdinFrom in(pty.slave);
  const termios before = termNow();
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([] {
      for (int i = 0; i < 300; ++i) kbhit();
    });
  for (auto &th : pool) th.join();
  EXPECT_TRUE(sameTerm(before, termNow()));
  EXPECT_NE(0u, termNow().c_lflag & ECHO);
}
