// Pairing between steps, reordering, ghosts and paths: synthetic motion with
// a known displacement, small fixtures for each rule, failure paths.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "particles/part_faults.h"
#include "particles/tracking.h"
#include "support/full_teams.h"
#include "support/tracking_sets.h"

namespace {

const float kBox[6] = {0, 0, 0, 60, 60, 60};
constexpr float kR = 1.5f;

// Offset of length below r/3 in a random direction.
void noisy(float *p, std::mt19937 &gen) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float v[3];
  float n2;
  do {
    for (float &c : v) c = u(gen);
    n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  } while (n2 > 1.0f || n2 == 0.0f);
  const float len = 0.3f * kR * u(gen) * u(gen);  // |len| < 0.3 r < r/3
  for (int k = 0; k < 3; ++k) p[k] += len * v[k] / std::sqrt(n2);
}

float meanErrOf(const std::string &msg) {
  const size_t at = msg.find("MeanErr=");
  return at == std::string::npos ? -1.0f : std::stof(msg.substr(at + 8));
}

// Two steps of 500 particles: positions at t, the true positions at t + 1
// (moved by the known displacement) in shuffled order.
struct TwoSteps {
  std::vector<float> now, next;  // next[3 * k] belongs to particle order[k]
  std::vector<int> order;
  TwoSteps(int n, unsigned seed) {
    // Spacing 4 (2.7 r; the motion's gradient is below 0.2): a prediction off
    // by < r/3 is nearer its own partner than any other, and no second
    // prediction lies within r of a detection.
    now = separatedPoints(n, 50.0f, 4.0f, seed);
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 gen(seed + 1);
    std::shuffle(order.begin(), order.end(), gen);
    next.resize(3 * n);
    for (int k = 0; k < n; ++k) knownMotion(&now[3 * order[k]], &next[3 * k]);
  }
};

}  // namespace

TEST(Pairing, NearestPairingLinksEveryParticleToItsTruePartner) {
  TwoSteps st(500, 7);
  TrSet T, U;
  ASSERT_TRUE(fillSet(T.get(), st.now));
  ASSERT_TRUE(fillSet(U.get(), st.next, &st.order));  // intensity = true id
  std::mt19937 gen(3);
  for (int i = 0; i < 500; ++i) {
    knownMotion(&st.now[3 * i], &T.d(i).x);
    noisy(&T.d(i).x, gen);
  }
  char msg[1024];
  ASSERT_EQ(TrovaCoppieBPos(T.get(), U.get(), kBox, msg, kR), 0);
  for (int i = 0; i < 500; ++i) {
    const int j = T.d(i).linkDx;
    ASSERT_GE(j, 0) << i;
    EXPECT_EQ((int)U.p(j).I, i);
    EXPECT_EQ(U.d(j).linkSx, i);
    EXPECT_EQ(U.d(j).path, -1);
    EXPECT_LT(T.d(i).err, (kR / 3) * (kR / 3));
  }
  const std::string m(msg);
  EXPECT_EQ(m.rfind("  All=500 False=0 TrueLeft=500 Predictor MeanErr=", 0), 0u) << m;
  EXPECT_GT(meanErrOf(m), 0.0f);
  EXPECT_LT(meanErrOf(m), kR / 3);
}

// The corrector on the same motion, forward and reverse: predictions N carry
// their back link to P; every detection must come back to its own path, P
// pointing at the rebuilt index. The candidate queries run on full teams of
// 1, 3 and 8 threads: the same links and the same report on each.
class CorrectorMotion : public ::testing::TestWithParam<int> {};

