// The batch dispatcher: tag routing, the main file, logs and results, with
// injected jobs standing in for the real ones.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/IngressiJob.h"
#include "piv/Vezo.h"
#include "support/blocked_file.h"
#include "support/test_files.h"

namespace {

int ContaFd() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Calls of the injected jobs: "kind:cfg:tag".
std::vector<std::string> gChiamate;

template <int Kind, int Result>
int JobFinto(const char *cfg, char *msg) {
  gChiamate.push_back(std::to_string(Kind) + ":" + cfg + ":" + std::string(msg, 8));
  if (Result < 0) snprintf(msg, 1024, "injected failure of %s", cfg);
  return Result;
}

// Installs the fakes for the test's lifetime.
struct JobIniettati {
  fptrBatchProc vecchi[VEZO_JOB_COUNT] = {};
  explicit JobIniettati(bool pivFallisce = false) {
    gChiamate.clear();
    vecchi[VEZO_JOB_PIV] =
        VezoSetJob(VEZO_JOB_PIV, pivFallisce ? JobFinto<VEZO_JOB_PIV, -3> : JobFinto<VEZO_JOB_PIV, 0>);
    vecchi[VEZO_JOB_DISPARITY] = VezoSetJob(VEZO_JOB_DISPARITY, JobFinto<VEZO_JOB_DISPARITY, 0>);
    vecchi[VEZO_JOB_DISPARITY_AVG] =
        VezoSetJob(VEZO_JOB_DISPARITY_AVG, JobFinto<VEZO_JOB_DISPARITY_AVG, 0>);
    vecchi[VEZO_JOB_STEREO] = VezoSetJob(VEZO_JOB_STEREO, JobFinto<VEZO_JOB_STEREO, 0>);
    vecchi[VEZO_JOB_SOLOFF] = VezoSetJob(VEZO_JOB_SOLOFF, JobFinto<VEZO_JOB_SOLOFF, 0>);
    vecchi[VEZO_JOB_PREPROC] = VezoSetJob(VEZO_JOB_PREPROC, JobFinto<VEZO_JOB_PREPROC, 0>);
  }
  ~JobIniettati() {
    for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++) VezoSetJob(k, vecchi[k]);
  }
};

int Esegui(const std::string &dir, const std::string &main) {
  std::string a0, a1 = main, a2 = dir + "gen.log", a3 = dir + "prove.log";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  return VEZO(4, argv);
}

}  // namespace

TEST(VezoRouting, TagTable) {
  struct Caso {
    const char *tag;
    int job;
  } casi[] = {
      {"%SP00002", VEZO_JOB_SKIP},          {"%SP00005", VEZO_JOB_DISPARITY},
      {"%SP00008", VEZO_JOB_STEREO},        {"%SP10008", VEZO_JOB_STEREO},
      {"%SP00009", VEZO_JOB_SOLOFF},        {"%SP10009", VEZO_JOB_SOLOFF},
      {"%SP10002", VEZO_JOB_PIV},           {"%SP10005", VEZO_JOB_DISPARITY_AVG},
      {"%SP10006", VEZO_JOB_DISPARITY_AVG}, {"%QV00002", VEZO_JOB_PIV},
      {"%QV10002", VEZO_JOB_PIV},           {"%QV00005", VEZO_JOB_DISPARITY},
      {"%QV00008", VEZO_JOB_STEREO},        {"%QV10008", VEZO_JOB_STEREO},
      {"%QV00009", VEZO_JOB_SOLOFF},        {"%QV10009", VEZO_JOB_SOLOFF},
      {"%QV10005", VEZO_JOB_DISPARITY_AVG}, {"%QV10006", VEZO_JOB_DISPARITY_AVG},
      {"%QVTR002", VEZO_JOB_SKIP},          {"%QVTR005", VEZO_JOB_DISPARITY},
      {"%QVTR008", VEZO_JOB_STEREO},        {"%QVTR009", VEZO_JOB_SOLOFF},
      {"%IMPR001", VEZO_JOB_PREPROC},       {"%IMPR002", VEZO_JOB_UNKNOWN},
      {"%QVTR010", VEZO_JOB_UNKNOWN},       {"%SP00001", VEZO_JOB_UNKNOWN},
      {"%SP10010", VEZO_JOB_UNKNOWN},       {"%QV000N5", VEZO_JOB_UNKNOWN},
      {"%SP 0002", VEZO_JOB_UNKNOWN},       {"%XY10002", VEZO_JOB_UNKNOWN},
      {"%QV-0002", VEZO_JOB_UNKNOWN},       {"\0\0\0\0\0\0\0\0", VEZO_JOB_UNKNOWN},
  };
  for (const Caso &c : casi) EXPECT_EQ(VezoJobFromTag(c.tag), c.job) << c.tag;
  EXPECT_EQ(VezoJobFromTag(nullptr), VEZO_JOB_UNKNOWN);
}

