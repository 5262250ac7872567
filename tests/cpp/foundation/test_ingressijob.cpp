// The files a batch job reads, and the outputs that are one of them: the
// image names of every pair mode (the pair-mode table of the image reader:
// numbered files, references without a number, the n, n + 1 pairing, a
// sequence file), whole files through ".", "..", symbolic and hard links,
// the plane a job starts from and replaces by design (that entry alone),
// the files of the batch a job runs in, families of outputs matched through
// their folder, and two outputs of one job on one file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/IngressiJob.h"
#include "foundation/TomTypes.h"
#include "support/test_files.h"

namespace {

using Genere = IngressiJob::Genere;

// The input an output name hits ("" for none).
std::string Colpito(IngressiJob &in, const std::string &uscita,
                    Genere genere = Genere::Risultato) {
  char ingresso[MAX_CHAR] = "";
  return in.Uscita(uscita.c_str(), ingresso, genere) ? ingresso : "";
}

struct CasoSerie {
  const char *nome;
  int pairMode;
  const char *ext;
  const char *uscita;   // relative to the folder
  const char *atteso;   // the input it hits, relative to the folder, or null
};

// Numbers 1..3 visited; the names need not exist (a missing input is still
// the file that an output of another number would create).
TEST(IngressiJob, ImageNamesOfEveryPairModeAndNoOthers) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  NumeriImg numeri;
  numeri.Aggiungi(1, 3);
  const CasoSerie casi[] = {
      {"two files, frame B", 1, ".tif", "img0002b.tif", "img0002b.tif"},
      {"two files, ./ spelling", 1, ".tif", "./img0003a.tif", "img0003a.tif"},
      {"number not visited", 1, ".tif", "img0004a.tif", nullptr},
      {"no reference without a sign", 1, ".tif", "imga.tif", nullptr},
      {"reference of frame A", -1, ".tif", "imga.tif", "imga.tif"},
      {"reference of frame B", -2, ".tif", "img_2.tif", "img_2.tif"},
      {"suffix before the number", 3, ".tif", "imgb0001.tif", "imgb0001.tif"},
      {"left and right", 5, ".tif", "img0002.RB.tif", "img0002.RB.tif"},
      {"n + 1 of the last number", 6, ".tif", "img0004.tif", "img0004.tif"},
      {"n + 1 starts at 2", 6, ".tif", "img0000.tif", nullptr},
      {"references of n, n + 1", -6, ".tif", "img1_.tif", "img1_.tif"},
      {"one tall file", 7, ".tif", "img0001.tif", "img0001.tif"},
      {"one tall file has no reference", 7, ".tif", "img.tif", nullptr},
      {"its reference", -7, ".tif", "img.tif", "img.tif"},
      {"sequence file", 1, ".seq", "img.seq", "img.seq"},
      {"no numbered sequence names", 1, ".seq", "img0001a.seq", nullptr},
  };
  for (const CasoSerie &c : casi) {
    SCOPED_TRACE(c.nome);
    IngressiJob in;
    in.Serie(SerieImg{d.c_str(), "img", c.ext, c.pairMode}, 4, &numeri);
    EXPECT_EQ(Colpito(in, d + c.uscita), c.atteso ? d + c.atteso : "");
    EXPECT_FALSE(in.SenzaMemoria());
  }
  // Nothing was made by looking.
  EXPECT_FALSE(FileExists(d + "img0002b.tif"));
}

TEST(IngressiJob, WholeFilesThroughEverySpellingAndLink) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  ASSERT_EQ(mkdir((d + "sub").c_str(), 0755), 0);
  tmp.write("job.cfg", "job");
  tmp.write("altro.cfg", "other");
  ASSERT_EQ(symlink((d + "job.cfg").c_str(), (d + "link.cfg").c_str()), 0);
  ASSERT_EQ(link((d + "job.cfg").c_str(), (d + "hard.cfg").c_str()), 0);
  IngressiJob in;
  in.File((d + "job.cfg").c_str());
  in.File("");  // no file
  const struct {
    std::string uscita;
    bool colpito;
  } casi[] = {{d + "job.cfg", true},        {d + "./job.cfg", true},
              {d + "sub/../job.cfg", true}, {d + "link.cfg", true},
              {d + "hard.cfg", true},       {d + "altro.cfg", false},
              {d + "nuovo.cfg", false},     {d + "manca/job.cfg", false}};
  for (const auto &c : casi) {
    SCOPED_TRACE(c.uscita);
    // The input is named as the job gave it, whatever the output's spelling.
    EXPECT_EQ(Colpito(in, c.uscita), c.colpito ? d + "job.cfg" : "");
  }
}