TEST_P(CorrectorMotion, LinksEveryParticleToItsTruePartner) {
  const int direction = GetParam();
  const bool fwd = direction == 1;
  TwoSteps st(500, 21);
  FullTeams teams;
  std::string first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    omp_set_num_threads(threads);
    TrSet P, N, D;
    ASSERT_TRUE(fillSet(P.get(), st.now));
    for (int i = 0; i < 500; ++i) P.d(i).path = 1000 + i;
    // Predictions in another order than P: prediction q belongs to particle
    // 499 - q.
    std::vector<float> pred(3 * 500);
    std::mt19937 gen(5);
    for (int q = 0; q < 500; ++q) {
      knownMotion(&st.now[3 * (499 - q)], &pred[3 * q]);
      noisy(&pred[3 * q], gen);
    }
    ASSERT_TRUE(fillSet(N.get(), pred));
    for (int q = 0; q < 500; ++q) (fwd ? N.d(q).linkSx : N.d(q).linkDx) = 499 - q;
    ASSERT_TRUE(fillSet(D.get(), st.next, &st.order));
    char msg[1024];
    ParTeamNowLargestForTest();
    ASSERT_EQ(TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, kBox, direction, kR), 0);
    EXPECT_EQ(threads, ParTeamNowLargestForTest());
    EXPECT_EQ(N->Part.n, 500);
    EXPECT_EQ(N->nCont, 500);
    EXPECT_EQ(N->nTrue, 500);
    for (int i = 0; i < 500; ++i) {
      const int p = fwd ? N.d(i).linkSx : N.d(i).linkDx;
      ASSERT_GE(p, 0);
      EXPECT_EQ((int)N.p(i).I, p) << "detection joined to another particle's path";
      EXPECT_EQ(fwd ? P.d(p).linkDx : P.d(p).linkSx, i);
      EXPECT_EQ(N.d(i).path, 1000 + p);
      EXPECT_EQ(fwd ? N.d(i).linkDx : N.d(i).linkSx, -1);
    }
    const std::string m(msg);
    EXPECT_EQ(
        m.rfind("#Part:  Tot=500 NotOnPath=500 OldOldPop=0 LongPath=0 BwdLongPath=0 Dup=0 Predictor MeanErr=", 0),
        0u)
        << m;
    EXPECT_LT(meanErrOf(m), kR / 3);
    if (threads == 1)
      first = m;
    else
      EXPECT_EQ(m, first);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, CorrectorMotion, ::testing::Values(1, 0));

namespace {

// 512 particles on a lattice of spacing 2 (every coordinate shared by 64
// particles), each `copies` times, and predictions half a step away along a
// diagonal of the lattice's planes, so that up to eight detections lie at
// exactly the same distance from a prediction: the pairings there depend on
// nothing but the order in which the tree offers equal candidates.
std::vector<float> lattice(float shiftX, float shiftY, int copies = 1) {
  std::vector<float> xyz;
  for (int m = 0; m < 512 * copies; ++m) {
    const int k = m % 8, j = m / 8 % 8, i = m / 64 % 8;
    xyz.push_back(4.0f + 2.0f * k + shiftX);
    xyz.push_back(4.0f + 2.0f * j + shiftY);
    xyz.push_back(4.0f + 2.0f * i);
  }
  return xyz;
}

// Everything a pairing call leaves in a set.
std::vector<float> stateOf(TrSet &s) {
  std::vector<float> v{(float)s->Part.n, (float)s->nCont, (float)s->nTrue};
  for (int i = 0; i < s->Part.n; ++i) {
    const Dati_TR &d = s.d(i);
    const Part3D &p = s.p(i);
    v.insert(v.end(), {(float)d.linkDx, (float)d.linkSx, (float)d.flagPop, (float)d.path, d.err, d.x, d.y, d.z,
                       p.x, p.y, p.z, p.I});
  }
  return v;
}

// Both pairings on the lattice with `threads` OpenMP threads: the states of
// every set and both reports.
std::vector<std::vector<float>> pairLattice(int threads, std::string *reports) {
  omp_set_num_threads(threads);
  std::vector<std::vector<float>> out;
  TrSet T, U;
  EXPECT_TRUE(fillSet(T.get(), lattice(0, 0)));
  EXPECT_TRUE(fillSet(U.get(), lattice(0, 0, 2)));
  for (int i = 0; i < T->Part.n; ++i) {
    T.d(i).x += 1.0f;
    T.d(i).y += 1.0f;
  }
  char msg[1024] = "";
  EXPECT_EQ(TrovaCoppieBPos(T.get(), U.get(), kBox, msg, 1.5f), 0);
  *reports = msg;
  out.push_back(stateOf(T));
  out.push_back(stateOf(U));

  TrSet P, N, D;
  EXPECT_TRUE(fillSet(P.get(), lattice(0, 0)));
  EXPECT_TRUE(fillSet(N.get(), lattice(1.0f, 1.0f)));
  EXPECT_TRUE(fillSet(D.get(), lattice(0, 0, 2)));
  for (int i = 0; i < P->Part.n; ++i) {
    P.d(i).path = i;
    N.d(i).linkSx = i;
  }
  EXPECT_EQ(TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, kBox, 1, 1.5f), 0);
  *reports += msg;
  out.push_back(stateOf(N));
  out.push_back(stateOf(P));
  return out;
}

}  // namespace

