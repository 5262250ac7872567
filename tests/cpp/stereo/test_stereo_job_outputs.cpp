// The stereo, Soloff and both disparity jobs refuse, at set-up, an output
// file that is one of their inputs: an image of either camera (a field whose
// extension ends like a frame's suffix, a one-file pair mode with the image
// extension, the statistics, the rectified images of the exposures written,
// the correlation cells of the averaged correlation up to the grid's last),
// the process file, the plane file read, a calibration file behind a link,
// the same folder spelt "./" and "". Each kind of output meets an input in a
// case of its own. Nothing is read or written then: the job's check code, a
// text naming both files, every entry of the folder as it was. Outputs beside
// the inputs under names of their own run, and so does the averaged
// correlation that refines the plane it started from (that file alone: a job
// file under the plane's name stays the job file), or whose names for an
// exposure it does not process and for cells past its grid are inputs. Two
// outputs of one job on one file are refused alike. In a batch, the main
// file and the job, process, calibration and plane files of every job listed
// count as inputs of every job; a plane may still replace a plane of the
// batch, which is how a plane passes from a disparity job to the stereo jobs
// after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "piv/Vezo.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobs.h"
#include "stereo/disparity.h"
#include "stereo_fixture.h"
#include "stereo_scene.h"
#include "support/batch_run.h"
#include "support/file_limit.h"
#include "support/test_files.h"