TEST(VezoDispatch, EveryJobKindReachesItsJob) {
  JobIniettati fake;
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  const char *tags[] = {"%QV10002", "%SP00005", "%SP10006", "%QV10008", "%SP00009", "%IMPR001"};
  std::string main = "%SP00001\n6, jobs\n";
  for (int k = 0; k < 6; k++) {
    const std::string p = d + "job" + std::to_string(k) + ".cfg";
    WriteWholeFile(p, std::string(tags[k]) + "\n1, something\n");
    main += p + ", job\n";
  }
  WriteWholeFile(d + "main.cfg", main);
  EXPECT_EQ(Esegui(d, d + "main.cfg"), 0);
  ASSERT_EQ(gChiamate.size(), 6u);
  const int atteso[] = {VEZO_JOB_PIV,    VEZO_JOB_DISPARITY, VEZO_JOB_DISPARITY_AVG,
                        VEZO_JOB_STEREO, VEZO_JOB_SOLOFF,    VEZO_JOB_PREPROC};
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(gChiamate[k], std::to_string(atteso[k]) + ":" + d + "job" + std::to_string(k) +
                                ".cfg:" + tags[k]);
}

TEST(VezoDispatch, FailuresAreLoggedCountedAndTheBatchGoesOn) {
  JobIniettati fake(/*pivFallisce=*/true);
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  WriteWholeFile(d + "piv.cfg", "%QV10002\n");
  WriteWholeFile(d + "ignoto.cfg", "%ZZ12345\n");
  WriteWholeFile(d + "salta.cfg", "%SP00002\n");
  WriteWholeFile(d + "vuoto.cfg", "");
  WriteWholeFile(d + "main.cfg", "%QV00001\n7, jobs\n" + d + "piv.cfg, a\n" + d + "ignoto.cfg, b\n" +
                             "no comma on this line\n" + d + "salta.cfg, c\n" + d +
                             "manca.cfg, d\n" + d + "vuoto.cfg, e\n" + d + "piv.cfg, f\n");
  const int fd0 = ContaFd();
  // piv twice (both fail), unknown tag, unreadable path, missing file, empty file.
  EXPECT_EQ(Esegui(d, d + "main.cfg"), 6);
  EXPECT_EQ(ContaFd(), fd0);
  EXPECT_EQ(gChiamate.size(), 2u);
  const std::string gen = ReadWholeFile(d + "gen.log");
  EXPECT_NE(gen.find("Nome File cfg =" + d + "piv.cfg"), std::string::npos);
  EXPECT_NE(gen.find("injected failure of " + d + "piv.cfg"), std::string::npos);
  EXPECT_NE(gen.find("Error reading TAG of the .cfg file " + d + "ignoto.cfg or TAG \"%ZZ12345\" unknown"),
            std::string::npos);
  EXPECT_NE(gen.find("Error in reading 3"), std::string::npos);
  EXPECT_NE(gen.find("name of the file in the main configuration file " + d + "main.cfg"),
            std::string::npos);
  EXPECT_NE(gen.find("Error opening test cfg file " + d + "manca.cfg"), std::string::npos);
  EXPECT_EQ(gen.find("salta.cfg or TAG"), std::string::npos);
  EXPECT_NE(ReadWholeFile(d + "prove.log").size(), 0u);
}