// The pairings do not depend on the threads: on full teams (the tree built
// and the candidates queried on 3 and 8 threads) the lattice pairs exactly as
// on one thread.
TEST(Pairing, SamePairsOnOneAndManyThreads) {
  FullTeams teams;
  std::string ref;
  const auto one = pairLattice(1, &ref);
  ASSERT_EQ(ref.rfind("  All=1024 ", 0), 0u) << ref;
  ASSERT_EQ(ref.find("TrueLeft=0 "), std::string::npos) << ref;
  for (int threads : {3, 8}) {
    PartThreadsStarted_ForTest();
    std::string rep;
    const auto many = pairLattice(threads, &rep);
    EXPECT_GT(PartThreadsStarted_ForTest(), 0) << "the trees were built on one thread";
    EXPECT_EQ(rep, ref) << threads;
    const char *names[] = {"T", "U", "N", "P"};
    for (size_t s = 0; s < one.size(); ++s) EXPECT_TRUE(one[s] == many[s]) << names[s] << " on " << threads;
  }
}

// One thread asked, or a small set: the pairings start no thread of their
// own (a corrector call on a hundred particles once started a tree-building
// thread per processor).
TEST(Pairing, SmallOrSingleThreadCallsStartNoThread) {
  TwoSteps st(100, 3);
  const int saved = omp_get_max_threads();
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    TrSet T, U, P, N, D;
    ASSERT_TRUE(fillSet(T.get(), st.now));
    ASSERT_TRUE(fillSet(U.get(), st.next, &st.order));
    ASSERT_TRUE(fillSet(P.get(), st.now));
    ASSERT_TRUE(fillSet(N.get(), st.now));
    ASSERT_TRUE(fillSet(D.get(), st.next, &st.order));
    for (int i = 0; i < 100; ++i) N.d(i).linkSx = i;
    char msg[1024];
    PartThreadsStarted_ForTest();
    ParTeamNowLargestForTest();
    ASSERT_EQ(TrovaCoppieBPos(T.get(), U.get(), kBox, msg, kR), 0);
    ASSERT_EQ(TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, kBox, 1, kR), 0);
    EXPECT_EQ(PartThreadsStarted_ForTest(), 0) << threads << " threads asked";
    EXPECT_EQ(ParTeamNowLargestForTest(), 1) << threads << " threads asked";
  }
  omp_set_num_threads(saved);
}