namespace {

using scena::Job;

// Images 1 and 2 of a flat sheet moved uniformly, both cameras' calibration,
// the plane and the process file, made once and copied into each case's
// folder.
struct Registrazione {
  TempDir tmp{"stereoout"};
  bool ok = false;
  Registrazione() {
    const float piano[3] = {0, 0, 0};
    const std::string d = tmp.path();
    ok = scena::ScriviCal(d + "cam0.cal", 0) && scena::ScriviCal(d + "cam1.cal", 1) &&
         scena::ScriviImmagini(d, 1, 2, scena::Uniforme, piano) &&
         ScriviCostPiano((d + "piano.clz").c_str(), 0, 0, 0, 28.0f / 168.0f) == 0 &&
         WriteWholeFile(d + "proc.cfg", scena::Processo());
  }
};

const Registrazione &Dati() {
  static Registrazione r;
  return r;
}

// A folder with a copy of every recorded file, and a job on it.
struct Cartella {
  TempDir tmp{"stereoout"};
  std::string d = tmp.path();
  Cartella() {
    for (const auto &f : std::filesystem::directory_iterator(Dati().tmp.path()))
      std::filesystem::copy(f.path(), d + f.path().filename().string());
    std::filesystem::create_directories(d + "out");
  }
  Job NuovoJob() const {
    Job j;
    j.dir = d;
    j.outDir = d + "out/";
    j.last = 2;
    j.niter = 1;
    return j;
  }
  // Copies of camera k's frame A of image 1 under other names.
  void Copie(std::initializer_list<std::string> nomi) const {
    for (const std::string &n : nomi)
      std::filesystem::copy(d + "img0_0001a.b16", d + n);
  }
};

struct Lavoro {
  const char *nome;
  int (*lancio)(const char *, char *);
  std::string (Job::*testo)() const;
};
const Lavoro kLavori[] = {{"stereo", StereoPIV, &Job::Stereo},
                          {"soloff", Soloff, &Job::Soloff},
                          {"disparity", Disparity, &Job::Disparity},
                          {"avgcorr", DisparityAvgCorr, &Job::AvgCorr}};
enum { kStereo, kSoloff, kDisparity, kAvgCorr };

// One job's run on its file in the case folder: result, message, screen.
struct Esito {
  int r;
  std::string msg, schermo;
};
Esito Lancia(const Lavoro &l, const Cartella &c, const Job &j) {
  const std::string cfg = c.d + "job.cfg";
  EXPECT_TRUE(WriteWholeFile(cfg, (j.*l.testo)()));
  char msg[MAX_CHAR] = "";
  testing::internal::CaptureStdout();
  const int r = l.lancio(cfg.c_str(), msg);
  return {r, msg, testing::internal::GetCapturedStdout()};
}

struct Caso {
  const char *nome;
  int lavoro;
  // Sets the job up in the folder (files, links, the current folder) and
  // gives the output and the input the refusal must name.
  std::function<void(const Cartella &, Job &, std::string *uscita, std::string *ingresso)> prepara;
};

// The per-image field of each job that the first cases name like a frame:
// the cameras' fields (WrtFlag bit 2) of the stereo and Soloff jobs, the
// disparity's field of exposure 0 (WrtFlag 1); all carry "<k>_<nnnn>".
void CampoComeImmagine(const Cartella &c, Job &j, int lavoro, const std::string &outExt) {
  j.outDir = c.d;
  j.outRoot = "img";
  j.outExt = outExt;
  j.wrt = lavoro == kDisparity ? 1 : 2;
}

std::vector<Caso> Casi() {
  std::vector<Caso> casi;
  for (int l : {kStereo, kSoloff, kDisparity}) {
    casi.push_back({"field extension ending like frame A", l,
                    [l](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      CampoComeImmagine(c, j, l, "a.b16");
                      *u = *i = c.d + "img0_0001a.b16";
                    }});
    casi.push_back({"one-file pair mode with the image extension", l,
                    [l](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      c.Copie({"img0_0001.b16", "img1_0001.b16"});
                      CampoComeImmagine(c, j, l, ".b16");
                      j.sfas = 240;
                      j.last = 1;
                      *u = *i = c.d + "img0_0001.b16";
                    }});
    // Fields carry at least four digits whatever the images' Digit: with
    // five, the field of number 1 ending in "2a.b16" is frame A of number 12.
    casi.push_back({"field of one number named like another number's frame", l,
                    [l](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      c.Copie({"img0_00001a.b16", "img0_00012a.b16"});
                      CampoComeImmagine(c, j, l, "2a.b16");
                      j.digit = 5;
                      j.last = 12;
                      *u = *i = c.d + "img0_00012a.b16";
                    }});
    casi.push_back({"./ against the bare name", l,
                    [l](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      ASSERT_EQ(chdir(c.d.c_str()), 0);
                      CampoComeImmagine(c, j, l, "b.b16");
                      j.inDir = "./";
                      j.outDir = "";
                      *u = "img0_0001b.b16";
                      *i = "./img0_0001b.b16";
                    }});
  }
  // Every job's statistics: onto its process file, onto a frame of another
  // number (whichever StatFlag asks for them).
  for (int l : {kStereo, kSoloff, kDisparity}) {
    casi.push_back({"statistics onto the process file", l,
                    [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      j.outDir = c.d;
                      j.outRoot = "proc";
                      j.outExt = ".cfg";
                      j.wrt = 0;
                      *u = *i = c.d + "proc.cfg";
                    }});
    casi.push_back({"statistics of StatFlag 1 onto frame A of image 2", l,
                    [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      j.outDir = c.d;
                      j.outRoot = "img0_0002";
                      j.outExt = "a.b16";
                      j.wrt = 0;
                      j.statFlag = 1;
                      *u = *i = c.d + "img0_0002a.b16";
                    }});
  }
  // The plane file the stereo and Soloff jobs read.
  for (int l : {kStereo, kSoloff}) {
    casi.push_back({"statistics onto the plane file", l,
                    [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      j.outDir = c.d;
                      j.outRoot = "piano";
                      j.outExt = ".clz";
                      j.wrt = 0;
                      *u = *i = c.d + "piano.clz";
                    }});
  }
  // Rectified images (salvarad 1, labels before the number as the pair mode
  // 3 names frames): both exposures of the stereo job, the disparity's
  // exposure B alone when FlagImgTau picks it.
  auto raddrizzateComeImmagini = [](const Cartella &c, Job &j) {
    c.Copie({"RADDrun_cam0_a0001.b16", "RADDrun_cam0_b0001.b16", "RADDrun_cam1_a0001.b16",
             "RADDrun_cam1_b0001.b16"});
    j.imgRoot = "RADDrun_cam";
    j.sfas = 3;
    j.last = 1;
    j.outDir = c.d;
    j.outRoot = "run";
  };
  casi.push_back({"rectified image named like frame A", kStereo,
                  [raddrizzateComeImmagini](const Cartella &c, Job &j, std::string *u,
                                            std::string *i) {
                    raddrizzateComeImmagini(c, j);
                    j.salvarad = 1;
                    *u = *i = c.d + "RADDrun_cam0_a0001.b16";
                  }});
  casi.push_back({"rectified image of exposure B alone named like frame B", kDisparity,
                  [raddrizzateComeImmagini](const Cartella &c, Job &j, std::string *u,
                                            std::string *i) {
                    raddrizzateComeImmagini(c, j);
                    j.salvarad = 1;
                    j.flagImgTau = 2;
                    *u = *i = c.d + "RADDrun_cam0_b0001.b16";
                  }});
  // Camera 1's rectified images (the walk meets camera 0's first, so these
  // are the only outputs of their cases on an input): a link to camera 1's
  // calibration file, which writing the image would replace.
  casi.push_back({"rectified image of camera 1 that is a link to a calibration file", kStereo,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.salvarad = 1;
                    *u = c.d + "out/RADDout_cam1_b0002.b16";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"rectified image of camera 1 that is a link to a calibration file", kDisparity,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.salvarad = 1;
                    *u = c.d + "out/RADDout_cam1_a0001.b16";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"rectified image of camera 1, exposure B alone, that is a link to a "
                  "calibration file",
                  kDisparity,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.salvarad = 1;
                    j.flagImgTau = 2;
                    *u = c.d + "out/RADDout_cam1_b0002.b16";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  // The disparity's field of exposure B (WrtFlag 1, both exposures), the one
  // output of the case: exposure A's field is no file.
  casi.push_back({"field of exposure B that is a link to a calibration file", kDisparity,
                  [](const Cartella &c, Job &, std::string *u, std::string *i) {
                    *u = c.d + "out/out1_0002.plt";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  // A link in the output folder to a calibration file: the three-component
  // field of image 1, the disparity's plane.
  for (int l : {kStereo, kSoloff}) {
    casi.push_back({"field that is a link to a calibration file", l,
                    [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                      j.wrt = 1;
                      *u = c.d + "out/out_0001.plt";
                      *i = c.d + "cam1.cal";
                      ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                    }});
  }
  casi.push_back({"plane that is a link to a calibration file", kDisparity,
                  [](const Cartella &c, Job &, std::string *u, std::string *i) {
                    *u = c.d + "out/out.clz";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  // The averaged correlation writes no field per image: its rectified images
  // (with the mosaics, for a negative pass count), the cells of its
  // correlation mosaics (written one file each when a mosaic cannot be), its
  // cell file and its plane.
  casi.push_back({"rectified image named like frame A", kAvgCorr,
                  [raddrizzateComeImmagini](const Cartella &c, Job &j, std::string *u,
                                            std::string *i) {
                    raddrizzateComeImmagini(c, j);
                    j.niter = -1;
                    *u = *i = c.d + "RADDrun_cam0_a0001.b16";
                  }});
  casi.push_back({"rectified image of exposure B alone named like frame B", kAvgCorr,
                  [raddrizzateComeImmagini](const Cartella &c, Job &j, std::string *u,
                                            std::string *i) {
                    raddrizzateComeImmagini(c, j);
                    j.niter = -1;
                    j.flagImgTau = 2;
                    *u = *i = c.d + "RADDrun_cam0_b0001.b16";
                  }});
  casi.push_back({"./ against the bare name", kAvgCorr,
                  [raddrizzateComeImmagini](const Cartella &c, Job &j, std::string *u,
                                            std::string *i) {
                    ASSERT_EQ(chdir(c.d.c_str()), 0);
                    raddrizzateComeImmagini(c, j);
                    j.niter = -1;
                    j.inDir = "./";
                    j.outDir = "";
                    *u = "RADDrun_cam0_a0001.b16";
                    *i = "./RADDrun_cam0_a0001.b16";
                  }});
  casi.push_back({"rectified image of camera 1 that is a link to a calibration file", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.niter = -1;
                    *u = c.d + "out/RADDout_cam1_a0002.b16";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"correlation cell named like a one-file image", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    // Camera 0's image 1 of the root "run_CC_It_0_" with one
                    // digit is the file of pass 0, cell row 0, column 1.
                    c.Copie({"run_CC_It_0_0_1.tif"});
                    j.imgRoot = "run_CC_It_0_";
                    j.inExt = ".tif";
                    j.digit = 1;
                    j.sfas = 8;
                    j.last = 1;
                    j.niter = -1;
                    j.outDir = c.d;
                    j.outRoot = "run";
                    *u = *i = c.d + "run_CC_It_0_0_1.tif";
                  }});
  // The grid is 6 cells wide and 5 high (BesideTheInputsTheJobsRun): the
  // last cell's row is below the width, its column is not below the height.
  casi.push_back({"last correlation cell that is a link to a calibration file", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.niter = -1;
                    *u = c.d + "out/out_CC_It_0_4_5.tif";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"cell file that is a link to the start plane", kAvgCorr,
                  [](const Cartella &c, Job &, std::string *u, std::string *i) {
                    ASSERT_EQ(ScriviCostPiano((c.d + "out.clz").c_str(), 0, 0, 0, 28.0f / 168.0f), 0);
                    *u = c.d + "out/out.plt";
                    *i = c.d + "out.clz";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"cell file that is a link to a calibration file", kAvgCorr,
                  [](const Cartella &c, Job &, std::string *u, std::string *i) {
                    *u = c.d + "out/out.plt";
                    *i = c.d + "cam0.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  casi.push_back({"Tecplot copy of a mosaic that is a link to a calibration file", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.niter = -1;
                    *u = c.d + "out/out_CC_Rot_It_0.tif.plt";
                    *i = c.d + "cam1.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  // The plane it starts from may be replaced by its result, that file alone:
  // a start plane that is a calibration file is the calibration file.
  casi.push_back({"plane onto a calibration file that is also the start plane", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *i) {
                    j.outDir = c.d;
                    *u = c.d + "out.clz";
                    *i = c.d + "cam0.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  return casi;
}

void PrintTo(const Caso &c, std::ostream *os) { *os << kLavori[c.lavoro].nome << ": " << c.nome; }

class UsciteSuIngressi : public ::testing::TestWithParam<Caso> {};

TEST_P(UsciteSuIngressi, AreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(Dati().ok);
  const Caso &k = GetParam();
  const Lavoro &l = kLavori[k.lavoro];
  Cartella c;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Job j = c.NuovoJob();
  std::string uscita, ingresso;
  k.prepara(c, j, &uscita, &ingresso);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", (j.*l.testo)()));
  const auto prima = FolderEntries(c.d);
  const std::string letto = ReadWholeFile(ingresso);
  ASSERT_FALSE(letto.empty()) << ingresso;
  const Esito x = Lancia(l, c, j);
  // The input the output would have replaced, byte for byte (the names may
  // be relative to the case's folder).
  EXPECT_EQ(ReadWholeFile(ingresso), letto) << ingresso;
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(x.r, -2) << x.msg;
  EXPECT_EQ(x.msg, "Error in the configuration file " + c.d + "job.cfg\n The output file " +
                       uscita + " is an input of the job: " + ingresso);
  EXPECT_EQ(FolderEntries(c.d), prima);
}

INSTANTIATE_TEST_SUITE_P(
    Casi, UsciteSuIngressi, ::testing::ValuesIn(Casi()), [](const auto &i) {
      return std::string(kLavori[i.param.lavoro].nome) + "_" + std::to_string(i.index);
    });

// Outputs in the images' folder under names of their own run in every job;
// the averaged correlation starts from the plane in that folder under its
// output name and replaces it with the plane it finds.
TEST(StereoJobOutputs, BesideTheInputsTheJobsRun) {
  ASSERT_TRUE(Dati().ok);
  for (const Lavoro &l : kLavori) {
    SCOPED_TRACE(l.nome);
    Cartella c;
    Job j = c.NuovoJob();
    j.outDir = c.d;
    j.wrt = &l == &kLavori[kDisparity] ? 1 : 3;
    if (&l == &kLavori[kAvgCorr]) {
      j.niter = -1;
      ASSERT_EQ(ScriviCostPiano((c.d + "out.clz").c_str(), 0.5f, 0, 0, 28.0f / 168.0f), 0);
    }
    const auto immagini = FolderSnapshot(c.d);
    const Esito x = Lancia(l, c, j);
    ASSERT_EQ(x.r, 0) << x.msg << x.schermo;
    const auto dopo = FolderSnapshot(c.d);
    for (const auto &f : immagini) {
      if (f.first == "out.clz") continue;
      EXPECT_EQ(dopo.at(f.first), f.second) << f.first;
    }
    EXPECT_GT(dopo.size(), immagini.size());
    if (&l == &kLavori[kAvgCorr]) {
      // Started from the plane 0.5 mm off, ended on the sheet at z = 0.
      EXPECT_NE(x.schermo.find("*** Using plane constants of clz file ***"), std::string::npos);
      StereoRecords R;
      PutText(R.s.percorsocal, c.d.c_str());
      PutText(R.s.NomeCostPiano, "out");
      char nome[MAX_CHAR];
      ASSERT_EQ(LeggiCostPiano(nome, &R.dp, &R.s), 0);
      EXPECT_NEAR(R.dp.PianoLaser[0], 0.0, 0.1);
    }
  }
}

// A job file at calib/j.clz whose calibration folder is calib/ and whose
// output is calib/ + "j": the plane the job would write, and the plane it
// starts from, are named like its own job file. However the job file is
// spelt, it is the job file, never the start plane: refused, nothing
// written.
TEST(StereoJobOutputs, AnAveragedJobFileNamedLikeItsStartPlaneIsRefused) {
  ASSERT_TRUE(Dati().ok);
  for (const char *cfg : {"calib/j.clz", "./calib/j.clz"}) {
    SCOPED_TRACE(cfg);
    Cartella c;
    std::filesystem::create_directories(c.d + "calib");
    for (const char *cal : {"cam0.cal", "cam1.cal"})
      std::filesystem::copy(c.d + cal, c.d + "calib/" + cal);
    Job j = c.NuovoJob();
    j.dir = "calib/";
    j.inDir = c.d;
    j.outDir = "calib/";
    j.outRoot = "j";
    ASSERT_TRUE(WriteWholeFile(c.d + "calib/j.clz", j.AvgCorr()));
    const auto prima = FolderEntries(c.d);
    const TestChdir qui(c.d);
    ASSERT_TRUE(qui.ok());
    char msg[MAX_CHAR] = "";
    testing::internal::CaptureStdout();
    const int r = DisparityAvgCorr(cfg, msg);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -2) << msg;
    EXPECT_EQ(std::string(msg), std::string("Error in the configuration file ") + cfg +
                                    "\n The output file calib/j.clz is an input of the job: " +
                                    cfg);
    EXPECT_EQ(FolderEntries(c.d), prima);
  }
}

// Two outputs of one job on one file: the same name (the classic
// disparity's statistics and plane with OutExt ".clz") or two names of it
// (an output that is a link to another output, existing or still to be
// made). Refused at set-up, both outputs named, nothing written.
std::vector<Caso> CasiDoppie() {
  std::vector<Caso> casi;
  casi.push_back({"statistics and plane under one name", kDisparity,
                  [](const Cartella &c, Job &j, std::string *u, std::string *v) {
                    j.outExt = ".clz";
                    *u = *v = c.d + "out/out.clz";
                  }});
  casi.push_back({"field that is a link to the statistics", kStereo,
                  [](const Cartella &c, Job &j, std::string *u, std::string *v) {
                    j.wrt = 1;
                    *u = c.d + "out/out_0001.plt";
                    *v = c.d + "out/out.plt";
                    ASSERT_EQ(symlink("out.plt", u->c_str()), 0);
                  }});
  casi.push_back({"camera field that is a hard link to another number's", kSoloff,
                  [](const Cartella &c, Job &j, std::string *u, std::string *v) {
                    j.wrt = 2;
                    *u = c.d + "out/out1_0001.plt";
                    *v = c.d + "out/out0_0002.plt";
                    ASSERT_TRUE(WriteWholeFile(*u, "an earlier field"));
                    ASSERT_EQ(link(u->c_str(), v->c_str()), 0);
                  }});
  casi.push_back({"cell file that is a link to the plane", kAvgCorr,
                  [](const Cartella &c, Job &, std::string *u, std::string *v) {
                    *u = c.d + "out/out.plt";
                    *v = c.d + "out/out.clz";
                    ASSERT_EQ(symlink("out.clz", u->c_str()), 0);
                  }});
  casi.push_back({"correlation cell file that is a link to a mosaic", kAvgCorr,
                  [](const Cartella &c, Job &j, std::string *u, std::string *v) {
                    j.niter = -1;
                    *u = c.d + "out/out_CC_It_0.tif";
                    *v = c.d + "out/out_CC_It_0_1_2.tif";
                    ASSERT_EQ(symlink("out_CC_It_0.tif", v->c_str()), 0);
                  }});
  return casi;
}

class UsciteDoppie : public ::testing::TestWithParam<Caso> {};

TEST_P(UsciteDoppie, AreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(Dati().ok);
  const Caso &k = GetParam();
  const Lavoro &l = kLavori[k.lavoro];
  Cartella c;
  Job j = c.NuovoJob();
  std::string prima, seconda;
  k.prepara(c, j, &prima, &seconda);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", (j.*l.testo)()));
  const auto stato = FolderEntries(c.d);
  const Esito x = Lancia(l, c, j);
  EXPECT_EQ(x.r, -2) << x.msg;
  EXPECT_EQ(x.msg, "Error in the configuration file " + c.d +
                       "job.cfg\n Two output files of the job are one file: " + prima + " and " +
                       seconda);
  EXPECT_EQ(FolderEntries(c.d), stato);
}

INSTANTIATE_TEST_SUITE_P(
    Casi, UsciteDoppie, ::testing::ValuesIn(CasiDoppie()), [](const auto &i) {
      return std::string(kLavori[i.param.lavoro].nome) + "_" + std::to_string(i.index);
    });

// ------------------------------------------------ in a batch

int JobIniettato(const char *, char *) { return 0; }

const int kTipo[] = {VEZO_JOB_STEREO, VEZO_JOB_SOLOFF, VEZO_JOB_DISPARITY, VEZO_JOB_DISPARITY_AVG};

// The jobs of every kind but those kept run as injected successes (only the
// files their job files name matter); the real ones come back at the end.
struct SoloReali {
  fptrBatchProc vecchi[VEZO_JOB_COUNT] = {};
  explicit SoloReali(std::initializer_list<int> reali) {
    for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++)
      if (std::find(reali.begin(), reali.end(), k) == reali.end())
        vecchi[k] = VezoSetJob(k, JobIniettato);
  }
  ~SoloReali() {
    for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++)
      if (vecchi[k]) VezoSetJob(k, vecchi[k]);
  }
};

// Runs main (in the case folder) through the dispatcher, logs elsewhere.
struct Lotto {
  int r;
  std::string log;
};
Lotto Esegui(const Cartella &c, const std::vector<std::string> &lista, const TempDir &log) {
  std::string main = "%SP00001\n" + std::to_string(lista.size()) + ", jobs\n";
  for (const std::string &l : lista) main += c.d + l + ", job\n";
  EXPECT_TRUE(WriteWholeFile(c.d + "main.cfg", main));
  const BatchRun b = RunBatch(c.d + "main.cfg", log.path());
  return {b.result, b.genLog};
}

struct CasoLotto {
  const char *nome;
  int lavoro;  // the job under test, job.cfg
  // Sets it up with the other job files of the batch (written here, in the
  // order listed, job.cfg among them) and gives the output and the file of
  // the batch the refusal must name.
  std::function<void(const Cartella &, Job &, std::vector<std::string> *lista, std::string *uscita,
                     std::string *ingresso)>
      prepara;
};

// Another job of the batch, written into the folder under nome.
void AltroJob(const Cartella &c, const std::string &nome, const std::string &testo) {
  ASSERT_TRUE(WriteWholeFile(c.d + nome, testo));
}

std::vector<CasoLotto> CasiLotto() {
  std::vector<CasoLotto> casi;
  casi.push_back({"statistics onto the main file", kStereo,
                  [](const Cartella &c, Job &j, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    j.outDir = c.d;
                    j.outRoot = "main";
                    j.outExt = ".cfg";
                    *lista = {"job.cfg"};
                    *u = *i = c.d + "main.cfg";
                  }});
  casi.push_back({"statistics onto a plane file another job reads", kSoloff,
                  [](const Cartella &c, Job &j, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    Job altro = c.NuovoJob();
                    altro.piano = "altro";
                    AltroJob(c, "stereo.cfg", altro.Stereo());
                    j.outDir = c.d;
                    j.outRoot = "altro";
                    j.outExt = ".clz";
                    *lista = {"stereo.cfg", "job.cfg"};
                    *u = *i = c.d + "altro.clz";
                  }});
  casi.push_back({"statistics onto a later job's file", kDisparity,
                  [](const Cartella &c, Job &j, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    AltroJob(c, "soloff.cfg", c.NuovoJob().Soloff());
                    j.outDir = c.d;
                    j.outRoot = "soloff";
                    j.outExt = ".cfg";
                    *lista = {"job.cfg", "soloff.cfg"};
                    *u = *i = c.d + "soloff.cfg";
                  }});
  casi.push_back({"plane onto a later job's file", kDisparity,
                  [](const Cartella &c, Job &j, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    AltroJob(c, "stereo.clz", c.NuovoJob().Stereo());
                    j.outDir = c.d;
                    j.outRoot = "stereo";
                    *lista = {"job.cfg", "stereo.clz"};
                    *u = *i = c.d + "stereo.clz";
                  }});
  casi.push_back({"cell file onto an earlier job's process file", kAvgCorr,
                  [](const Cartella &c, Job &j, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    Job altro = c.NuovoJob();
                    altro.proc = "run.plt";
                    AltroJob(c, "stereo.cfg", altro.Stereo());
                    ASSERT_TRUE(WriteWholeFile(c.d + "run.plt", scena::Processo()));
                    j.outDir = c.d;
                    j.outRoot = "run";
                    *lista = {"stereo.cfg", "job.cfg"};
                    *u = *i = c.d + "run.plt";
                  }});
  casi.push_back({"plane through a link onto another job's calibration file", kAvgCorr,
                  [](const Cartella &c, Job &, std::vector<std::string> *lista, std::string *u,
                     std::string *i) {
                    std::filesystem::create_directories(c.d + "cal2");
                    std::filesystem::copy(c.d + "cam0.cal", c.d + "cal2/cam0.cal");
                    Job altro = c.NuovoJob();
                    altro.dir = c.d + "cal2/";
                    altro.inDir = c.d;
                    AltroJob(c, "soloff.cfg", altro.Soloff());
                    *lista = {"job.cfg", "soloff.cfg"};
                    *u = c.d + "out/out.clz";
                    *i = c.d + "cal2/cam0.cal";
                    ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
                  }});
  return casi;
}

void PrintTo(const CasoLotto &c, std::ostream *os) {
  *os << kLavori[c.lavoro].nome << ": " << c.nome;
}

class UsciteSulLotto : public ::testing::TestWithParam<CasoLotto> {};

// Each job kind's output over a file of its batch: the job is refused at its
// set-up with its text of an output on an input, naming both files, and
// every file of the folder stays as it was; the other jobs run.
TEST_P(UsciteSulLotto, AreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(Dati().ok);
  const CasoLotto &k = GetParam();
  const Lavoro &l = kLavori[k.lavoro];
  Cartella c;
  TempDir log("stereoout");
  Job j = c.NuovoJob();
  std::vector<std::string> lista;
  std::string uscita, ingresso;
  k.prepara(c, j, &lista, &uscita, &ingresso);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", (j.*l.testo)()));
  const auto prima = FolderEntries(c.d);
  Lotto x;
  {
    const SoloReali reali({kTipo[k.lavoro]});
    x = Esegui(c, lista, log);
  }
  EXPECT_EQ(x.r, 1);
  EXPECT_NE(x.log.find("Error in the configuration file " + c.d + "job.cfg\n The output file " +
                       uscita + " is an input of the job: " + ingresso + "\n"),
            std::string::npos)
      << x.log;
  auto dopo = FolderEntries(c.d);
  dopo.erase("main.cfg");
  EXPECT_EQ(dopo, prima);
}

INSTANTIATE_TEST_SUITE_P(
    Casi, UsciteSulLotto, ::testing::ValuesIn(CasiLotto()), [](const auto &i) {
      return std::string(kLavori[i.param.lavoro].nome) + "_" + std::to_string(i.index);
    });

// Planes pass along a batch: a classic disparity writes the plane a stereo
// job after it reads (over the older plane under that name), and an
// averaged correlation refines the plane it starts from, which a Soloff job
// after it reads. Every job runs; each plane is the sheet's (z = 0), not the
// older one.
TEST(UsciteSulLotto, PlanesPassFromJobToJob) {
  ASSERT_TRUE(Dati().ok);
  Cartella c;
  TempDir log("stereoout");
  for (const char *p : {"piano2.clz", "piano3.clz"})
    ASSERT_EQ(ScriviCostPiano((c.d + p).c_str(), 0.5f, 0, 0, 28.0f / 168.0f), 0);
  Job disp = c.NuovoJob(), stereo = c.NuovoJob(), avg = c.NuovoJob(), soloff = c.NuovoJob();
  disp.outDir = avg.outDir = c.d;
  disp.outRoot = "piano2";
  stereo.piano = "piano2";
  stereo.outRoot = "st";
  avg.outRoot = "piano3";
  soloff.piano = "piano3";
  soloff.outRoot = "so";
  ASSERT_TRUE(WriteWholeFile(c.d + "disp.cfg", disp.Disparity()));
  ASSERT_TRUE(WriteWholeFile(c.d + "stereo.cfg", stereo.Stereo()));
  ASSERT_TRUE(WriteWholeFile(c.d + "avg.cfg", avg.AvgCorr()));
  ASSERT_TRUE(WriteWholeFile(c.d + "soloff.cfg", soloff.Soloff()));
  const Lotto x = Esegui(c, {"disp.cfg", "stereo.cfg", "avg.cfg", "soloff.cfg"}, log);
  EXPECT_EQ(x.r, 0) << x.log;
  for (const char *p : {"piano2", "piano3"}) {
    SCOPED_TRACE(p);
    StereoRecords R;
    PutText(R.s.percorsocal, c.d.c_str());
    PutText(R.s.NomeCostPiano, p);
    char nome[MAX_CHAR];
    ASSERT_EQ(LeggiCostPiano(nome, &R.dp, &R.s), 0);
    EXPECT_NEAR(R.dp.PianoLaser[0], 0.0, 0.1);
  }
  EXPECT_TRUE(FileExists(c.d + "out/st_0001.plt"));
  EXPECT_TRUE(FileExists(c.d + "out/so_0001.plt"));
}

}  // namespace

// The averaged correlation checks only what it writes: with exposure A alone
// (FlagImgTau 1) exposure B's rectified names, and cells one past the grid's
// last row, column and pass, may be inputs. Links there to the calibration
// files leave the job running and every input as it was.
TEST(StereoJobOutputs, AveragedCorrelationLeavesNamesItDoesNotWrite) {
  ASSERT_TRUE(Dati().ok);
  Cartella c;
  Job j = c.NuovoJob();
  j.niter = -1;
  j.flagImgTau = 1;
  const std::pair<const char *, const char *> link[] = {
      {"out/RADDout_cam0_b0001.b16", "cam0.cal"}, {"out/RADDout_cam1_b0002.b16", "cam0.cal"},
      {"out/out_CC_It_0_5_0.tif", "cam1.cal"},    {"out/out_CC_It_0_0_6.tif", "cam1.cal"},
      {"out/out_CC_Rot_It_1_0_0.tif", "cam1.cal"}};
  for (const auto &l : link)
    ASSERT_EQ(symlink((c.d + l.second).c_str(), (c.d + l.first).c_str()), 0) << l.first;
  const auto prima = FolderEntries(c.d);
  const Esito x = Lancia(kLavori[kAvgCorr], c, j);
  ASSERT_EQ(x.r, 0) << x.msg << x.schermo;
  const auto dopo = FolderEntries(c.d);
  for (const auto &f : prima) EXPECT_EQ(dopo.at(f.first), f.second) << f.first;
  // Exposure A's images were written, and the grid is the 6 x 5 the names
  // above lie just past.
  EXPECT_EQ(dopo.count("out/RADDout_cam0_a0001.b16"), 1u);
  scena::Tabella celle(c.d + "out/out.plt");
  ASSERT_TRUE(celle.ok);
  EXPECT_EQ(celle.I, 6);
  EXPECT_EQ(celle.J, 5);
}