// A plane that replaces the plane it started from (refined run after run)
// is let through for that entry alone, whatever the spelling: another input
// that is the same file, a job file under the same name as the start plane
// included, still makes the hit; so does any output other than the plane.
TEST(IngressiJob, TheStartPlaneEntryAloneMakesNoHitForThePlane) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  tmp.write("run.clz", "plane");
  const std::string piano = d + "run.clz";
  IngressiJob solo;
  solo.File((d + "job.cfg").c_str());
  solo.File(piano.c_str(), IngressiJob::kPianoIniziale);
  EXPECT_EQ(Colpito(solo, d + "./run.clz", Genere::Piano), "");
  EXPECT_EQ(Colpito(solo, d + "./run.clz"), piano);

  ASSERT_EQ(link(piano.c_str(), (d + "cal0.cal").c_str()), 0);
  IngressiJob doppio;
  doppio.File(piano.c_str(), IngressiJob::kPianoIniziale);
  doppio.File((d + "cal0.cal").c_str());
  EXPECT_EQ(Colpito(doppio, piano, Genere::Piano), d + "cal0.cal");

  // The job file is the start plane, named alike or otherwise.
  ASSERT_EQ(mkdir((d + "calib").c_str(), 0755), 0);
  tmp.write("calib/j.clz", "%SP10006\n");
  const TestChdir qui(d);
  ASSERT_TRUE(qui.ok());
  for (const char *job : {"calib/j.clz", "./calib/j.clz"}) {
    SCOPED_TRACE(job);
    IngressiJob in;
    in.File(job);
    in.File("calib/j.clz", IngressiJob::kPianoIniziale);
    EXPECT_EQ(Colpito(in, "calib/j.clz", Genere::Piano), job);
  }
}

// Inside a batch every job holds the batch's files among its inputs, after
// its own; a plane may name the batch's planes (the way a plane passes to the
// next job), nothing else may. Outside the scope, and on another thread, no
// batch is seen.
TEST(IngressiJob, TheFilesOfTheBatchAreInputsOfEveryJobInIt) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  tmp.write("main.cfg", "main");
  tmp.write("a.cfg", "job a");
  ASSERT_EQ(symlink((d + "a.cfg").c_str(), (d + "link.cfg").c_str()), 0);
  FileLotto lotto;
  lotto.File((d + "main.cfg").c_str());
  lotto.File((d + "a.cfg").c_str());
  lotto.File((d + "b.clz").c_str(), true);  // still to be made
  lotto.File(nullptr);
  EXPECT_EQ(lotto.Voci().size(), 3u);
  EXPECT_EQ(FileLotto::Attivo(), nullptr);
  {
    IngressiJob fuori;  // made before the batch: never sees it
    const FileLotto::Ambito ambito(&lotto);
    EXPECT_EQ(FileLotto::Attivo(), &lotto);
    IngressiJob in;
    in.File((d + "link.cfg").c_str());  // its own file first
    EXPECT_EQ(Colpito(in, d + "./main.cfg"), d + "main.cfg");
    EXPECT_EQ(Colpito(in, d + "a.cfg"), d + "link.cfg");
    EXPECT_EQ(Colpito(in, d + "b.clz"), d + "b.clz");
    EXPECT_EQ(Colpito(in, d + "b.clz", Genere::Piano), "");
    EXPECT_EQ(Colpito(in, d + "main.cfg", Genere::Piano), d + "main.cfg");
    EXPECT_EQ(Colpito(in, d + "c.plt"), "");
    EXPECT_EQ(Colpito(fuori, d + "main.cfg"), "");
    bool visto = true;
    std::thread([&] { visto = FileLotto::Attivo() != nullptr; }).join();
    EXPECT_FALSE(visto);
    {
      FileLotto vuoto;
      const FileLotto::Ambito dentro(&vuoto);
      IngressiJob altro;
      EXPECT_EQ(Colpito(altro, d + "main.cfg"), "");
    }
    EXPECT_EQ(FileLotto::Attivo(), &lotto);
    // A plane file still to be made, met in its folder by a family of outputs.
    char uscita[MAX_CHAR] = "", ingresso[MAX_CHAR] = "";
    EXPECT_TRUE(in.Famiglia((d + "b").c_str(), [](const char *s) { return !std::strcmp(s, ".clz"); },
                            uscita, ingresso));
    EXPECT_EQ(std::string(uscita), d + "b.clz");
  }
  EXPECT_EQ(FileLotto::Attivo(), nullptr);
  IngressiJob dopo;
  EXPECT_EQ(Colpito(dopo, d + "main.cfg"), "");
}

