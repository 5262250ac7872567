// A four-step tracking chain checked by the consistency checks, and the
// checks' own reports on small fixtures (consistent and corrupted).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "particles/tracking.h"
#include "support/tracking_sets.h"

namespace {

const float kBox[6] = {0, 0, 0, 60, 60, 60};

// Steps of a synthetic flow: particles move by the known displacement, some
// leave after each step, new ones enter; detections come in shuffled order
// and carry their true id as intensity.
struct Chain {
  static constexpr int kSteps = 4;
  TrSet S[kSteps];
  Percorso paths;
  std::vector<std::vector<float>> truePos;  // per step, by id order of ids[t]
  std::vector<std::vector<int>> ids;

  Chain() { Init_Percorso(&paths); }
  ~Chain() { DeAlloc_Percorso(&paths); }

  void build() {
    std::vector<float> pool = separatedPoints(380, 50.0f, 4.0f, 99);
    std::vector<float> pos(pool.begin(), pool.begin() + 3 * 300);
    std::vector<int> id(300);
    std::iota(id.begin(), id.end(), 0);
    int nextId = 300, poolAt = 300;
    std::mt19937 gen(8);
    for (int t = 0; t < kSteps; ++t) {
      if (t > 0) {
        std::vector<float> np;
        std::vector<int> nid;
        for (size_t k = 0; k < id.size(); ++k) {
          if ((id[k] * 7 + t) % 10 == 0) continue;  // leaves the volume
          float m[3];
          knownMotion(&pos[3 * k], m);
          np.insert(np.end(), m, m + 3);
          nid.push_back(id[k]);
        }
        for (int k = 0; k < 20; ++k, ++poolAt) {  // newcomers
          np.insert(np.end(), &pool[3 * poolAt], &pool[3 * poolAt] + 3);
          nid.push_back(nextId++);
        }
        // Shuffled detection order.
        std::vector<int> perm(nid.size());
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), gen);
        pos.clear();
        id.clear();
        for (int k : perm) {
          pos.insert(pos.end(), &np[3 * k], &np[3 * k] + 3);
          id.push_back(nid[k]);
        }
      }
      ASSERT_TRUE(fillSet(S[t].get(), pos, &id));
      S[t]->nTrue = 0;
    }
  }

  // The forward bookkeeping of one step t -> t + 1.
  void link(int t) {
    ParticlesTR *a = S[t].get(), *b = S[t + 1].get();
    std::mt19937 gen(100 + t);
    std::uniform_real_distribution<float> u(-0.25f, 0.25f);
    for (int i = 0; i < a->Part.n; ++i) {
      knownMotion(&a->Part.P[i].x, &a->Dati.D[i].x);
      a->Dati.D[i].x += u(gen);
      a->Dati.D[i].y += u(gen);
    }
    char msg[1024];
    ASSERT_EQ(TrovaCoppieBPos(a, b, kBox, msg, 1.5f), 0);
    a->nTrue = SpostaGhostAllaFine(a, a->nCont);
    ASSERT_EQ(Inserisci_New_Part_in_Percorso(a, &paths, t), 0);
    ASSERT_EQ(Cancella_Dati_Part_Ghost(a), 0);
    ASSERT_EQ(OrdinaB(a, b), 0);
    ASSERT_EQ(Inserisci_Fine_Percorso(a, &paths, t, 0), 0);
  }
};

}  // namespace