// A job file the main file lists that cannot be opened is named with the
// system's reason (or as the folder it is): in the dispatcher's line, on the
// console and in the general log, and in the batch's closing text. A file
// that may not be read binds only an ordinary user: that case runs without
// root's override.
TEST(VezoDispatch, AJobFileThatCannotBeOpenedIsNamedWithItsReason) {
  struct Caso {
    const char *nome;
    void (*prepara)(const std::string &job);
    std::string motivo;
    bool senzaOverride;
  } casi[] = {
      {"missing", [](const std::string &) {},
       std::string("cannot be opened: ") + std::strerror(ENOENT), false},
      {"folder", [](const std::string &job) { mkdir(job.c_str(), 0755); },
       "is a folder, not a file", false},
      {"not readable",
       [](const std::string &job) {
         WriteWholeFile(job, "%QV10002\n");
         chmod(job.c_str(), 0);
       },
       std::string("cannot be opened: ") + std::strerror(EACCES), true},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    TempDir tmp("vezo");
    OPEN_FOLDER_WITHOUT_OVERRIDE(tmp.path());
    const std::string d = tmp.path(), job = d + "job.cfg";
    c.prepara(job);
    WriteWholeFile(d + "main.cfg", "%SP00001\n1, jobs\n" + job + ", job\n");
    // Run from the folder: the logs go there.
    auto esegui = [&](std::string *esito) {
      TestChdir qui(d);
      char msg[1024] = "";
      const int r = VEZO_Run((d + "main.cfg").c_str(), msg);
      *esito = msg;
      return r;
    };
    int r = 0;
    std::string esito;
    if (c.senzaOverride)
      ASSERT_TRUE(RunWithoutOverride(esegui, &r, &esito));
    else
      r = esegui(&esito);
    EXPECT_EQ(r, 1);
    EXPECT_NE(ReadWholeFile(d + "Piv.log").find("Error opening test cfg file " + job + " (" +
                                                c.motivo + ")"),
              std::string::npos)
        << ReadWholeFile(d + "Piv.log");
    EXPECT_NE(esito.find("last: job 1: cfg file " + job + " " + c.motivo), std::string::npos)
        << esito;
  }
}

// An empty job name in the main file names no file: the dispatcher's line
// and the batch's closing text say that the name is empty, not "cfg file "
// with nothing after it.
TEST(VezoDispatch, AnEmptyJobNameIsSaidToBeEmpty) {
  TempDir tmp("vezo");
  const std::string d = tmp.path(), main = d + "main.cfg";
  WriteWholeFile(main, "%SP00001\n1, jobs\n, job\n");
  TestChdir qui(d);
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  EXPECT_EQ(VEZO_Run(main.c_str(), msg), 1);
  const std::string schermo = testing::internal::GetCapturedStdout();
  const std::string riga = "Error opening test cfg file (its name is empty)\n";
  EXPECT_NE(schermo.find(riga), std::string::npos) << schermo;
  EXPECT_NE(ReadWholeFile(d + "Piv.log").find(riga), std::string::npos) << ReadWholeFile(d + "Piv.log");
  EXPECT_NE(std::string(msg).find("last: job 1: its cfg file name in " + main + " is empty"),
            std::string::npos)
      << msg;
}

TEST(VezoDispatch, AnnouncedJobsBeyondTheEndOfTheFileGiveOneMessage) {
  JobIniettati fake;
  struct Caso {
    std::string announced;
    int failed;
  } casi[] = {{"2000000000", 1999999999}, {"3", 2}, {"1", 0}};
  for (const Caso &c : casi) {
    gChiamate.clear();
    TempDir tmp("vezo");  // fresh logs (they are appended to)
    const std::string d = tmp.path();
    WriteWholeFile(d + "piv.cfg", "%QV10002\n");
    WriteWholeFile(d + "main.cfg", "%QV00001\n" + c.announced + ", jobs\n" + d + "piv.cfg, a\n");
    EXPECT_EQ(Esegui(d, d + "main.cfg"), c.failed) << c.announced;
    EXPECT_EQ(gChiamate.size(), 1u) << c.announced;
    const std::string gen = ReadWholeFile(d + "gen.log");
    size_t count = 0;
    for (size_t at = gen.find("Error in reading"); at != std::string::npos;
         at = gen.find("Error in reading", at + 1))
      ++count;
    EXPECT_EQ(count, c.failed ? 1u : 0u) << c.announced;
    EXPECT_LT(gen.size(), 4096u) << c.announced;
  }
  char msg[1024] = "";
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  WriteWholeFile(d + "piv.cfg", "%QV10002\n");
  WriteWholeFile(d + "main.cfg", "%QV00001\n2000000000, jobs\n" + d + "piv.cfg, a\n");
  EXPECT_EQ(VEZO_Run((d + "main.cfg").c_str(), msg), 1999999999);
  EXPECT_NE(std::string(msg).find("jobs 2 to 2000000000"), std::string::npos) << msg;
  unlink("Piv.log");
  unlink("VEzoProve.log");
}