// Inputs listed by a job's own rule: an existing one through a link, one
// still to be made, the first of two names of one file in the rule's order
// (an empty name passed over); the rule is walked again to name a hit.
TEST(IngressiJob, NamesListedByTheJobsOwnRule) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  tmp.write("a.tif", "a");
  ASSERT_EQ(link((d + "a.tif").c_str(), (d + "a2.tif").c_str()), 0);
  ASSERT_EQ(symlink("a.tif", (d + "out.tif").c_str()), 0);
  const std::vector<std::string> nomi = {"", d + "a2.tif", d + "a.tif", d + "later.tif"};
  int giri = 0;
  IngressiJob in;
  in.Nomi([&](const std::function<bool(const char *)> &ciascuno) {
    giri++;
    for (const std::string &n : nomi)
      if (ciascuno(n.c_str())) return true;
    return false;
  });
  EXPECT_EQ(Colpito(in, d + "out.tif"), d + "a2.tif");
  EXPECT_EQ(Colpito(in, d + "./later.tif"), d + "later.tif");
  EXPECT_EQ(Colpito(in, d + "other.tif"), "");
  EXPECT_EQ(Colpito(in, ""), "");
  // Indexed once; walked again for each of the two hits.
  EXPECT_EQ(giri, 3);
  EXPECT_FALSE(in.SenzaMemoria());
}

// Outputs named prefix + <pass>_<cell>.tif: one already there as a link to an
// input, or a name an input gives before it is made, are found; files of the
// folder outside the family, and family names of other files, are not.
TEST(IngressiJob, FamiliesAreMatchedThroughTheirFolder) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  ASSERT_EQ(mkdir((d + "in").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "out").c_str(), 0755), 0);
  tmp.write("in/img.tif", "image");
  tmp.write("out/run_0_9.tif", "an earlier result");
  ASSERT_EQ(link((d + "in/img.tif").c_str(), (d + "out/run_x.tif").c_str()), 0);
  auto cella = [](const char *coda) {
    int p, c, n = 0;
    return std::sscanf(coda, "_%d_%d.tif%n", &p, &c, &n) == 2 && coda[n] == '\0' && p < 3;
  };
  char uscita[MAX_CHAR] = "", ingresso[MAX_CHAR] = "";
  {
    IngressiJob in;
    in.File((d + "in/img.tif").c_str());
    EXPECT_FALSE(in.Famiglia((d + "out/run").c_str(), cella, uscita, ingresso));
    ASSERT_EQ(symlink((d + "in/img.tif").c_str(), (d + "out/run_2_7.tif").c_str()), 0);
    ASSERT_TRUE(in.Famiglia((d + "out/run").c_str(), cella, uscita, ingresso));
    EXPECT_EQ(std::string(uscita), d + "out/run_2_7.tif");
    EXPECT_EQ(std::string(ingresso), d + "in/img.tif");
    ASSERT_EQ(unlink((d + "out/run_2_7.tif").c_str()), 0);
  }
  {
    IngressiJob in;
    in.File((d + "out/./run_1_4.tif").c_str());  // an input still to be made
    in.File((d + "out/run_5_4.tif").c_str());    // not of the family (pass 5)
    ASSERT_TRUE(in.Famiglia((d + "out/run").c_str(), cella, uscita, ingresso));
    EXPECT_EQ(std::string(uscita), d + "out/run_1_4.tif");
    EXPECT_EQ(std::string(ingresso), d + "out/./run_1_4.tif");
    // A folder that cannot be reached takes no file.
    EXPECT_FALSE(in.Famiglia((d + "manca/run").c_str(), cella, uscita, ingresso));
  }
}