// Two predictions at the same distance from one detection: the earlier keeps
// it. A prediction with no detection within r stays unlinked.
TEST(Pairing, NearestPairingTiesAndMisses) {
  TrSet T, U;
  ASSERT_TRUE(fillSet(T.get(), {9, 9, 9, 1, 0, 0, -1, 0, 0}));
  ASSERT_TRUE(fillSet(U.get(), {0, 0, 0, 20, 20, 20}));
  T.d(0).linkDx = 5;  // stale links are cleared
  U.d(1).linkSx = 7;
  char msg[1024];
  ASSERT_EQ(TrovaCoppieBPos(T.get(), U.get(), kBox, msg, 2.0f), 0);
  EXPECT_EQ(T.d(0).linkDx, -1);
  EXPECT_EQ(T.d(1).linkDx, 0);
  EXPECT_EQ(T.d(2).linkDx, -1);
  EXPECT_EQ(U.d(0).linkSx, 1);
  EXPECT_EQ(U.d(1).linkSx, -1);
  EXPECT_EQ(std::string(msg), "  All=2 False=1 TrueLeft=1 Predictor MeanErr=1   MaxErr=1   ");

  // No match at all: no 0/0, no misleading 0.
  ASSERT_EQ(TrovaCoppieBPos(T.get(), U.get(), kBox, msg, 0.5f), 0);
  EXPECT_EQ(std::string(msg), "  All=2 False=2 TrueLeft=0 Predictor MeanErr=n/a   MaxErr=n/a   ");
}

// Empty sets on either side never reach the tree.
TEST(Pairing, EmptySetsAreHandledWithoutATree) {
  TrSet T, U, E;
  ASSERT_TRUE(fillSet(T.get(), {1, 1, 1, 2, 2, 2}));
  ASSERT_TRUE(fillSet(U.get(), {1, 1, 1}));
  T.d(0).linkDx = 0;
  char msg[1024];
  EXPECT_EQ(TrovaCoppieBPos(T.get(), E.get(), kBox, msg, 1.0f), 0);
  EXPECT_EQ(T.d(0).linkDx, -1);
  EXPECT_EQ(TrovaCoppieBPos(E.get(), U.get(), kBox, msg, 1.0f), 0);
  EXPECT_EQ(U.d(0).linkSx, -1);
  EXPECT_EQ(TrovaCoppieBPos(nullptr, U.get(), kBox, msg, 1.0f), ERR_TR_ARGS);

  // Corrector: no detections drops every prediction and P's links; no
  // predictions turns every detection into a new particle.
  TrSet P, N, D, N2;
  ASSERT_TRUE(fillSet(P.get(), {1, 1, 1}));
  ASSERT_TRUE(fillSet(N.get(), {1.1f, 1, 1}));
  N.d(0).linkSx = 0;
  P.d(0).linkDx = 0;
  EXPECT_EQ(TrovaCoppieCorrector(N.get(), P.get(), E.get(), msg, kBox, 1, 1.0f), 0);
  EXPECT_EQ(N->Part.n, 0);
  EXPECT_EQ(P.d(0).linkDx, -1);
  EXPECT_EQ(std::string(msg),
            "#Part:  Tot=0 NotOnPath=0 OldOldPop=0 LongPath=0 BwdLongPath=0 Dup=0 Predictor MeanErr=n/a   MaxErr=n/a   ");
  ASSERT_TRUE(fillSet(D.get(), {5, 5, 5, 6, 6, 6}));
  EXPECT_EQ(TrovaCoppieCorrector(N2.get(), P.get(), D.get(), msg, kBox, 1, 1.0f), 0);
  EXPECT_EQ(N2->Part.n, 2);
  EXPECT_EQ(N2->nCont, 0);
  EXPECT_EQ(N2.d(1).linkSx, -1);
  EXPECT_EQ(N2.d(1).path, -1);
}

// Conflict rules of the corrector on small fixtures. Predictions on the x
// axis, detections placed so that the squared distances are exact.
struct ConflictCase {
  const char *name;
  std::vector<float> pred, det;
  std::vector<int> wantPredOfDet;  // prediction each detection ends on, -1 new particle
  int dups;
};
void PrintTo(const ConflictCase &c, std::ostream *os) { *os << c.name; }

class CorrectorConflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(CorrectorConflicts, SettleAsSpecified) {
  const ConflictCase &c = GetParam();
  TrSet P, N, D;
  std::vector<float> pp;
  for (size_t q = 0; q < c.pred.size() / 3; ++q) pp.insert(pp.end(), {0.0f, 40.0f + 3 * q, 0.0f});
  ASSERT_TRUE(fillSet(P.get(), pp));
  ASSERT_TRUE(fillSet(N.get(), c.pred));
  const int nN = (int)c.pred.size() / 3;
  for (int q = 0; q < nN; ++q) {
    N.d(q).linkSx = q;  // prediction q continues P's particle q
    P.d(q).path = q;
  }
  std::vector<int> ids(c.det.size() / 3);
  std::iota(ids.begin(), ids.end(), 100);
  ASSERT_TRUE(fillSet(D.get(), c.det, &ids));
  char msg[1024];
  ASSERT_EQ(TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, kBox, 1, 2.0f), 0);
  for (size_t j = 0; j < c.wantPredOfDet.size(); ++j) {
    int at = -1;
    for (int i = 0; i < N->Part.n; ++i)
      if ((int)N.p(i).I == 100 + (int)j) at = i;
    ASSERT_GE(at, 0) << c.name << ": detection " << j << " lost";
    const int want = c.wantPredOfDet[j];
    if (want < 0) {
      EXPECT_GE(at, N->nCont) << c.name << " detection " << j;
      EXPECT_EQ(N.d(at).linkSx, -1);
      EXPECT_EQ(N.d(at).path, -1);
    } else {
      EXPECT_LT(at, N->nCont) << c.name << " detection " << j;
      EXPECT_EQ(N.d(at).linkSx, want) << c.name << " detection " << j;
      EXPECT_EQ(P.d(want).linkDx, at);
      EXPECT_EQ(N.d(at).path, want);
    }
  }
  EXPECT_NE(std::string(msg).find(" Dup=" + std::to_string(c.dups) + " "), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorrectorConflicts,
    ::testing::Values(
        // One prediction, two detections that cannot move: the nearer keeps
        // it, the other becomes a new particle.
        ConflictCase{"duplicateNearerWins", {10, 10, 10}, {11, 10, 10, 10.5f, 10, 10}, {-1, 0}, 1},
        // Equal distances: the earlier holder keeps it.
        ConflictCase{"duplicateTieEarlierKeeps", {10, 10, 10}, {11, 10, 10, 9, 10, 10}, {0, -1}, 1},
        // Holder 0 (q0 at 1, q1 at 1.21) can move, 1 (only q0) cannot: 0 moves.
        ConflictCase{"holderMoves", {10, 10, 10, 12.1f, 10, 10}, {11, 10, 10, 10.2f, 10, 10}, {1, 0}, 0},
        // Newcomer can move to its free second, holder cannot.
        ConflictCase{"newcomerMoves", {10, 10, 10, 8.5f, 10, 10}, {10.2f, 10, 10, 9.5f, 10, 10}, {0, 1}, 0},
        // Both can move: detection 0 holds q0 (0.25) with q1 at 2.25;
        // detection 1 wants q0 (0.16) with q1 at 0.36. C + M = 0.16 + 2.25 >
        // E + K = 0.36 + 0.25: detection 1 takes q1.
        ConflictCase{"bothCanMoveSmallerTotal", {10, 10, 10, 11, 10, 10}, {9.5f, 10, 10, 10.4f, 10, 10}, {0, 1}, 0},
        // A detection beyond r from every prediction is a new particle.
        ConflictCase{"farDetectionIsNew", {10, 10, 10}, {10.5f, 10, 10, 30, 30, 30}, {0, -1}, 0}),
    [](const ::testing::TestParamInfo<ConflictCase> &i) { return std::string(i.param.name); });

