// The files a batch job reads, and the outputs that are one of them: the
// image names of every pair mode (the pair-mode table of the image reader:
// numbered files, references without a number, the n, n + 1 pairing, a
// sequence file), whole files through ".", "..", symbolic and hard links,
// the input a result replaces by design, and families of outputs matched
// through their folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/IngressiJob.h"
#include "foundation/TomTypes.h"
#include "support/test_files.h"

namespace {

// The input an output name hits ("" for none).
std::string Colpito(IngressiJob &in, const std::string &uscita, const char *aggiornato = nullptr) {
  char ingresso[MAX_CHAR] = "";
  return in.Uscita(uscita.c_str(), ingresso, aggiornato) ? ingresso : "";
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

// A result that replaces the file it started from (a plane refined run after
// run) is let through for that input alone: another input that is the same
// file still makes the hit.
TEST(IngressiJob, AnUpdatedInputAloneMakesNoHit) {
  TempDir tmp("ingressi");
  ASSERT_TRUE(tmp.ok());
  const std::string d = tmp.path();
  tmp.write("run.clz", "plane");
  const std::string piano = d + "run.clz";
  IngressiJob solo;
  solo.File((d + "job.cfg").c_str());
  solo.File(piano.c_str());
  EXPECT_EQ(Colpito(solo, d + "./run.clz", piano.c_str()), "");
  EXPECT_EQ(Colpito(solo, d + "./run.clz"), piano);

  ASSERT_EQ(link(piano.c_str(), (d + "cal0.cal").c_str()), 0);
  IngressiJob doppio;
  doppio.File(piano.c_str());
  doppio.File((d + "cal0.cal").c_str());
  EXPECT_EQ(Colpito(doppio, piano, piano.c_str()), d + "cal0.cal");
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

}  // namespace