// Two outputs of one job on one file, through every spelling and link, and
// none among distinct names; the pair is named in the walk's order.
TEST(UsciteDoppie, SameFileUnderTwoNamesIsFoundAndNamed) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  ASSERT_EQ(mkdir((d + "out").c_str(), 0755), 0);
  tmp.write("out/stat.plt", "statistics");
  ASSERT_EQ(symlink((d + "out/stat.plt").c_str(), (d + "out/f0001.plt").c_str()), 0);
  ASSERT_EQ(link((d + "out/stat.plt").c_str(), (d + "out/f0002.plt").c_str()), 0);
  ASSERT_EQ(symlink("nuovo.clz", (d + "out/f0003.plt").c_str()), 0);  // to a file still to be made
  const struct {
    const char *nome;
    std::vector<std::string> uscite;
    int prima, seconda;  // indices of the pair, -1 for none
  } casi[] = {
      {"distinct names", {d + "out/f0004.plt", d + "out/f0005.plt", d + "out/stat.plt"}, -1, -1},
      {"the same name twice", {d + "out/a.clz", d + "out/b.plt", d + "out/a.clz"}, 0, 2},
      {"./ and ..", {d + "out/a.clz", d + "out/../out/./a.clz"}, 0, 1},
      {"a link to another output", {d + "out/f0001.plt", d + "out/f0004.plt", d + "out/stat.plt"}, 0, 2},
      {"a hard link", {d + "out/stat.plt", d + "out/f0002.plt"}, 0, 1},
      {"a link to an output still to be made", {d + "out/nuovo.clz", d + "out/f0003.plt"}, 0, 1},
      {"the first pair of the walk", {d + "out/x", d + "out/y", d + "out/y", d + "out/x"}, 1, 2},
      {"a folder that cannot be reached", {d + "manca/a", d + "manca/b"}, -1, -1},
      {"no output", {}, -1, -1},
  };
  for (const auto &c : casi) {
    SCOPED_TRACE(c.nome);
    int giri = 0;
    const GiroUscite giro = [&](const std::function<bool(const char *)> &f) {
      giri++;
      for (const std::string &u : c.uscite)
        if (f(u.c_str())) return;
    };
    char prima[MAX_CHAR] = "", seconda[MAX_CHAR] = "";
    bool senzaMemoria = true;
    const bool doppia = UsciteDoppie(giro, prima, seconda, &senzaMemoria);
    EXPECT_FALSE(senzaMemoria);
    EXPECT_EQ(doppia, c.prima >= 0);
    if (c.prima >= 0) {
      EXPECT_EQ(std::string(prima), c.uscite[c.prima]);
      EXPECT_EQ(std::string(seconda), c.uscite[c.seconda]);
      EXPECT_EQ(giri, 2);
    } else {
      EXPECT_EQ(giri, 1);  // names are kept only to name a pair
    }
  }
  // Nothing was made by looking.
  EXPECT_FALSE(FileExists(d + "out/nuovo.clz"));
  EXPECT_FALSE(FileExists(d + "out/a.clz"));
}

// The members of a family that exist in its folder, whatever they are.
TEST(UsciteDoppie, MembersOfAFamilyAreThoseInTheFolder) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  tmp.write("run_1.tif", "");
  tmp.write("run_x.tif", "");
  tmp.write("altro_2.tif", "");
  ASSERT_EQ(symlink("manca", (d + "run_2.tif").c_str()), 0);
  std::vector<std::string> visti;
  auto cella = [](const char *coda) { return coda[0] == '_' && coda[1] >= '0' && coda[1] <= '9'; };
  EXPECT_FALSE(MembriFamiglia((d + "run").c_str(), cella, [&](const char *n) {
    visti.push_back(n);
    return false;
  }));
  std::sort(visti.begin(), visti.end());
  EXPECT_EQ(visti, (std::vector<std::string>{d + "run_1.tif", d + "run_2.tif"}));
  EXPECT_FALSE(MembriFamiglia((d + "manca/run").c_str(), cella, [](const char *) { return true; }));
}

}  // namespace