// New particles take flagPop -9 when the record that held their slot before
// the rebuild was below -8 (read from the copy, not the rebuilt front), -1
// otherwise and beyond the old count; dropped predictions free P.
TEST(Pairing, CorrectorRebuildKeepsTheOldSlotFlags) {
  TrSet P, N, D;
  ASSERT_TRUE(fillSet(P.get(), {0, 40, 0, 0, 43, 0}));
  ASSERT_TRUE(fillSet(N.get(), {10, 10, 10, 20, 20, 20}));
  N.d(0).linkSx = 0;
  N.d(1).linkSx = 1;
  N.d(0).flagPop = -1;
  N.d(1).flagPop = -10;
  P.d(1).linkDx = 1;
  // Detection 0 matches prediction 0; detections 1 and 2 are new; prediction
  // 1 gets nothing.
  ASSERT_TRUE(fillSet(D.get(), {10.2f, 10, 10, 50, 50, 50, 55, 55, 55}));
  char msg[1024];
  ASSERT_EQ(TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, kBox, 1, 1.0f), 0);
  ASSERT_EQ(N->Part.n, 3);
  EXPECT_EQ(N->nCont, 1);
  EXPECT_EQ(N.d(0).flagPop, -1);   // the matched prediction's own state
  EXPECT_EQ(N.d(1).flagPop, -9);   // slot 1 held the -10 record
  EXPECT_EQ(N.d(2).flagPop, -1);   // beyond the old count
  EXPECT_EQ(N.d(1).err, -1.0f);
  EXPECT_EQ(P.d(1).linkDx, -1);    // its prediction was dropped
  EXPECT_EQ(P.d(0).linkDx, 0);
}

// ------------------------------------------------------------------ reordering

TEST(Ordering, OrdinaBMovesLinkedParticlesToTheFrontInAOrder) {
  TrSet A, B;
  ASSERT_TRUE(fillSet(A.get(), std::vector<float>(12, 0.0f)));
  ASSERT_TRUE(fillSet(B.get(), std::vector<float>(12, 0.0f)));  // intensity = old index
  A.d(1).linkDx = 3;
  A.d(2).linkDx = 0;
  A.d(3).linkDx = 1;
  for (int j = 0; j < 4; ++j) A.d(j).path = 10 + j;
  ASSERT_EQ(OrdinaB(A.get(), B.get()), 0);
  EXPECT_EQ(B->nCont, 3);
  const int wantOld[3] = {3, 0, 1};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ((int)B.p(k).I, wantOld[k]);
    EXPECT_EQ(B.d(k).linkSx, k + 1);
    EXPECT_EQ(A.d(k + 1).linkDx, k);
    EXPECT_EQ(B.d(k).path, 11 + k);
  }
  EXPECT_EQ(A.d(0).linkDx, -1);
}

TEST(Ordering, OrdinaBwdReverseDirectionAndOptionalPaths) {
  TrSet A, B;
  ASSERT_TRUE(fillSet(A.get(), std::vector<float>(9, 0.0f)));
  ASSERT_TRUE(fillSet(B.get(), std::vector<float>(9, 0.0f)));
  A.d(0).linkSx = 2;
  A.d(2).linkSx = 1;
  A.d(0).path = 7;
  ASSERT_EQ(OrdinaBwd(A.get(), B.get(), 0, 0), 0);
  EXPECT_EQ(B->nCont, 2);
  EXPECT_EQ((int)B.p(0).I, 2);
  EXPECT_EQ((int)B.p(1).I, 1);
  EXPECT_EQ(B.d(0).linkDx, 0);
  EXPECT_EQ(B.d(1).linkDx, 2);
  EXPECT_EQ(A.d(0).linkSx, 0);
  EXPECT_EQ(A.d(2).linkSx, 1);
  EXPECT_EQ(B.d(0).path, -1);  // paths not copied
}