TEST(TrackChecks, FourStepChainPassesTheChecksAndFollowsTrueIdentities) {
  Chain c;
  c.build();
  if (HasFatalFailure()) return;
  for (int t = 0; t + 1 < Chain::kSteps; ++t) {
    c.link(t);
    if (HasFatalFailure()) return;
  }
  ParticlesTR ring[Chain::kSteps];
  for (int t = 0; t < Chain::kSteps; ++t) ring[t] = *c.S[t].get();  // shallow views

  testing::internal::CaptureStdout();
  EXPECT_EQ(controllaPercorsi(ring, &c.paths, 1, Chain::kSteps), 0);
  EXPECT_EQ(controllaPercorsi(ring, &c.paths, 2, Chain::kSteps), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  for (int t = 1; t <= 2; ++t) {
    testing::internal::CaptureStdout();
    printCountParticles(ring + t, 1);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line.find("**"), std::string::npos) << "step " << t << ": " << line;
    EXPECT_EQ(line.substr(line.size() - 4), "-- \n");
  }

  // Every particle of step 2 on a path: walking the path from its first step
  // reaches it, through one and the same true particle.
  const ParticlesTR &s2 = ring[2];
  int walked = 0;
  for (int i = 0; i < s2.Part.n; ++i) {
    const int p = s2.Dati.D[i].path;
    if (p < 0) continue;
    ASSERT_LT(p, c.paths.n);
    const PathRec &r = c.paths.P[p];
    ASSERT_GE(r.firstStep, 0);
    ASSERT_LE(r.firstStep, 2);
    int idx = r.firstIndex;
    for (int t = r.firstStep; t < 2; ++t) {
      ASSERT_GE(idx, 0);
      ASSERT_EQ(ring[t].Part.P[idx].I, s2.Part.P[i].I) << "path " << p << " changes particle at step " << t;
      idx = ring[t].Dati.D[idx].linkDx;
    }
    ASSERT_EQ(idx, i);
    ++walked;
  }
  EXPECT_GT(walked, 250);
  // Particles that left end their path at their last step.
  int ended = 0;
  for (int p = 0; p < c.paths.n; ++p)
    if (c.paths.P[p].lastStep >= 0) {
      const PathRec &r = c.paths.P[p];
      const ParticlesTR &st = ring[r.lastStep];
      ASSERT_LT(r.lastIndex, st.Part.n);
      EXPECT_EQ(st.Dati.D[r.lastIndex].path, p);
      EXPECT_EQ(st.Dati.D[r.lastIndex].linkDx, -1);
      ++ended;
    }
  EXPECT_GT(ended, 0);
}

// ------------------------------------------------------------------ counts

struct CountCase {
  const char *name;
  int nCont, nTrue;
  bool dropPaths;
  int direction;
  const char *suffix;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class CountLine : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountLine, ReportsExactlyTheMismatches) {
  const CountCase &k = GetParam();
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(12, 0.0f)));
  // 0: both links, 1: backward only, 2: forward only, 3: ghost.
  s.d(0).linkSx = 0;
  s.d(0).linkDx = 1;
  s.d(1).linkSx = 1;
  s.d(2).linkDx = 0;
  for (int i = 0; i < 3; ++i) s.d(i).path = k.dropPaths ? -1 : i;
  s.d(0).flagPop = -10;
  s.d(1).flagPop = -9;
  s->nCont = k.nCont;
  s->nTrue = k.nTrue;
  testing::internal::CaptureStdout();
  printCountParticles(s.get(), k.direction);
  const std::string head = std::string("nSx=2 nDx=2 nSxDx=3 nPoP=") + (k.dropPaths ? "0" : "3") +
                           " nOldPop=1 nFlagSx=1   nTrueBwd=" + std::to_string(k.nCont) +
                           " nTrueTot=" + std::to_string(k.nTrue) + " nTot=4 -- ";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), head + k.suffix + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CountLine,
                         ::testing::Values(CountCase{"consistent", 2, 3, false, 1, ""},
                                           CountCase{"consistentReverse", 2, 3, false, 0, ""},
                                           CountCase{"bwd", 1, 3, false, 1, "** Err Bwd  "},
                                           CountCase{"dxsx", 2, 4, false, 1, "** Err DxSx  "},
                                           CountCase{"flag", 2, 3, true, 1, "** Err Flag Sx"},
                                           CountCase{"all", 3, 2, true, 0, "** Err Bwd  ** Err DxSx  ** Err Flag Sx"}),
                         [](const ::testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST(TrackChecks, CountOverFirstParticlesOnly) {
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(9, 0.0f)));
  s.d(2).linkSx = 0;
  s->nCont = 0;
  s->nTrue = 0;
  testing::internal::CaptureStdout();
  printCountParticlesNumPart(s.get(), 1, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nSx=0 nDx=0 nSxDx=0 nPoP=0 nOldPop=0 nFlagSx=0   nTrueBwd=0 nTrueTot=0 nTot=2 -- \n");
}

// ------------------------------------------------------------------ path walk

