// Finite-difference Jacobians and the fit diagnostics of the
// Levenberg-Marquardt family (Jacobian check, statistics, R^2, bounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "calibration/levmar.h"

namespace {

// Records every parameter vector the model is called with.
struct Recorder {
  std::vector<std::vector<double>> calls;
};

// f(p) = (p0, p1, ..., p_{m-1}) scaled by 2: J = 2 I; records p.
void LinearRecord(double *p, double *hx, int m, int n, void *adata) {
  // Copies p at call time, so the test sees each shifted parameter the approximation passes in,
  // not the restored one.
  static_cast<Recorder *>(adata)->calls.emplace_back(p, p + m);
  // Output i is 2 p[i % m], so with n = m every output depends on one parameter with slope 2 and
  // the exact Jacobian is 2 I.
  for (int i = 0; i < n; i++) hx[i] = 2 * p[i % m];
}

TEST(FiniteDifferences, StepSizesAndPRestoredBitForBit) {
  // Step table: p = 0 steps by delta; p = 100 (delta 1e-6) by 1e-4 * 100.
  struct Case {
    // The step is max(1e-4 |p|, delta): for p = -3 with delta 1e-2 that is max(3e-4, 1e-2) = 1e-2,
    // and with delta 1e-6 it is 3e-4.
    double p, delta, step;
  } cases[] = {{0.0, 1e-6, 1e-6}, {100.0, 1e-6, 0.01}, {-3.0, 1e-2, 1e-2}, {-3.0, 1e-6, 3e-4}};
  for (const Case &c : cases) {
    double p[1] = {c.p}, hx[1], trial[1], jac[1];
    Recorder rec;
    // The forward approximation takes hx at the base point as input; clearing the record drops
    // this call, so only the approximation's own evaluations are counted.
    LinearRecord(p, hx, 1, 1, &rec);
    rec.calls.clear();
    dlevmar_fdif_forw_jac_approx(LinearRecord, p, hx, trial, c.delta, jac, 1, 1, &rec);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_DOUBLE_EQ(c.p + c.step, rec.calls[0][0]) << c.p;
    // memcmp compares bits, so a restore computed as p + step - step that rounds to a neighbouring
    // double fails here where EXPECT_DOUBLE_EQ would pass.
    EXPECT_EQ(0, std::memcmp(&p[0], &c.p, sizeof(double)));
    EXPECT_NEAR(2.0, jac[0], 1e-8);

    rec.calls.clear();
    double fm[1], fp[1];
    dlevmar_fdif_cent_jac_approx(LinearRecord, p, fm, fp, c.delta, jac, 1, 1, &rec);
    ASSERT_EQ(2u, rec.calls.size());  // central differences cost 2m
    // The order is checked too: the minus-shifted point is evaluated before the plus-shifted one.
    EXPECT_DOUBLE_EQ(c.p - c.step, rec.calls[0][0]);
    EXPECT_DOUBLE_EQ(c.p + c.step, rec.calls[1][0]);
    EXPECT_EQ(0, std::memcmp(&p[0], &c.p, sizeof(double)));
  }
  // An awkward value survives the shift and restore bit for bit.
  double p[2] = {0.1 + 0.2, -1.0 / 3.0}, p0[2] = {p[0], p[1]}, hx[2], t[2], j[4];
  Recorder rec;
  dlevmar_fdif_forw_jac_approx(LinearRecord, p, hx, t, 1e-6, j, 2, 2, &rec);
  // hx and t serve again as the two output buffers fm and fp of the central approximation.
  dlevmar_fdif_cent_jac_approx(LinearRecord, p, hx, t, 1e-6, j, 2, 2, &rec);
  EXPECT_EQ(0, std::memcmp(p, p0, sizeof p));
}

void Square(double *p, double *hx, int, int, void *) { hx[0] = p[0] * p[0]; }
void SquareF(float *p, float *hx, int, int, void *) { hx[0] = p[0] * p[0]; }

TEST(FiniteDifferences, CentralExactForQuadratic) {
  double p[1] = {3}, fm[1], fp[1], jac[1];
  // ((p+d)^2 - (p-d)^2) / (2d) = 2p exactly, so only rounding separates the result from 6; at p =
  // 3 the step is max(3e-4, 1e-6) = 3e-4.
  dlevmar_fdif_cent_jac_approx(Square, p, fm, fp, 1e-6, jac, 1, 1, nullptr);
  EXPECT_NEAR(6.0, jac[0], 1e-9);
  float pf[1] = {3}, fmf[1], fpf[1], jf[1];
  // In float the step is max(3e-4, 1e-3) = 1e-3, and single-precision rounding needs the looser
  // 1e-2 tolerance.
  slevmar_fdif_cent_jac_approx(SquareF, pf, fmf, fpf, 1e-3f, jf, 1, 1, nullptr);
  EXPECT_NEAR(6.0, jf[0], 1e-2);
}

void ThreeFun(double *p, double *hx, int, int, void *) {
  hx[0] = std::sin(p[0]) * p[1];
  hx[1] = std::exp(0.03 * p[0] * p[1]);
  hx[2] = p[0] * p[0] - p[1];
}

TEST(FiniteDifferences, ForwardMatchesNumpy) {
  // f=lambda p: np.array([np.sin(p[0])*p[1], np.exp(0.03*p[0]*p[1]), p[0]**2-p[1]])
  // p=np.array([0.7,100.0]); hx=f(p)
  // for j in range(2): d=max(abs(1e-4*p[j]),1e-6); q=p.copy(); q[j]+=d; J[:,j]=(f(q)-hx)/d
  const double ref[6] = {76.48196390407846,   0.6442176872383243, 24.501082261377658,
                         0.17150757582928833, 1.400070000150728,  -1.0000000000005116};
  double p[2] = {0.7, 100.0}, hx[3], trial[3], jac[6];
  ThreeFun(p, hx, 2, 3, nullptr);
  dlevmar_fdif_forw_jac_approx(ThreeFun, p, hx, trial, 1e-6, jac, 2, 3, nullptr);
  // jac is row-major n-by-m, jac[i*m + j] = d hx_i / d p_j, so ref[0] is cos(0.7) * 100 and ref[1]
  // is sin(0.7); steps are 7e-5 for p0 and 0.01 for p1.
  for (int i = 0; i < 6; i++) EXPECT_NEAR(ref[i], jac[i], 1e-9 * std::fabs(ref[i])) << i;
}

// ------------------------------------------------------------------ diagnostics

void Identity(double *p, double *hx, int, int, void *) { hx[0] = p[0]; }
void Zero(double *, double *hx, int, int, void *) { hx[0] = 0; }
void JacOne(double *, double *j, int, int, void *) { j[0] = 1; }
void JacMinus3(double *, double *j, int, int, void *) { j[0] = -3; }
void IdentityF(float *p, float *hx, int, int, void *) { hx[0] = p[0]; }
void JacOneF(float *, float *j, int, int, void *) { j[0] = 1; }
void JacMinus3F(float *, float *j, int, int, void *) { j[0] = -3; }

TEST(ChkJac, AgreementTable) {
  struct Case {
    fptrLevMarFun f;
    fptrLevMarJac j;
    double expect;
  } cases[] = {{Identity, JacOne, 1.0}, {Identity, JacMinus3, 0.0}, {Zero, JacOne, 0.0}};
  for (const Case &c : cases) {
    // err starts at -1, so a call that writes nothing cannot pass as either verdict.
    double p[1] = {1}, err[1] = {-1};
    dlevmar_chkjac(c.f, c.j, p, 1, 1, nullptr, err);
    EXPECT_NEAR(c.expect, err[0], 1e-12);
    // The check must leave the parameter exactly as given.
    EXPECT_EQ(1.0, p[0]);
  }
  float pf[1] = {1}, ef[1] = {-1};
  slevmar_chkjac(IdentityF, JacOneF, pf, 1, 1, nullptr, ef);
  EXPECT_NEAR(1.0, ef[0], 1e-6);
  slevmar_chkjac(IdentityF, JacMinus3F, pf, 1, 1, nullptr, ef);
  EXPECT_EQ(0.0f, ef[0]);
}

TEST(ChkJac, NoMemoryGivesNoVerdict) {
  double p[1] = {1}, err[1] = {-1};
  // The first allocation fails; 0 switches the injected failure off again so the later tests
  // allocate normally.
  LevMarFailAllocAfter_ForTest(1);
  dlevmar_chkjac(Identity, JacOne, p, 1, 1, nullptr, err);
  LevMarFailAllocAfter_ForTest(0);
  EXPECT_EQ(0.0, err[0]);
}

TEST(CovarianceStatistics, StddevAndCorrelation) {
  // C is a row-major 2-by-2 covariance: stddev is sqrt(C[i][i]), giving 2 and 3, and corcoef is
  // C01 / sqrt(C00 C11) = 1 / (2 * 3).
  const double C[4] = {4, 1, 1, 9};
  EXPECT_DOUBLE_EQ(2.0, dlevmar_stddev(C, 2, 0));
  EXPECT_DOUBLE_EQ(3.0, dlevmar_stddev(C, 2, 1));
  EXPECT_DOUBLE_EQ(1.0 / 6.0, dlevmar_corcoef(C, 2, 0, 1));
  EXPECT_DOUBLE_EQ(1.0, dlevmar_corcoef(C, 2, 1, 1));
  const float Cf[4] = {4, 1, 1, 9};
  EXPECT_FLOAT_EQ(3.0f, slevmar_stddev(Cf, 2, 1));
  EXPECT_FLOAT_EQ(1.0f / 6.0f, slevmar_corcoef(Cf, 2, 0, 1));
  const double Neg[4] = {-1, 0, 0, 1};
  // A negative variance has no real square root, so the result is NaN.
  EXPECT_TRUE(std::isnan(dlevmar_stddev(Neg, 2, 0)));
}

// hx_i = model value; adata points to the values to return.
void Table(double *, double *hx, int, int n, void *adata) {
  // Model values come from adata and p is ignored, so R^2 depends only on the table and x.
  const double *v = static_cast<const double *>(adata);
  for (int i = 0; i < n; i++) hx[i] = v[i];
}

TEST(R2, ExactMeanAndDegenerate) {
  double x[4] = {1, 2, 4, 7};
  double p[1] = {0};
  EXPECT_DOUBLE_EQ(1.0, dlevmar_R2(Table, p, x, 1, 4, x));  // reproduces x
  // The mean of x is 14 / 4 = 3.5, so this model leaves SS_res = SS_tot = 6.25 + 2.25 + 0.25 +
  // 12.25 = 21.
  double mean[4] = {3.5, 3.5, 3.5, 3.5};
  EXPECT_NEAR(0.0, dlevmar_R2(Table, p, x, 1, 4, mean), 1e-15);
  // Halfway model: 1 - SS_res / SS_tot by hand.
  double half[4] = {1, 2, 4, 6};
  // Only the last sample misses, by 7 - 6 = 1, so SS_res = 1 and R^2 = 1 - 1/21.
  EXPECT_NEAR(1.0 - 1.0 / 21.0, dlevmar_R2(Table, p, x, 1, 4, half), 1e-15);
  // Without x: -inf (NaN for an all-zero model); no samples: NaN.
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), dlevmar_R2(Table, p, nullptr, 1, 4, x));
  double zero[4] = {0, 0, 0, 0};
  EXPECT_TRUE(std::isnan(dlevmar_R2(Table, p, nullptr, 1, 4, zero)));
  EXPECT_TRUE(std::isnan(dlevmar_R2(Table, p, x, 1, 0, x)));
  LevMarFailAllocAfter_ForTest(1);
  EXPECT_TRUE(std::isnan(dlevmar_R2(Table, p, x, 1, 4, x)));
  LevMarFailAllocAfter_ForTest(0);
}

TEST(BoxCheck, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double lb[2] = {0, 2}, ub[2] = {1, 1}, eq[2] = {0, 2}, nb[2] = {nan, 0};
  // A missing bound array gives 1, consistent; 0 means some lower bound exceeds its upper bound,
  // here lb[1] = 2 > ub[1] = 1.
  EXPECT_EQ(1, dlevmar_box_check(nullptr, ub, 2));
  EXPECT_EQ(1, dlevmar_box_check(lb, nullptr, 2));
  EXPECT_EQ(0, dlevmar_box_check(lb, ub, 2));
  EXPECT_EQ(1, dlevmar_box_check(lb, ub, 1));  // only the first m entries count
  EXPECT_EQ(1, dlevmar_box_check(eq, eq, 2));
  // Every comparison with NaN is false, so a NaN bound never shows lb > ub.
  EXPECT_EQ(1, dlevmar_box_check(nb, nb, 2));  // NaN bounds do not fail
  const float lf[2] = {0, 2}, uf[2] = {1, 1};
  EXPECT_EQ(0, slevmar_box_check(lf, uf, 2));
}

}  // namespace