// Corruption is reported with an error code, never followed out of range.
TEST(Ordering, InconsistentLinksGiveAnErrorAndNoCrash) {
  struct Bad {
    const char *name;
    int link0, link1, nTrueA;
    const char *printed;
  };
  for (Bad b : {Bad{"beyondCount", 99, 0, 2, "beyond"}, Bad{"linkedTwice", 1, 1, 2, "linked twice"},
                Bad{"linkedGhost", -1, 0, 1, "Qualcosa non funziona"}}) {
    TrSet A, B;
    ASSERT_TRUE(fillSet(A.get(), std::vector<float>(6, 0.0f)));
    ASSERT_TRUE(fillSet(B.get(), std::vector<float>(6, 0.0f)));
    A.d(0).linkDx = b.link0;
    A.d(1).linkDx = b.link1;
    A->nTrue = b.nTrueA;
    testing::internal::CaptureStdout();
    EXPECT_EQ(OrdinaB(A.get(), B.get()), ERR_TR_INCONSISTENT) << b.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(b.printed), std::string::npos) << b.name << ": " << out;
    for (int j = 0; j < 2; ++j) {
      const int c = A.d(j).linkDx;
      EXPECT_TRUE(c == -1 || (c >= 0 && c < B->nCont)) << b.name;
    }
  }
}

// ------------------------------------------------------------------ ghosts

struct GhostCase {
  const char *name;
  std::vector<int> kind;  // 0 ghost, 1 forward link, 2 backward link only
  int a;
  int want;
};
void PrintTo(const GhostCase &c, std::ostream *os) { *os << c.name; }

class GhostMoves : public ::testing::TestWithParam<GhostCase> {};

TEST_P(GhostMoves, GhostsGoToTheEndWithoutPath) {
  const GhostCase &c = GetParam();
  TrSet s;
  const int n = (int)c.kind.size();
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(3 * n, 0.0f)));
  for (int i = 0; i < n; ++i) {
    s.d(i).path = 50 + i;
    if (c.kind[i] == 1) s.d(i).linkDx = 1;
    if (c.kind[i] == 2) s.d(i).linkSx = 1;
  }
  EXPECT_EQ(SpostaGhostAllaFine(s.get(), c.a), c.want);
  int firstGhost = n;
  for (int i = n - 1; i >= c.a; --i)
    if (c.kind[(int)s.p(i).I] == 0) firstGhost = i;
  for (int i = 0; i < n; ++i) {
    const int k = c.kind[(int)s.p(i).I];
    if (i < c.a) {
      EXPECT_EQ((int)s.p(i).I, i);  // nothing before a moves
    }
    if (i >= firstGhost && i >= c.a) {
      EXPECT_EQ(k, 0) << c.name << ": non-ghost behind a ghost at " << i;
      EXPECT_EQ(s.d(i).path, -1);
    }
    if (k != 0) {
      EXPECT_EQ(s.d(i).path, 50 + (int)s.p(i).I);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GhostMoves,
                         ::testing::Values(GhostCase{"mixed", {0, 1, 0, 1}, 0, 2},
                                           GhostCase{"allKept", {1, 1, 1}, 0, 3},
                                           GhostCase{"allGhosts", {0, 0, 0}, 0, 0},
                                           GhostCase{"lastKeptBackwardOnly", {0, 2}, 0, 0},
                                           GhostCase{"fromIndex", {0, 1, 0, 0, 1}, 1, 3},
                                           GhostCase{"emptyRange", {1, 1}, 2, 2}),
                         [](const ::testing::TestParamInfo<GhostCase> &i) { return std::string(i.param.name); });

TEST(Ghosts, ReverseFormTestsTheGivenDirection) {
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(6, 0.0f)));
  s.d(0).linkSx = 3;  // kept, backward link only
  EXPECT_EQ(SpostaGhostAllaFineReverse(s.get(), 0, 0), 1);
  EXPECT_EQ(SpostaGhostAllaFineReverse(s.get(), 0, 1), 0);
}

