#include "piv/Vezo.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/IngressiJob.h"
#include "foundation/Leggicfg.h"
#include "foundation/ReadImg.h"
#include "piv/PivBatch.h"
#include "piv/PivConsole.h"
#include "preproc/imgPreProc.h"
#include "stereo/StereoJobs.h"
#include "stereo/disparity.h"

namespace {

int JobDisparity(const char *c, char *m) { return Disparity(c, m); }
int JobDisparityAvg(const char *c, char *m) { return DisparityAvgCorr(c, m); }
int JobStereo(const char *c, char *m) { return StereoPIV(c, m); }
int JobSoloff(const char *c, char *m) { return Soloff(c, m); }
int JobPreProc(const char *c, char *m) { return imgPreProc(c, m); }

const fptrBatchProc kJobPredefiniti[VEZO_JOB_COUNT] = {
    nullptr, piv, JobDisparity, JobDisparityAvg, JobStereo, JobSoloff, JobPreProc};

fptrBatchProc gJob[VEZO_JOB_COUNT] = {
    nullptr, piv, JobDisparity, JobDisparityAvg, JobStereo, JobSoloff, JobPreProc};

// The files a job of each kind reads whole besides its job file (process,
// calibration and plane files), read from its job file: with the main file
// and every job file, the files of the batch that no job of it may write
// over (foundation/IngressiJob.h). The pre-processing job reads images alone
// besides its job file.
using FileDelJob = void (*)(const char *cfg, FileLotto *lotto);
void FileSoloJob(const char *, FileLotto *) {}
const FileDelJob kFileDelJob[VEZO_JOB_COUNT] = {
    FileSoloJob,                // skipped files: the job file alone
    FileLottoPiv,               // 2D PIV: the process file
    FileLottoDisparity,         // classic disparity: process, calibration
    FileLottoDisparityAvgCorr,  // averaged correlation: calibration, start plane
    FileLottoStereoPIV,         // stereo: process, calibration, plane
    FileLottoSoloff,            // Soloff: process, calibration, plane
    FileSoloJob,                // pre-processing: its job file alone
};

// The job of kind from a job file's tag (VEZO_JOB_UNKNOWN when the file
// cannot be opened or its tag read); the file is closed at once.
int TipoJob(const char *nome, char *tag) {
  FILE *fj = ApriCfg(nome);
  if (!fj) return VEZO_JOB_UNKNOWN;
  uint64_t jt = 0;
  const int rj = LeggiCfgTag(fj, &jt);
  fclose(fj);
  memcpy(tag, &jt, 8);
  return rj == 0 ? VezoJobFromTag(tag) : VEZO_JOB_UNKNOWN;
}

// One line of the main file's job list: a job file name, or a line that
// cannot be read.
struct VoceElenco {
  bool letta;
  std::string nome;
};

// Reads the whole job list (up to n names; fine is then the 1-based number
// of the first name missing at the end of the file, or 0) and the files of
// the batch: the main file, every job file listed and the files each job
// reads whole. Every job's outputs are held against all of them before it
// writes anything, also the files of the jobs after it. A job file that
// cannot be opened or read counts by its name.
void LeggiElenco(FILE *fm, int n, const char *nomeMain, std::vector<VoceElenco> *elenco,
                 int *fine, FileLotto *lotto) {
  lotto->File(nomeMain);
  char nome[MAX_CHAR], tag[8];
  *fine = 0;
  for (int i = 1; i <= n; i++) {
    if (LeggiCfgStringa(fm, nome) < 0) {
      if (feof(fm)) {
        *fine = i;
        return;
      }
      elenco->push_back(VoceElenco{false, std::string()});
      continue;
    }
    elenco->push_back(VoceElenco{true, nome});
    lotto->File(nome);
    const int kind = TipoJob(nome, tag);
    if (kind >= 0 && kind < VEZO_JOB_COUNT) kFileDelJob[kind](nome, lotto);
  }
}

// n decimal digits at s; -1 when one is not a digit.
long Cifre(const char *s, int n) {
  long v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

const char *kBanner[] = {
    "Piv 2D - Version ",
    "Disparity - Version " STEREO_JOBS_VERSION,
    "DisparityAvgCorr - Version " DISPARITY_AVG_VERSION,
    "StereoPIV - Version " STEREO_JOBS_VERSION,
    "Soloff - Version " STEREO_JOBS_VERSION,
    "imgPreProc - Version " IMGPREPROC_VERSION,
};

void Banner() {
  VideoOut("**********************************************");
  VideoOut("*                                            *");
  VideoOut("*        VeLIX-PIV batch  -  3D Enabled      *");
  VideoOut("*                                            *");
  VideoOut("**********************************************");
}

void BannerVersioni() {
  char txt[MAX_CHAR];
  snprintf(txt, sizeof txt, "%s%s", kBanner[0], PivVersionText());
  Video_e_LogGenOut(txt);
  for (size_t i = 1; i < sizeof kBanner / sizeof kBanner[0]; i++) Video_e_LogProveOut(kBanner[i]);
}

bool Contiene(const char *s, const char *what) { return s && strstr(s, what); }

int VezoCore(int argc, char **argv, char *esito) {
  char vuoto[1] = "";
  if (esito) esito[0] = 0;
  setlocale(LC_NUMERIC, "C");
  Banner();
  QVReadFreeInit_DeInit(1);

  const char *logGen = "Piv.log", *logProve = "VEzoProve.log";
  if (argc >= 4 && Contiene(argv[2], ".log") && Contiene(argv[3], ".log")) {
    logGen = argv[2];
    logProve = argv[3];
  }
  if (InitGestErr(logGen, logProve, "----------------------") != 0) {
    if (esito) {
      // Which log, and the system's reason as its opening met it: a folder
      // that may not be written, a read-only log, a log that is a link into
      // a folder that is missing or may not be written.
      const int n =
          snprintf(esito, MAX_CHAR, "The log files %s and %s cannot be opened", logGen, logProve);
      char why[600];
      if (n > 0 && n < MAX_CHAR && MotivoLogNonAperto(why, sizeof why))
        snprintf(esito + n, MAX_CHAR - n, " (%s)", why);
    }
    QVReadFreeInit_DeInit(0);
    return VEZO_ERR_LOG;
  }

  const char *nomeMain = nullptr;
  FILE *fm = nullptr;
  if (argc >= 2) {
    nomeMain = argv[1] ? argv[1] : vuoto;
    fm = ApriCfg(nomeMain);
  } else {
    nomeMain = "VEzo.cfg";
    fm = ApriCfg(nomeMain);
    if (!fm) {
      nomeMain = "RAzo.cfg";
      fm = ApriCfg(nomeMain);
    }
  }
  if (!fm) {
    Err_Razo(-1002, nomeMain);
    if (esito) {
      char why[300];
      if (MotivoApertura(nomeMain, why, sizeof why))
        snprintf(esito, MAX_CHAR, "Error in opening the main configuration file %s (%s)", nomeMain,
                 why);
      else
        snprintf(esito, MAX_CHAR, "Error in opening the main configuration file %s", nomeMain);
    }
    QVReadFreeInit_DeInit(0);
    return VEZO_ERR_MAINCFG;
  }

  char msg[MAX_CHAR];
  memset(msg, 0, sizeof msg);
  uint64_t tag = 0;
  const int rt = LeggiCfgTag(fm, &tag);
  memcpy(msg, &tag, 8);
  if (rt != 0 || (memcmp(msg, "%SP00001", 8) && memcmp(msg, "%QV00001", 8) &&
                  memcmp(msg, "%SP00010", 8))) {
    Err_Razo(-1003, nomeMain, msg);
    if (esito) {
      const int k = snprintf(esito, MAX_CHAR,
                             "Unknown or unreadable tag \"%.8s\" of the main configuration file %s",
                             msg, nomeMain);
      char why[64];
      if (k > 0 && k < MAX_CHAR && MotivoVuoto(nomeMain, why, sizeof why))
        snprintf(esito + k, MAX_CHAR - k, " (%s)", why);
    }
    fclose(fm);
    QVReadFreeInit_DeInit(0);
    return VEZO_ERR_MAINTAG;
  }
  if (!memcmp(msg, "%SP00010", 8)) BannerVersioni();

  int n = 0;
  const int righe = LeggiCfgInt(fm, &n);
  if (righe > 0 && n < 0) {
    // A negative count would run nothing and report success: refused at its
    // line (the tag is line 1, comment lines count).
    char txt[2 * MAX_CHAR];
    snprintf(txt, sizeof txt, "Error cfg %s line %d: the number of job files is %d, it cannot be negative",
             nomeMain, 1 + righe, n);
    Video_e_LogGenOut(txt);
    Err_Razo(-1003, nomeMain, (const char *)nullptr);
    if (esito)
      snprintf(esito, MAX_CHAR, "The number of jobs in the main configuration file %s is %d at line %d: "
               "it cannot be negative", nomeMain, n, 1 + righe);
    fclose(fm);
    QVReadFreeInit_DeInit(0);
    return VEZO_ERR_MAINTAG;
  }
  if (righe < 0) {
    Err_Razo(-1003, nomeMain, (const char *)nullptr);
    if (esito)
      snprintf(esito, MAX_CHAR, "The number of jobs in the main configuration file %s is unreadable",
               nomeMain);
    fclose(fm);
    QVReadFreeInit_DeInit(0);
    return VEZO_ERR_MAINTAG;
  }

  int falliti = 0;
  // Room for a whole job name (and a job's whole message) in the texts, so
  // none is cut; the caller's summary is cut to its own buffer at the end.
  char ultimo[2 * MAX_CHAR + 64] = "";
  char nome[MAX_CHAR], txt[MAX_CHAR + 32];
  std::vector<VoceElenco> elenco;
  FileLotto lotto;
  int fine = 0;
  bool elencoLetto = true;
  try {
    LeggiElenco(fm, n, nomeMain, &elenco, &fine, &lotto);
  } catch (const std::bad_alloc &) {
    elencoLetto = false;
  }
  if (!elencoLetto) {
    // Without the whole list no job can be held against the files of the
    // others: none runs.
    snprintf(ultimo, sizeof ultimo, "the list of jobs of %s does not fit in memory", nomeMain);
    Video_e_LogGenOut(ultimo);
    falliti = n;
    elenco.clear();
    fine = 0;
  }
  // The batch's files for every job that runs from here.
  const FileLotto::Ambito ambito(&lotto);
  const int ultimaVoce = fine ? fine : static_cast<int>(elenco.size());
  for (int i = 1; i <= ultimaVoce; i++) {
    if (i == fine) {
      Err_Razo(-1004, i, nomeMain);
      // The file lists fewer jobs than it announces: one message for all
      // the missing ones (an announced count can be two billion).
      snprintf(ultimo, sizeof ultimo, "jobs %d to %d: %s ends after %d job names", i, n, nomeMain,
               i - 1);
      falliti += n - i + 1;
      break;
    }
    const VoceElenco &voce = elenco[i - 1];
    if (!voce.letta) {
      Err_Razo(-1004, i, nomeMain);
      snprintf(ultimo, sizeof ultimo, "job %d: its file name in %s is unreadable", i, nomeMain);
      falliti++;
      continue;
    }
    snprintf(nome, sizeof nome, "%s", voce.nome.c_str());
    snprintf(txt, sizeof txt, "Nome File cfg =%s", nome);
    Video_e_LogGenOut(txt);
    FILE *fj = ApriCfg(nome);
    if (!fj) {
      Err_Razo(-5, nome);
      char why[300];
      if (!nome[0])
        snprintf(ultimo, sizeof ultimo, "job %d: its cfg file name in %s is empty", i, nomeMain);
      else if (MotivoApertura(nome, why, sizeof why))
        snprintf(ultimo, sizeof ultimo, "job %d: cfg file %s %s", i, nome, why);
      else
        snprintf(ultimo, sizeof ultimo, "job %d: cfg file %s cannot be opened", i, nome);
      falliti++;
      continue;
    }
    memset(msg, 0, sizeof msg);
    uint64_t jt = 0;
    const int rj = LeggiCfgTag(fj, &jt);
    fclose(fj);
    memcpy(msg, &jt, 8);
    const int kind = rj == 0 ? VezoJobFromTag(msg) : VEZO_JOB_UNKNOWN;
    if (kind == VEZO_JOB_SKIP) continue;
    if (kind == VEZO_JOB_UNKNOWN || !gJob[kind]) {
      Err_Razo(-13, nome, msg);
      snprintf(ultimo, sizeof ultimo, "job %d: tag \"%.8s\" of cfg file %s unknown", i, msg, nome);
      falliti++;
      continue;
    }
    const int r = gJob[kind](nome, msg);
    if (r < 0) {
      msg[MAX_CHAR - 1] = 0;
      Video_e_LogGenOut(msg);
      snprintf(ultimo, sizeof ultimo, "job %d (%s): %s", i, nome, msg);
      falliti++;
    }
  }

  QVReadFreeInit_DeInit(0);
  fclose(fm);
  EndGestErr();
  if (falliti && esito) {
    const int k = snprintf(esito, MAX_CHAR, "%d of %d jobs of %s failed; last: ", falliti, n,
                           nomeMain);
    if (k >= 0 && k < MAX_CHAR) snprintf(esito + k, MAX_CHAR - k, "%s", ultimo);
  }
  return falliti;
}

}  // namespace

int VezoJobFromTag(const char *tag) {
  if (!tag) return VEZO_JOB_UNKNOWN;
  if (!memcmp(tag, "%IMPR", 5)) return Cifre(tag + 5, 3) == 1 ? VEZO_JOB_PREPROC : VEZO_JOB_UNKNOWN;
  if (!memcmp(tag, "%QVTR", 5)) {
    switch (Cifre(tag + 5, 3)) {
      case 2: return VEZO_JOB_SKIP;
      case 5: return VEZO_JOB_DISPARITY;
      case 8: return VEZO_JOB_STEREO;
      case 9: return VEZO_JOB_SOLOFF;
      default: return VEZO_JOB_UNKNOWN;
    }
  }
  const bool sp = !memcmp(tag, "%SP", 3), qv = !memcmp(tag, "%QV", 3);
  if (!sp && !qv) return VEZO_JOB_UNKNOWN;
  switch (Cifre(tag + 3, 5)) {
    case 2: return sp ? VEZO_JOB_SKIP : VEZO_JOB_PIV;
    case 10002: return VEZO_JOB_PIV;
    case 5: return VEZO_JOB_DISPARITY;
    case 8: case 10008: return VEZO_JOB_STEREO;
    case 9: case 10009: return VEZO_JOB_SOLOFF;
    case 10005: case 10006: return VEZO_JOB_DISPARITY_AVG;
    default: return VEZO_JOB_UNKNOWN;
  }
}

fptrBatchProc VezoSetJob(int kind, fptrBatchProc job) {
  if (kind <= VEZO_JOB_SKIP || kind >= VEZO_JOB_COUNT) return nullptr;
  fptrBatchProc vecchio = gJob[kind];
  gJob[kind] = job ? job : kJobPredefiniti[kind];
  return vecchio;
}

int VEZO(int argc, char **argv) { return VezoCore(argc, argv, nullptr); }

int VEZO_Run(const char *mainCfg, char *msg) {
  char vuoto[1] = "";
  // The argument vector is only read.
  char *argv[3] = {vuoto, mainCfg ? const_cast<char *>(mainCfg) : vuoto, nullptr};
  char esito[MAX_CHAR];
  const int r = VezoCore(2, argv, esito);
  if (r != 0 && msg) snprintf(msg, MAX_CHAR, "%s", esito);
  return r;
}
