// Triangulation and Brent's minimiser. Oracles: a world point seen by known
// distortion-free pinhole cameras, closed-form line geometry and closed-form
// minima.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "camera/MapFun.h"
#include "camera/Triangulate.h"

namespace {

// Fills a 28-slot camera vector for TsaiHeiMatRot. Slots 2..4 hold the three angles MatRot turns
// into R. Slots 5..7 hold -R*C, so the centre C maps to the origin of the camera frame.
// InitTsaiHeiMatRot must run after every slot is written.
std::vector<double> pinholeAt(double a1, double a2, double a3, const double C[3]) {
  std::vector<double> c(28, 0.0);
  c[1] = 1;
  c[2] = a1;
  c[3] = a2;
  c[4] = a3;
  double R[9];
  MatRot(R, c.data() + 2);
  for (int i = 0; i < 3; i++)
    c[5 + i] = -(R[3 * i] * C[0] + R[3 * i + 1] * C[1] + R[3 * i + 2] * C[2]);
  c[8] = 50;
  c[9] = 640;
  c[10] = 512;
  c[17] = 1;
  c[18] = 0.01;
  InitTsaiHeiMatRot(c.data());
  return c;
}

// Two cameras 600 units apart, both 800 units above the plane z = 0 and
// turned towards the origin: a classic stereo rig.
struct Rig {
  // The double vectors feed the double routines and their float copies feed the F-prefixed ones;
  // cams and fcams are the per-camera pointer arrays those routines take.
  std::vector<double> c0, c1;
  std::vector<float> f0, f1;
  double *cams[2];
  float *fcams[2];
  // grad[r] points at rows[r], four rows of three. Rows 0 and 1 are camera 0's X and Y
  // derivatives, as GradientsAreBackwardDifferences checks. Risolvix may rewrite them in place.
  float rows[4][3];
  float *grad[4];
  Rig() {
    const double A[3] = {-300, 0, 800}, B[3] = {300, 0, 800};
    // tilt = atan2(300, 800), about 0.359 rad, is the angle at which a camera at x = ±300 and
    // height 800 sees the origin; the two cameras take it with opposite signs.
    const double tilt = std::atan2(300.0, 800.0);
    c0 = pinholeAt(M_PI, -tilt, 0, A);
    c1 = pinholeAt(M_PI, tilt, 0, B);
    f0.assign(c0.begin(), c0.end());
    f1.assign(c1.begin(), c1.end());
    cams[0] = c0.data();
    cams[1] = c1.data();
    fcams[0] = f0.data();
    fcams[1] = f1.data();
    for (int r = 0; r < 4; r++) grad[r] = rows[r];
  }
  // Writes m as X0, Y0, X1, Y1. The const_cast is there only because TsaiHeiMatRot takes a
  // non-const camera pointer.
  void measure(const double P[3], float *m) const {
    double X, Y;
    TsaiHeiMatRot(P[0], P[1], P[2], &X, &Y, const_cast<double *>(c0.data()));
    m[0] = (float)X;
    m[1] = (float)Y;
    TsaiHeiMatRot(P[0], P[1], P[2], &X, &Y, const_cast<double *>(c1.data()));
    m[2] = (float)X;
    m[3] = (float)Y;
  }
};

TEST(TriangulateRisolvix, TwoExactViewsGiveThePoint) {
  Rig rig;
  const double points[][3] = {{0, 0, 0}, {12.5, -30, 4}, {-40, 25, -10}, {60, 60, 20}};
  for (const auto &W : points) {
    float m[4];
    rig.measure(W, m);
    float P[3] = {(float)W[0] + 3, (float)W[1] - 2, (float)W[2] + 4};
    float adj0[9];  // gradients from the start point, as a caller would pass them
    // Loads rig.grad with the gradients at the start point, which Risolvix then starts from.
    CalcaGradCompl(2, adj0, rig.grad, rig.cams, TsaiHeiMatRot, P[0], P[1], P[2]);
    // The return is only checked to lie in 0..10; P is refined in place.
    const int r = Risolvix(2, m, rig.grad, P, rig.cams, TsaiHeiMatRot);
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 10);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(P[k], W[k], 2e-3) << k;
    float reproj[4];
    EXPECT_LT(RisolviCalcErr(2, P, m, reproj, rig.cams, TsaiHeiMatRot), 1e-4);
    const float exact[3] = {(float)W[0], (float)W[1], (float)W[2]};
    // At the exact point the only residual is the float rounding of m. reproj comes back in m's
    // order, so reproj[2] is camera 1's X.
    EXPECT_LT(RisolviCalcErr(2, exact, m, reproj, rig.cams, TsaiHeiMatRot), 1e-6);
    EXPECT_NEAR(reproj[2], m[2], 1e-3);
    // Single precision.
    float Q[3] = {(float)W[0] - 2, (float)W[1] + 3, (float)W[2] - 1};
    float adj[9];
    FCalcaGradCompl(2, adj, rig.grad, rig.fcams, FTsaiHeiMatRot, Q[0], Q[1], Q[2]);
    const int rf = FRisolvix(2, m, rig.grad, Q, rig.fcams, FTsaiHeiMatRot);
    EXPECT_GE(rf, 0);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(Q[k], W[k], 2e-2) << k;
    EXPECT_LT(FRisolviCalcErr(2, Q, m, reproj, rig.fcams, FTsaiHeiMatRot), 1e-2);
  }
}