// ------------------------------------------------------------------ paths

TEST(Paths, NewPathsEndsAndGhostData) {
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(15, 0.0f)));
  s->nCont = 2;
  Percorso paths;
  Init_Percorso(&paths);
  ASSERT_EQ(Push_Percorso(&paths, 0, 0, -1, -1), 0);
  ASSERT_EQ(Push_Percorso(&paths, 0, 1, -1, -1), 1);
  s.d(0).path = 0;
  s.d(1).path = 1;
  ASSERT_EQ(Inserisci_New_Part_in_Percorso(s.get(), &paths, 4), 0);
  ASSERT_EQ(paths.n, 5);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(s.d(i).path, i);
    EXPECT_EQ(paths.P[i].firstStep, 4);
    EXPECT_EQ(paths.P[i].firstIndex, i);
    EXPECT_EQ(paths.P[i].lastStep, -1);
  }
  // Particle 0 continues forward, particle 1 ends here.
  s.d(0).linkDx = 0;
  ASSERT_EQ(Inserisci_Fine_Percorso(s.get(), &paths, 4, 0), 0);
  EXPECT_EQ(paths.P[0].lastStep, -1);
  EXPECT_EQ(paths.P[1].lastStep, 4);
  EXPECT_EQ(paths.P[1].lastIndex, 1);
  ASSERT_EQ(Inserisci_Fine_Percorso(s.get(), &paths, 5, 1), 0);  // forced
  EXPECT_EQ(paths.P[0].lastStep, 5);
  // Reverse forms fill the other end.
  s.d(1).linkSx = -1;
  ASSERT_EQ(Inserisci_Fine_PercorsoReverse(s.get(), &paths, 2, 0), 0);
  EXPECT_EQ(paths.P[1].firstStep, 2);
  ASSERT_EQ(Inserisci_New_Part_in_PercorsoReverse(s.get(), &paths, 9), 0);
  EXPECT_EQ(paths.P[5].lastStep, 9);
  EXPECT_EQ(paths.P[5].lastIndex, 2);
  EXPECT_EQ(paths.P[5].firstStep, -1);

  // A ghost without path is skipped; an index beyond the list is refused.
  s.d(0).path = -1;
  s.d(1).path = 999;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Inserisci_Fine_Percorso(s.get(), &paths, 6, 1), ERR_TR_INCONSISTENT);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("999"), std::string::npos);

  s->nTrue = 3;
  s.d(4).err = 2.0f;
  ASSERT_EQ(Cancella_Dati_Part_Ghost(s.get()), 0);
  EXPECT_EQ(s.d(3).path, -1);
  EXPECT_EQ(s.d(4).err, -1.0f);
  EXPECT_EQ(s.d(2).path, 5);  // below nTrue: kept (its reverse path above)
  DeAlloc_Percorso(&paths);
}

// A push that fails releases the list: the step stops with -312 and no
// particle keeps an index into the released list.
TEST(Paths, FailedPushStopsWithAnErrorAndNoStaleIndex) {
  TrSet s;
  ASSERT_TRUE(fillSet(s.get(), std::vector<float>(15, 0.0f)));
  Percorso paths;
  Init_Percorso(&paths);
  PartFailAfter_ForTest(PartFault_PathPush, 3);
  EXPECT_EQ(Inserisci_New_Part_in_Percorso(s.get(), &paths, 0), ERR_PERCORSO_MEM);
  PartFailAfter_ForTest(PartFault_PathPush, 0);
  EXPECT_EQ(paths.n, 0);
  EXPECT_EQ(paths.P, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.d(i).path, -1);
  EXPECT_EQ(Inserisci_Fine_Percorso(s.get(), &paths, 1, 1), 0);  // nothing to follow, no crash
  DeAlloc_Percorso(&paths);
}