TEST(VezoDispatch, AFailingJobReportsItsOwnText) {
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  WriteWholeFile(d + "stereo.cfg", "%SP10005\n");
  WriteWholeFile(d + "main.cfg", "%SP10010\n");  // wrong main tag first
  EXPECT_EQ(Esegui(d, d + "main.cfg"), VEZO_ERR_MAINTAG);
  WriteWholeFile(d + "main.cfg", "%SP00010\n1, jobs\n" + d + "stereo.cfg, a\n");
  char msg[1024] = "";
  EXPECT_EQ(VEZO_Run((d + "main.cfg").c_str(), msg), 1);
  // The averaged-correlation job runs and fails on its one-line file with its
  // own reading text naming the file.
  EXPECT_NE(std::string(msg).find(d + "stereo.cfg"), std::string::npos) << msg;
  EXPECT_EQ(std::string(msg).find("not available"), std::string::npos) << msg;
  unlink("Piv.log");
  unlink("VEzoProve.log");
}

TEST(VezoMain, CriticalErrorsReturnCodesAndCloseTheLogs) {
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  struct Caso {
    const char *nome, *testo;
    int atteso;
    const char *nelLog;
  } casi[] = {
      {"manca.cfg", nullptr, VEZO_ERR_MAINCFG, "Error in opening the main configuration file:"},
      {"tag.cfg", "%QV10002\n1, jobs\n", VEZO_ERR_MAINTAG, "unidentified Tag %QV10002"},
      {"vuoto.cfg", "", VEZO_ERR_MAINTAG, "Reading TAG main cfg file"},
      {"conta.cfg", "%SP00001\nnot a count\n", VEZO_ERR_MAINTAG,
       "Reading first element in the main cfg file"},
      {"zero.cfg", "%SP00001\n0, jobs\n", 0, nullptr},
      // A negative count is refused at its line (comments count), not run as none.
      {"negativo.cfg", "%SP00001\n% jobs\n-5, jobs\njob.cfg\n", VEZO_ERR_MAINTAG,
       "line 3: the number of job files is -5, it cannot be negative"},
      {"meno1.cfg", "%SP00001\n-1, jobs\n", VEZO_ERR_MAINTAG, "line 2: the number of job files is -1"},
  };
  for (const Caso &c : casi) {
    if (c.testo) WriteWholeFile(d + c.nome, c.testo);
    const int fd0 = ContaFd();
    EXPECT_EQ(Esegui(d, d + c.nome), c.atteso) << c.nome;
    EXPECT_EQ(ContaFd(), fd0) << c.nome;  // main file and both logs closed
    if (c.nelLog) { EXPECT_NE(ReadWholeFile(d + "gen.log").find(c.nelLog), std::string::npos) << c.nome; }
  }
  char msg[1024] = "";
  EXPECT_EQ(VEZO_Run((d + "manca.cfg").c_str(), msg), VEZO_ERR_MAINCFG);
  EXPECT_NE(std::string(msg).find("manca.cfg"), std::string::npos);
  EXPECT_EQ(VEZO_Run((d + "negativo.cfg").c_str(), msg), VEZO_ERR_MAINTAG);
  EXPECT_NE(std::string(msg).find("negativo.cfg is -5 at line 3"), std::string::npos) << msg;
  // What the main file is, when it is nothing to read: an empty file, a
  // folder (which the system opens for reading).
  EXPECT_EQ(VEZO_Run((d + "vuoto.cfg").c_str(), msg), VEZO_ERR_MAINTAG);
  EXPECT_EQ(std::string(msg), "Unknown or unreadable tag \"\" of the main configuration file " + d +
                                  "vuoto.cfg (the file is empty)");
  mkdir((d + "cartella.cfg").c_str(), 0755);
  EXPECT_EQ(VEZO_Run((d + "cartella.cfg").c_str(), msg), VEZO_ERR_MAINCFG);
  EXPECT_EQ(std::string(msg), "Error in opening the main configuration file " + d +
                                  "cartella.cfg (is a folder, not a file)");
  unlink("Piv.log");
  unlink("VEzoProve.log");

  std::string a0, a1 = d + "zero.cfg", a2 = d + "no/such/dir/gen.log", a3 = d + "p.log";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  EXPECT_EQ(VEZO(4, argv), VEZO_ERR_LOG);
}