TEST(TriangulateRisolvix, ZeroGradientsAreRecomputed) {
  Rig rig;
  for (auto &row : rig.rows)
    for (float &v : row) v = 0;
  // The sevens reveal any write to adj.
  float adj[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  const long before = GetFlagInvMapping();
  // An all-zero gradient matrix gives NaN, bumps the inverse-mapping counter once and leaves adj
  // as it was.
  EXPECT_TRUE(std::isnan(CalcaMatDaGrad(2, adj, rig.grad)));
  EXPECT_EQ(GetFlagInvMapping(), before + 1);
  EXPECT_EQ(adj[0], 7);  // unwritten
  const double W[3] = {10, -5, 3};
  float m[4], P[3] = {12, -3, 5};
  rig.measure(W, m);
  const int r = Risolvix(2, m, rig.grad, P, rig.cams, TsaiHeiMatRot);
  EXPECT_GE(r, 0);
  // A second bump means Risolvix met the zero matrix too and recomputed the rows at the point
  // instead of failing.
  EXPECT_EQ(GetFlagInvMapping(), before + 2);
  EXPECT_NE(rig.rows[0][0], 0);  // recomputed at the point
  for (int k = 0; k < 3; k++) EXPECT_NEAR(P[k], W[k], 2e-3);
}

TEST(TriangulateRisolvix, GradientsAreBackwardDifferences) {
  Rig rig;
  // The fixed point of CalcaGrad equals the general routines there.
  float g1[4][3], g2[4][3], g3[4][3];
  float *p1[4] = {g1[0], g1[1], g1[2], g1[3]}, *p2[4] = {g2[0], g2[1], g2[2], g2[3]};
  float *p3[4] = {g3[0], g3[1], g3[2], g3[3]};
  // CalcaGrad takes no point. Its rows equal CalcaGradCompl's at (-20, -40, 20) bit for bit, so
  // that is the point it uses.
  EXPECT_EQ(CalcaGrad(2, p1, rig.cams, TsaiHeiMatRot), 0);
  float adj[9];
  CalcaGradCompl(2, adj, p2, rig.cams, TsaiHeiMatRot, -20, -40, 20);
  EXPECT_EQ(FCalcaGrad(2, p3, rig.fcams, FTsaiHeiMatRot, -20, -40, 20), 0);
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(g1[r][k], g2[r][k]);
      EXPECT_NEAR(g3[r][k], g1[r][k], 0.05 + 1e-3 * std::fabs(g1[r][k]));
    }
  // dX/dx of camera 0: (X(p) - X(p - 0.1 ex)) * 10.
  double Xa, Ya, Xb, Yb;
  TsaiHeiMatRot(-20, -40, 20, &Xa, &Ya, rig.cams[0]);
  // The step is the float 0.1 widened to double, and the factor 10 is 1/0.1.
  TsaiHeiMatRot(-20 - (double)0.1f, -40, 20, &Xb, &Yb, rig.cams[0]);
  EXPECT_NEAR(g1[0][0], (Xa - Xb) * 10, 1e-3);
  EXPECT_NEAR(g1[1][0], (Ya - Yb) * 10, 1e-3);
}