TEST(TrackChecks, PathWalkReportsCorruptionWithoutFollowingIt) {
  // Three steps of two particles; particle 0 of every step is on path 0 from
  // step 0, index 0.
  TrSet S[3];
  for (auto &s : S) ASSERT_TRUE(fillSet(s.get(), std::vector<float>(6, 0.0f)));
  for (int t = 0; t < 3; ++t) {
    S[t].d(0).path = 0;
    if (t > 0) S[t].d(0).linkSx = 0;
    if (t < 2) S[t].d(0).linkDx = 0;
  }
  S[2].d(0).linkDx = 0;  // step 2 also continues (into a step not in the ring)
  Percorso paths;
  Init_Percorso(&paths);
  ASSERT_EQ(Push_Percorso(&paths, 0, 0, -1, -1), 0);
  ASSERT_EQ(Push_Percorso(&paths, -1, -1, -1, -1), 1);  // neither end known
  ParticlesTR ring[3] = {*S[0].get(), *S[1].get(), *S[2].get()};

  testing::internal::CaptureStdout();
  EXPECT_EQ(controllaPercorsi(ring, &paths, 2, 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A path with neither first nor last step: reported once.
  S[2].d(1).linkSx = 1;
  S[2].d(1).linkDx = 1;
  S[2].d(1).path = 1;
  ring[2] = *S[2].get();
  testing::internal::CaptureStdout();
  EXPECT_EQ(controllaPercorsi(ring, &paths, 2, 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in particle #1 path=1\n");

  // A path index beyond the list, and a link beyond the next step's count.
  S[2].d(1).path = 7;
  S[0].d(0).linkDx = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(controllaPercorsi(ring, &paths, 2, 3), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error in particle #0 path=0 it=1\nerror in particle #1 path=7\n");

  // A middle step on another path, its back link elsewhere: one line per step.
  S[0].d(0).linkDx = 0;
  S[1].d(0).path = 1;
  S[2].d(1).linkSx = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(controllaPercorsi(ring, &paths, 2, 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in particle #0 path=0 it=1\n");
  DeAlloc_Percorso(&paths);
}

// ------------------------------------------------------------------ re-evaluation

TEST(TrackChecks, ExtrapolationErrorAgainstHandComputedValue) {
  TrSet A, B;
  ASSERT_TRUE(fillSet(A.get(), {3, 3, 3, 5, 6, 7, 0, 0, 0}));
  ASSERT_TRUE(fillSet(B.get(), {1, 1, 1, 4, 4, 4}));
  // B's records hold where B's particles were predicted; the linear
  // extrapolation is 2 * particle - record.
  B.d(0).x = B.d(0).y = B.d(0).z = 0;  // -> (2, 2, 2): error (1, 1, 1), squared 3
  B.d(1).x = 3;
  B.d(1).y = 2;
  B.d(1).z = 1;  // -> (5, 6, 7): error 0
  A.d(0).linkDx = 0;
  A.d(1).linkDx = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RivalutaErroreBuone(A.get(), B.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "All=3  true=2 ErrMedio=1.22474\n");  // sqrt(3 / 2)

  A.d(0).linkDx = 9;  // beyond B: skipped and reported
  A.d(1).linkDx = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(RivalutaErroreBuone(A.get(), B.get()), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("All=3  true=0 ErrMedio=n/a\n", 0), 0u) << out;
}

TEST(TrackChecks, LongPathCount) {
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), {99, 0, 0, 97, 0, 0, 99, 0, 0, 99, 0, 0, 99, 0, 0}));
  s->Part.res = 1.0f;
  Percorso paths;
  Init_Percorso(&paths);
  ASSERT_EQ(Push_Percorso(&paths, 2, 0, 6, 0), 0);  // 5 steps
  ASSERT_EQ(Push_Percorso(&paths, 2, 0, 5, 0), 1);  // 4 steps
  s.d(0).path = 0;   // counted
  s.d(1).path = 0;   // x not beyond 98
  s.d(2).path = 1;   // path too short
  s.d(3).path = 5;   // beyond the list: skipped
  s.d(4).path = -1;  // none
  EXPECT_EQ(dumCountPath(s.get(), &paths), 1);
  DeAlloc_Percorso(&paths);
}