// Logs that cannot be opened end the batch before any job, and its closing
// text (what PIV_Cfg raises) names the log and the system's reason: the
// working folder that may not be written, a log an earlier run left
// read-only, a log that is a link into a folder that is missing or may not
// be written (the link's own folder may be). Most bind an ordinary user
// only, so the batch runs in a child without root's override, in the
// folder of its default log names.
TEST(VezoMain, LogsThatCannotBeOpenedAreNamedWithTheReason) {
  const std::string negato = std::string("cannot be written: ") + std::strerror(EACCES);
  const std::string manca = std::string("cannot be written: ") + std::strerror(ENOENT);
  struct Caso {
    const char *nome;
    void (*prepara)(const std::string &d);
    std::string log;  // the log named, with its reason
  } casi[] = {
      {"folder not writable", [](const std::string &d) { chmod(d.c_str(), 0555); },
       "Piv.log " + negato},
      {"general log read-only",
       [](const std::string &d) { BlockFile(d, "Piv.log", Blocked::kReadOnly, "earlier\n"); },
       "Piv.log " + negato},
      {"trial log read-only",
       [](const std::string &d) {
         BlockFile(d, "VEzoProve.log", Blocked::kReadOnly, "earlier\n");
       },
       "VEzoProve.log " + negato},
      {"general log a link into a missing folder",
       [](const std::string &d) {
         EXPECT_EQ(0, symlink("nodir/Piv.log", (d + "Piv.log").c_str()));
       },
       "Piv.log " + manca},
      {"trial log a link into a read-only folder",
       [](const std::string &d) {
         EXPECT_EQ(0, mkdir((d + "ro").c_str(), 0555));
         EXPECT_EQ(0, symlink("ro/VEzoProve.log", (d + "VEzoProve.log").c_str()));
       },
       "VEzoProve.log " + negato},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    TempDir tmp("vezolog");
    const std::string d = tmp.path();
    OPEN_FOLDER_WITHOUT_OVERRIDE(d);
    ASSERT_TRUE(WriteWholeFile(d + "main.cfg", "%SP00001\n0, jobs\n"));
    c.prepara(d);
    int rc = 0;
    std::string msg;
    ASSERT_TRUE(RunWithoutOverride(
        [&](std::string *text) {
          if (chdir(d.c_str()) != 0) return 1;
          char m[MAX_CHAR] = "";
          const int r = VEZO_Run("main.cfg", m);
          *text = m;
          return r;
        },
        &rc, &msg));
    chmod(d.c_str(), 0777);
    EXPECT_EQ(rc, VEZO_ERR_LOG);
    EXPECT_EQ(msg, "The log files Piv.log and VEzoProve.log cannot be opened (" + c.log + ")");
  }
}

TEST(VezoMain, DefaultNamesInTheWorkingDirectory) {
  JobIniettati fake;
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.c_str()), 0);
  // Job paths are relative to the working directory.
  WriteWholeFile(d + "job.cfg", "%QV00002\n");
  WriteWholeFile(d + "RAzo.cfg", "%SP00001\n1, jobs\njob.cfg, relative\n");
  char a0[] = "";
  char *argv[] = {a0, nullptr};
  EXPECT_EQ(VEZO(1, argv), 0);
  ASSERT_EQ(gChiamate.size(), 1u);
  EXPECT_EQ(gChiamate[0], std::to_string(VEZO_JOB_PIV) + ":job.cfg:%QV00002");

  // Only one of the two log arguments names a log: both take their defaults.
  std::string b1 = "RAzo.cfg", b2 = "other.txt", b3 = "x.log";
  char *argv4[] = {a0, b1.data(), b2.data(), b3.data(), nullptr};
  EXPECT_EQ(VEZO(4, argv4), 0);
  EXPECT_NE(access("Piv.log", F_OK), -1);
  EXPECT_NE(access("VEzoProve.log", F_OK), -1);
  EXPECT_EQ(access("x.log", F_OK), -1);

  // VEzo.cfg is preferred to RAzo.cfg.
  WriteWholeFile(d + "VEzo.cfg", "%SP00001\n0, jobs\n");
  gChiamate.clear();
  EXPECT_EQ(VEZO(1, argv), 0);
  EXPECT_TRUE(gChiamate.empty());
  ASSERT_EQ(chdir(cwd), 0);
}