TEST(TriangulateLines, MidpointOfTwoLinesOfSight) {
  const float A1[3] = {0, 0, 0}, A2[3] = {1, 0, 0}, B1[3] = {0, 1, 0}, B2[3] = {0, 1, 1};
  float u[3], v[3], w[3], mid[3] = {9, 9, 9};
  // The x axis and the line x = 0, y = 1 parallel to z have closest points (0,0,0) and (0,1,0),
  // one unit apart. Dist fills u, v and w, which Pos then reads, so Dist must run first.
  EXPECT_FLOAT_EQ(FRisolviInteresezioneRetteDist(A1, A2, B1, B2, u, v, w), 1);
  EXPECT_EQ(FRisolviInteresezionePos(A1, B1, mid, u, v, w), 0);
  EXPECT_FLOAT_EQ(mid[0], 0);
  EXPECT_FLOAT_EQ(mid[1], 0.5f);
  EXPECT_FLOAT_EQ(mid[2], 0);
  float mid2[3], mid3[3];
  EXPECT_EQ(FRisolviInteresezionePosSingleStep(A1, A2, B1, B2, mid2), 0);
  EXPECT_FLOAT_EQ(FRisolviInteresezionerette(A1, A2, B1, B2, mid3), 1);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(mid2[k], mid[k]);
    EXPECT_EQ(mid3[k], mid[k]);
  }
  // Skew lines in general position: the midpoint is equidistant from both
  // lines and the connecting segment is perpendicular to both.
  const float C1[3] = {1, 2, 3}, C2[3] = {4, -1, 5}, D1[3] = {-2, 0, 7}, D2[3] = {3, 3, -1};
  float m[3];
  // The return is the squared gap between the lines, as the last check shows: 1 for the first
  // pair.
  const float d2 = FRisolviInteresezionerette(C1, C2, D1, D2, m);
  // Distance from p to the line a-b as |q × d| / |d|.
  auto distToLine = [](const float *p, const float *a, const float *b) {
    double d[3], q[3];
    for (int k = 0; k < 3; k++) d[k] = b[k] - a[k], q[k] = p[k] - a[k];
    const double cx = q[1] * d[2] - q[2] * d[1], cy = q[2] * d[0] - q[0] * d[2],
                 cz = q[0] * d[1] - q[1] * d[0];
    return std::sqrt((cx * cx + cy * cy + cz * cz) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
  };
  const double da = distToLine(m, C1, C2), db = distToLine(m, D1, D2);
  EXPECT_NEAR(da, db, 1e-4);
  // The midpoint sits half-way, so each distance is half the gap and their sum squared is the
  // returned value.
  EXPECT_NEAR((da + db) * (da + db), d2, 1e-3);
}

TEST(TriangulateLines, ParallelLines) {
  const float A1[3] = {0, 0, 0}, A2[3] = {1, 0, 0}, B1[3] = {0, 1, 0}, B2[3] = {2, 1, 0};
  float u[3], v[3], w[3], mid[3] = {9, 9, 9};
  // Parallel lines: Dist gives NaN, Pos and rette give 1e21f, SingleStep gives -1, and mid is not
  // written.
  EXPECT_TRUE(std::isnan(FRisolviInteresezioneRetteDist(A1, A2, B1, B2, u, v, w)));
  EXPECT_EQ(FRisolviInteresezionePos(A1, B1, mid, u, v, w), 1e21f);
  EXPECT_EQ(FRisolviInteresezionePosSingleStep(A1, A2, B1, B2, mid), -1);
  EXPECT_EQ(FRisolviInteresezionerette(A1, A2, B1, B2, mid), 1e21f);
  EXPECT_EQ(mid[0], 9);  // unwritten
}

// Routes a plain function through the callback's void* data and counts each evaluation.
struct Counted {
  int calls = 0;
  float (*f)(float);
};
float callCounted(void *data, float x) {
  Counted *c = static_cast<Counted *>(data);
  c->calls++;
  return c->f(x);
}

TEST(TriangulateBrent, FindsClosedFormMinima) {
  struct Case {
    float (*f)(float);
    float ax, bx, cx, xmin, fmin;
    float ftol = 1e-6f;  // a kink turns the abscissa tolerance into a value error
  };
  // Case 2 gives its bracket in descending order. Case 4: 4x³ - 2 = 0 at x = cbrt(0.5) ≈ 0.794,
  // where f = 0.5x - 2x ≈ -1.19.
  const Case cases[] = {
      {[](float x) { return (x - 1) * (x - 1); }, 0, 0.5f, 3, 1, 0},
      {[](float x) { return std::cosh(x - 0.3f); }, 2, 0, -1, 0.3f, 1},
      // Not smooth at the minimum: parabolic steps are refused, golden works.
      {[](float x) { return std::fabs(x + 0.7f) + 2; }, -3, -1, 4, -0.7f, 2, 1e-4f},
      {[](float x) { return x * x * x * x - 2 * x; }, 0, 0.5f, 2, std::cbrt(0.5f),
       0.5f * std::cbrt(0.5f) - 2 * std::cbrt(0.5f)},
  };
  for (const Case &k : cases) {
    Counted data{0, k.f};
    // fb is f(bx) from the caller, so bx is not evaluated again; -99 marks xmin as unwritten.
    float fb = k.f(k.bx), xmin = -99;
    const float r = brentStructQV(&fb, callCounted, 100, &data, &xmin, k.ax, k.bx, k.cx, 1e-4f);
    EXPECT_NEAR(xmin, k.xmin, 1e-3);
    EXPECT_NEAR(r, k.fmin, k.ftol);
    // fb is updated to the minimum returned.
    EXPECT_EQ(fb, r);
    EXPECT_LE(data.calls, 100);
  }
  // The documented case: value below 1e-7, abscissa within 1e-3.
  Counted sq{0, [](float x) { return (x - 1) * (x - 1); }};
  float fb = 0.25f, xmin;
  EXPECT_LT(brentStructQV(&fb, callCounted, 100, &sq, &xmin, 0, 0.5f, 3, 1e-4f), 1e-7);
  EXPECT_NEAR(xmin, 1, 1e-3);
}

TEST(TriangulateBrent, IterationLimits) {
  Counted sq{0, [](float x) { return (x - 1) * (x - 1); }};
  float fb = 0.25f, xmin = -99;
  // With no iterations the value passed in comes back, xmin is bx and f is never called.
  EXPECT_EQ(brentStructQV(&fb, callCounted, 0, &sq, &xmin, 0, 0.5f, 3, 1e-4f), 0.25f);
  EXPECT_EQ(xmin, 0.5f);
  EXPECT_EQ(sq.calls, 0);
  fb = 0.25f;
  const float r = brentStructQV(&fb, callCounted, 3, &sq, &xmin, 0, 0.5f, 3, 1e-4f);
  // One evaluation per iteration and none for bx.
  EXPECT_EQ(sq.calls, 3);
  EXPECT_LE(r, 0.25f);  // never worse than the value passed in
  EXPECT_EQ(fb, r);
}

}  // namespace