namespace {

// The batch's files as the jobs see them, recorded by the injected jobs: one
// list per job run.
std::vector<std::vector<std::string>> gLotti;

int JobCheGuarda(const char *, char *) {
  std::vector<std::string> v;
  if (const FileLotto *l = FileLotto::Attivo())
    for (const FileLotto::Voce &x : l->Voci()) v.push_back((x.piano ? "plane " : "") + x.nome);
  gLotti.push_back(v);
  return 0;
}

// Every kind's job replaced by JobCheGuarda for the test's lifetime.
struct JobCheGuardano {
  fptrBatchProc vecchi[VEZO_JOB_COUNT] = {};
  JobCheGuardano() {
    gLotti.clear();
    for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++) vecchi[k] = VezoSetJob(k, JobCheGuarda);
  }
  ~JobCheGuardano() {
    for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++) VezoSetJob(k, vecchi[k]);
  }
};

std::string Dati(const std::string &name) { return std::string(VELIX_TEST_DATA) + "/stereo/" + name; }

}  // namespace

// Before the first job runs, the dispatcher lists the batch's files from the
// whole job list: the main file, every job file named (also one that is
// missing, skipped, of an unknown kind or cut short) and, for each job file
// it can read, the files its job reads whole, as the job names them (planes
// marked). Every job of the batch sees the same list, the later jobs' files
// included; outside the run there is none.
TEST(VezoBatchFiles, EveryJobSeesTheWholeBatchsFiles) {
  JobCheGuardano guarda;
  TempDir tmp("vezo");
  const std::string d = tmp.path();
  WriteWholeFile(d + "piv.cfg",
                 "%QV10002\n1, first\n3, last\n4, digits\nimg, root\nin/, in dir\n.tif, in ext\n"
                 "fld, out root\nout/, out dir\n.plt, out ext\n1, parallel\n1, ModoImg\n1, RisX\n"
                 "1, RisY\n1000, dt\n128, ImgH\n128, ImgW\n0, row\n0, column\n" + d +
                 "proc.cfg, process\n0, a\n0, b\n0, c\n0, d\n0, e\n0, StatFlag\n1, f\n1, g\n");
  WriteWholeFile(d + "pre.cfg", "%IMPR001\n");
  WriteWholeFile(d + "salta.cfg", "%SP00002\n");
  WriteWholeFile(d + "ignoto.cfg", "%ZZ12345\n");
  WriteWholeFile(d + "corto.cfg", "%SP10008\ncam, calibration root\n");
  const std::string stereo = Dati("stereo_sp10008.cfg"), soloff = Dati("soloff_sp10009.cfg"),
                    avg = Dati("avgcorr_sp10006.cfg"), disp = Dati("disparity_sp00005.cfg");
  const std::vector<std::string> lista = {d + "piv.cfg", stereo, soloff,          avg,
                                          disp,          d + "pre.cfg", d + "salta.cfg",
                                          d + "ignoto.cfg", d + "manca.cfg", d + "corto.cfg"};
  std::string main = "%SP00001\n11, jobs\n";
  for (const std::string &l : lista) main += l + ", job\n";
  main += "%\n";  // the 11th name is missing: the end of the file
  WriteWholeFile(d + "main.cfg", main);
  EXPECT_EQ(Esegui(d, d + "main.cfg"), 3);  // unknown tag, missing file, the 11th
  const std::vector<std::string> atteso = {
      d + "main.cfg",
      d + "piv.cfg", d + "proc.cfg",
      stereo, "proc.cfg", "calib/cam0.cal", "calib/cam1.cal", "plane calib/plane.clz",
      soloff, "proc.cfg", "calib/cam0.cal", "calib/cam1.cal", "plane calib/plane.clz",
      // The averaged correlation starts from the plane under its output root.
      avg, "calib/cam0.cal", "calib/cam1.cal", "plane calib/disp_.clz",
      // The classic disparity reads no plane.
      disp, "proc.cfg", "calib/cam0.cal", "calib/cam1.cal",
      d + "pre.cfg", d + "salta.cfg", d + "ignoto.cfg", d + "manca.cfg", d + "corto.cfg"};
  // piv, stereo, Soloff, averaged, disparity, pre-processing and the stereo
  // file cut short (its job runs: the real one would fail on its reading).
  ASSERT_EQ(gLotti.size(), 7u);
  for (const auto &l : gLotti) EXPECT_EQ(l, atteso);
  EXPECT_EQ(FileLotto::Attivo(), nullptr);
}
