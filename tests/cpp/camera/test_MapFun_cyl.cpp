// Camera behind a refracting cylindrical wall. The oracles are independent of
// the tracer: Snell's law from the incidence and refraction angles, a world-
// frame ray tracer written here with the tangential-component form of the law,
// the distortion-free pinhole model (wall removed, or rho = 1), and the
// geometry of the frame (the projection centre must sit at (0, 0, h)).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "camera/MapFun.h"

namespace {

struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(V3 a) { return std::sqrt(dot(a, a)); }
V3 unit(V3 a) { return (1.0 / norm(a)) * a; }

// Camera at Cw looking roughly along -z at a glass pipe whose axis runs close
// to world x. q3 = -Cw.z < 0, so the frame is built with sigma = +1.
struct CylCamera {
  std::vector<double> c;
  V3 Cw{20, 30, 600};
  V3 axisPoint{0, 2, -3};
  V3 axis;
  double ro, ri;

  explicit CylCamera(double rho = 1.0 / 1.49, double radius = 60, double thick = 8,
                     double alpha = 0.05, double beta = 0.1)
      : c(89, 0.0) {
    c[1] = 1;
    c[2] = M_PI + 0.03;
    c[3] = 0.02;
    c[4] = 0.01;
    double R[9];
    MatRot(R, c.data() + 2);
    for (int i = 0; i < 3; i++)
      c[5 + i] = -(R[3 * i] * Cw.x + R[3 * i + 1] * Cw.y + R[3 * i + 2] * Cw.z);
    c[8] = 50;
    c[9] = 640;
    c[10] = 512;
    c[17] = axisPoint.y;
    c[18] = axisPoint.z;
    c[19] = alpha;
    c[20] = beta;
    c[21] = radius;
    c[22] = thick;
    c[23] = rho;
    c[26] = 1;
    c[27] = 0.01;
    InitTsaiHeiCylMatRot(c.data());
    axis = {std::cos(alpha) * std::cos(beta), std::cos(alpha) * std::sin(beta), -std::sin(alpha)};
    ro = std::max(radius, radius + thick);
    ri = std::min(radius, radius + thick);
  }
  // World point with the given cylinder coordinates.
  V3 world(double c1, double c2, double c3) const {
    double w[3], cy[3] = {c1, c2, c3};
    ConvertToCylCoord(w, cy, c.data(), 0);
    return {w[0], w[1], w[2]};
  }
  // The same camera without the wall, on the pinhole model's own layout.
  std::vector<double> pinhole() const {
    std::vector<double> p(28, 0.0);
    for (int k = 0; k <= 16; k++) p[k] = c[k];
    p[17] = c[26];
    p[18] = c[27];
    InitTsaiHeiMatRot(p.data());
    return p;
  }
};

// Refraction from the angles: the tangential component of the unit direction
// scales by eta (sin t = eta sin i), the normal one keeps its side.
bool refractByAngles(V3 d, V3 n, double eta, V3 *t) {
  if (dot(d, n) > 0) n = -1.0 * n;  // n faces the incoming ray
  const V3 dn = dot(d, n) * n;
  const V3 tang = eta * (d - dn);
  const double s2 = dot(tang, tang);
  if (s2 > 1) return false;
  *t = tang - std::sqrt(1 - s2) * n;
  return true;
}

// First crossing (smallest positive parameter) of the ray o + s d with the
// cylinder of radius r around the pipe axis.
bool hitCylinder(const CylCamera &cam, V3 o, V3 d, double r, bool farSide, V3 *hit, V3 *normal) {
  const V3 oa = o - cam.axisPoint;
  const V3 op = oa - dot(oa, cam.axis) * cam.axis;
  const V3 dp = d - dot(d, cam.axis) * cam.axis;
  const double a = dot(dp, dp), b = 2 * dot(op, dp), cc = dot(op, op) - r * r;
  const double disc = b * b - 4 * a * cc;
  if (disc < 0) return false;
  const double s1 = (-b - std::sqrt(disc)) / (2 * a), s2 = (-b + std::sqrt(disc)) / (2 * a);
  double s = farSide ? s2 : s1;
  if (s <= 1e-9) s = s2;
  if (s <= 1e-9) return false;
  *hit = o + s * d;
  const V3 ha = *hit - cam.axisPoint;
  *normal = unit(ha - dot(ha, cam.axis) * cam.axis);
  return true;
}

double distToLine(V3 p, V3 o, V3 d) { return norm(cross(p - o, unit(d))); }

TEST(MapFunCylSnell, UnitDirectionAndSnellLawAtRandomIncidence) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  int reflections = 0;
  for (int trial = 0; trial < 2000; trial++) {
    const double radius = 40 + 20 * std::fabs(u(rng));
    const double phi = M_PI * u(rng);
    const double B[3] = {5 * u(rng), radius * std::cos(phi), radius * std::sin(phi)};
    const V3 n{0, B[1] / radius, B[2] / radius};
    const bool fromOutside = trial % 2 == 0;
    // Incoming direction on the side the signed radius expects.
    V3 d;
    do d = unit({u(rng), u(rng), u(rng)});
    while (fromOutside ? dot(d, n) >= -1e-3 : dot(d, n) <= 1e-3);
    const V3 Bv{B[0], B[1], B[2]};
    const V3 Av = Bv - 30.0 * d;
    const double A[3] = {Av.x, Av.y, Av.z};
    const double eta = (trial % 3 == 0) ? 1.49 : 1 / 1.49;
    double dir[3];
    const int r = SnellCyl(A, B, dir, fromOutside ? radius : -radius, eta);
    const double sinI = norm(cross(d, n));
    if (eta * sinI > 1) {
      EXPECT_EQ(r, -1);
      reflections++;
      continue;
    }
    ASSERT_EQ(r, 0);
    const V3 t{dir[0], dir[1], dir[2]};
    EXPECT_NEAR(norm(t), 1, 1e-12);
    EXPECT_NEAR(norm(cross(t, n)), eta * sinI, 1e-12);            // n1 sin i = n2 sin t
    EXPECT_NEAR(dot(t, cross(d, n)), 0, 1e-12);                   // plane of incidence
    EXPECT_GT(dot(t, n) * dot(d, n), 0);                          // transmitted, not reflected
    V3 ref;
    ASSERT_TRUE(refractByAngles(d, n, eta, &ref));
    EXPECT_NEAR(norm(t - ref), 0, 1e-12);
  }
  EXPECT_GT(reflections, 50);
}

TEST(MapFunCylSnell, TotalReflectionOnlyIntoTheLessDenseSideAndCoincidentPoints) {
  const double B[3] = {0, 0, 50};
  // Grazing: the ray runs almost along the surface.
  const double Agraze[3] = {-100, -100, 49.9};
  double dir[3] = {7, 7, 7};
  EXPECT_EQ(SnellCyl(Agraze, B, dir, 50, 1.49), -1);
  EXPECT_EQ(SnellCyl(Agraze, B, dir, 50, 1 / 1.49), 0);
  EXPECT_EQ(SnellCyl(B, B, dir, 50, 1 / 1.49), -2);
  float Bf[3] = {0, 0, 50}, Af[3] = {-100, -100, 49.9f}, df[3];
  EXPECT_EQ(FSnellCyl(Af, Bf, df, 50, 1.49f), -1);
  EXPECT_EQ(FSnellCyl(Bf, Bf, df, 50, 1 / 1.49f), -2);
}

TEST(MapFunCylLine, IntersectionModesMissesAndAxisParallelLines) {
  struct Case {
    double A[3], B[3];
    int mode;
    double radius;
    int result;
    double c3;  // expected depth of the intersection
  };
  const Case cases[] = {
      // The line along c3 through the axis meets radius 10 at t = 1.8 and 2.2.
      {{0, 0, 100}, {0, 0, 50}, 0, 10, 1, 10},
      {{0, 0, 100}, {0, 0, 50}, 1, 10, 1, -10},
      {{0, 0, 100}, {0, 0, 50}, -1, 10, 0, 0},  // t outside [0, 1]
      {{0, 0, 100}, {0, 0, -50}, -1, 10, 1, 10},  // t = 0.6
      {{0, 0, 5}, {0, 0, -50}, -1, 10, 0, 0},     // smaller t is negative
      {{0, 20, 100}, {0, 20, 50}, 0, 10, 0, 0},   // passes at distance 20
      {{3, 1, 1}, {8, 1, 1}, 1, 10, 0, 0},        // parallel to the axis
  };
  for (const Case &k : cases) {
    double out[3] = {-7, -7, -7};
    EXPECT_EQ(CylxLine(k.A, k.B, out, k.mode, k.radius), k.result);
    if (k.result == 1) {
      EXPECT_NEAR(out[2], k.c3, 1e-12);
      EXPECT_NEAR(out[1] * out[1] + out[2] * out[2], k.radius * k.radius, 1e-9);
    } else {
      EXPECT_EQ(out[0], -7);
    }
    float Af[3], Bf[3], of[3];
    for (int i = 0; i < 3; i++) Af[i] = (float)k.A[i], Bf[i] = (float)k.B[i];
    EXPECT_EQ(FCylxLine(Af, Bf, of, k.mode, (float)k.radius), k.result);
  }
  // A general slanted line: both points on the circle and on the line.
  const double A[3] = {1, -80, 35}, B[3] = {4, 30, -20};
  double o0[3], o1[3];
  ASSERT_EQ(CylxLine(A, B, o0, 0, 25), 1);
  ASSERT_EQ(CylxLine(A, B, o1, 1, 25), 1);
  const V3 a{A[0], A[1], A[2]}, b{B[0], B[1], B[2]};
  for (const double *o : {o0, o1}) {
    EXPECT_NEAR(o[1] * o[1] + o[2] * o[2], 625, 1e-9);
    EXPECT_NEAR(distToLine({o[0], o[1], o[2]}, a, b - a), 0, 1e-9);
  }
  EXPECT_LT(norm(V3{o0[0], o0[1], o0[2]} - a), norm(V3{o1[0], o1[1], o1[2]} - a));
}

TEST(MapFunCylLine, FinalPointOfARayParallelToTheDepthPlanes) {
  const double P[3] = {1, 2, 3}, B[3] = {4, 5, 6};
  const double along[3] = {0.6, 0.8, 0}, down[3] = {0, 0.6, -0.8};
  double out[3];
  EXPECT_EQ(FinalPointCyl(P, B, along, out), -1);  // no point at P's depth
  EXPECT_EQ(out[2], 6);
  const double r2 = FinalPointCyl(P, B, down, out);  // lambda = (3 - 6) / -0.8
  EXPECT_NEAR(out[2], 3, 1e-12);
  EXPECT_NEAR(out[1], 5 + 3.75 * 0.6, 1e-12);
  EXPECT_NEAR(r2, 7.25 * 7.25 + 9, 1e-12);
}

TEST(MapFunCylTrace, TotalReflectionEnteringTheNearWallFails) {
  // A medium denser than the wall (rho > 1): a grazing ray cannot enter.
  CylCamera cam(1.49);
  const double P[3] = {0, cam.ro - 0.1, 0};
  double out[3];
  EXPECT_EQ(CylDefRays(P, cam.c.data(), out, cam.ro, cam.ri), 32);
  for (int k = 0; k < 3; k++) EXPECT_EQ(out[k], P[k]);
}

TEST(MapFunCylFrame, RoundTripAndProjectionCentreOnTheDepthAxis) {
  CylCamera cam;
  const double *c = cam.c.data();
  // Q is a rotation with the pipe axis as its first row.
  const double rows[3][3] = {{c[38], c[41], c[44]}, {c[39], c[42], c[45]}, {c[40], c[43], c[46]}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double s = 0;
      for (int k = 0; k < 3; k++) s += rows[i][k] * rows[j][k];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-14);
    }
  EXPECT_NEAR(rows[0][0], cam.axis.x, 1e-15);
  EXPECT_NEAR(rows[0][2], cam.axis.z, 1e-15);
  // The camera centre sits at (0, 0, h), h its distance from the axis.
  double w[3] = {cam.Cw.x, cam.Cw.y, cam.Cw.z}, cy[3];
  ConvertToCylCoord(w, cy, c, 1);
  const V3 ca = cam.Cw - cam.axisPoint;
  EXPECT_NEAR(cy[0], 0, 1e-10);
  EXPECT_NEAR(cy[1], 0, 1e-10);
  EXPECT_NEAR(cy[2], c[49], 1e-10);
  EXPECT_NEAR(c[49], norm(ca - dot(ca, cam.axis) * cam.axis), 1e-10);
  EXPECT_EQ(c[47], 0);
  EXPECT_EQ(c[48], 0);
  // Round trip world -> cylinder -> world.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-200, 200);
  for (int i = 0; i < 100; i++) {
    double p[3] = {u(rng), u(rng), u(rng)}, q[3], back[3];
    ConvertToCylCoord(p, q, c, 1);
    ConvertToCylCoord(back, q, c, 0);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(back[k], p[k], 1e-11);
    // Radius in the frame = distance from the pipe axis.
    const V3 pa = V3{p[0], p[1], p[2]} - cam.axisPoint;
    EXPECT_NEAR(std::hypot(q[1], q[2]), norm(pa - dot(pa, cam.axis) * cam.axis), 1e-10);
  }
}

// Known limitation kept for stored calibrations: with q3 >= 0 (sigma = -1) the
// frame's centre constants stay (0, 0, h) while the true centre lies off the
// c3 axis, so rays are traced from the wrong origin.
TEST(MapFunCylFrame, SigmaMinusOneKeepsCentreConstantsAtZero) {
  std::vector<double> c(89, 0.0);
  c[1] = 1;
  c[5] = 30;
  c[6] = -50;
  c[7] = 900;  // R = I: centre at -T, q3 = 900 >= 0
  c[8] = 50;
  c[21] = 60;
  c[22] = 8;
  c[23] = 1 / 1.49;
  c[26] = 1;
  c[27] = 0.01;
  InitTsaiHeiCylMatRot(c.data());
  double w[3] = {-30, 50, -900}, cy[3];
  ConvertToCylCoord(w, cy, c.data(), 1);
  EXPECT_EQ(c[47], 0);
  EXPECT_EQ(c[48], 0);
  EXPECT_NEAR(cy[2], c[49], 1e-9);
  EXPECT_GT(std::fabs(cy[1]), 1.0);  // the true centre is off the c3 axis
}

TEST(MapFunCylTrace, UnitRatioTracesToItselfAndMissesReturnThePoint) {
  CylCamera cam(1.0);
  const double ro = cam.ro, ri = cam.ri;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 200; i++) {
    const double rad = 0.95 * ri * std::fabs(u(rng)), ang = M_PI * u(rng);
    const double P[3] = {40 * u(rng), rad * std::cos(ang), rad * std::sin(ang)};
    double out[3];
    EXPECT_EQ(CylDefRays(P, cam.c.data(), out, ro, ri), 3);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], P[k], 1e-9);
  }
  // Beside the pipe: the segment from the centre never reaches the wall.
  const double side[3] = {5, 3 * ro, 0};
  double out[3];
  EXPECT_EQ(CylDefRays(side, cam.c.data(), out, ro, ri), 16);
  for (int k = 0; k < 3; k++) EXPECT_EQ(out[k], side[k]);
}

TEST(MapFunCylTrace, PointInTheSymmetryPlaneIsNotDisplacedSideways) {
  CylCamera cam;
  const double P[3] = {7, 0, -20};
  double out[3];
  EXPECT_EQ(CylDefRays(P, cam.c.data(), out, cam.ro, cam.ri), 3);
  EXPECT_NEAR(out[1], 0, 1e-12);
  EXPECT_NE(out[0], P[0]);  // but the axial coordinate is refracted
}

TEST(MapFunCylSearch, UnitRatioSkipsTheSearchAndIsThePinhole) {
  CylCamera cam(1.0 + 1e-6);
  std::vector<double> ph = cam.pinhole();
  // Distortion and affine terms, to cross-check the cylinder layout.
  const double extra[6] = {1e-3, -2e-3, 2e-5, -3e-9, 1e-5, -2e-5};
  for (int k = 0; k < 6; k++) cam.c[11 + k] = ph[11 + k] = extra[k];
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-50, 50);
  const long before = GetFlagInvMapping();
  for (int i = 0; i < 50; i++) {
    const double x = u(rng), y = u(rng), z = u(rng);
    double X, Y, Xp, Yp, Xn, Yn;
    EXPECT_EQ(TsaiHeiCylMatRot(x, y, z, &X, &Y, cam.c.data()), 0);
    TsaiHeiMatRot(x, y, z, &Xp, &Yp, ph.data());
    EXPECT_EQ(TsaiHeiCylMatRotNoDistCyl(x, y, z, &Xn, &Yn, cam.c.data()), 0);
    EXPECT_NEAR(X, Xp, 1e-9);
    EXPECT_NEAR(Y, Yp, 1e-9);
    EXPECT_EQ(X, Xn);
    EXPECT_EQ(Y, Yn);
  }
  EXPECT_EQ(GetFlagInvMapping(), before);
}

TEST(MapFunCylSearch, FarPointConvergesToItselfWithCode16) {
  CylCamera cam;
  std::vector<double> ph = cam.pinhole();
  const V3 P = cam.world(5, 3 * cam.ro, -10);
  double G[3], X, Y, Xp, Yp;
  EXPECT_EQ(ImplicitCylDist(G, cam.c.data(), P.x, P.y, P.z), 16);
  EXPECT_NEAR(G[0], P.x, 1e-9);
  EXPECT_NEAR(G[1], P.y, 1e-9);
  EXPECT_NEAR(G[2], P.z, 1e-9);
  EXPECT_EQ(TsaiHeiCylMatRot(P.x, P.y, P.z, &X, &Y, cam.c.data()), 16);
  TsaiHeiMatRot(P.x, P.y, P.z, &Xp, &Yp, ph.data());
  EXPECT_NEAR(X, Xp, 1e-6);
  EXPECT_NEAR(Y, Yp, 1e-6);
}

// The straight pinhole ray through the apparent point, traced here in the
// world frame through the outer and the inner surface, passes through P.
TEST(MapFunCylSearch, ApparentPointOfInsidePointsRefractsOntoThePoint) {
  CylCamera cam;
  std::vector<double> ph = cam.pinhole();
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 60; i++) {
    const double rad = 0.9 * cam.ri * std::sqrt(std::fabs(u(rng))), ang = M_PI * u(rng);
    const double Pc[3] = {40 * u(rng), rad * std::cos(ang), rad * std::sin(ang)};
    const V3 P = cam.world(Pc[0], Pc[1], Pc[2]);
    double G[3];
    const int r = ImplicitCylDist(G, cam.c.data(), P.x, P.y, P.z);
    ASSERT_EQ(r, 3) << i;
    // The tracer on the apparent point lands within sqrt(tolB) of P.
    double Gw[3] = {G[0], G[1], G[2]}, Gc[3], T[3];
    ConvertToCylCoord(Gw, Gc, cam.c.data(), 1);
    EXPECT_EQ(CylDefRays(Gc, cam.c.data(), T, cam.ro, cam.ri), 3);
    const double S = std::max({std::fabs(Pc[0]), std::fabs(Pc[1]), std::fabs(Pc[2]), 5.0});
    EXPECT_LT(std::hypot(T[0] - Pc[0], T[1] - Pc[1]), S * 1e-4);
    EXPECT_NEAR(Gc[2], Pc[2], 1e-9);  // the search keeps the depth
    // Independent trace in the world frame.
    V3 d = unit(V3{G[0], G[1], G[2]} - cam.Cw), hit, n, d1, d2;
    ASSERT_TRUE(hitCylinder(cam, cam.Cw, d, cam.ro, false, &hit, &n));
    ASSERT_TRUE(refractByAngles(d, n, cam.c[23], &d1));
    ASSERT_TRUE(hitCylinder(cam, hit, d1, cam.ri, false, &hit, &n));
    ASSERT_TRUE(refractByAngles(d1, n, 1 / cam.c[23], &d2));
    EXPECT_LT(distToLine(P, hit, d2), 1e-3);
    // The mapping images the apparent point with the plain pinhole.
    double X, Y, Xg, Yg;
    EXPECT_EQ(TsaiHeiCylMatRot(P.x, P.y, P.z, &X, &Y, cam.c.data()), 3);
    TsaiHeiMatRot(G[0], G[1], G[2], &Xg, &Yg, ph.data());
    EXPECT_NEAR(X, Xg, 1e-9);
    EXPECT_NEAR(Y, Yg, 1e-9);
  }
}

TEST(MapFunCylSearch, PointInTheWallReturnsTwoAndItself) {
  // A weakly refracting wall: a ray entering near the silhouette keeps an
  // impact parameter larger than the inner radius and crosses the wall only.
  CylCamera cam(0.95);
  const double Pc[3] = {3, cam.ro - 0.5, 0};
  double T[3];
  ASSERT_EQ(CylDefRays(Pc, cam.c.data(), T, cam.ro, cam.ri), 9);
  const V3 P = cam.world(Pc[0], Pc[1], Pc[2]);
  double G[3];
  EXPECT_EQ(ImplicitCylDist(G, cam.c.data(), P.x, P.y, P.z), 2);
  EXPECT_EQ(G[0], P.x);
  EXPECT_EQ(G[1], P.y);
  EXPECT_EQ(G[2], P.z);
}

TEST(MapFunCylSearch, OrientationSignIsAppliedOnce) {
  CylCamera pos, neg;
  neg.c[1] = -1;
  const V3 P = pos.world(10, 15, -25);
  double X1, Y1, X2, Y2;
  const int r1 = TsaiHeiCylMatRot(P.x, P.y, P.z, &X1, &Y1, pos.c.data());
  const int r2 = TsaiHeiCylMatRot(P.x, P.y, -P.z, &X2, &Y2, neg.c.data());
  EXPECT_EQ(r1, 3);
  EXPECT_EQ(r2, 3);
  EXPECT_EQ(X1, X2);
  EXPECT_EQ(Y1, Y2);
}

TEST(MapFunCylSearch, SinglePrecisionTracksDouble) {
  CylCamera cam;
  std::vector<float> cf(89);
  for (int k = 0; k < 28; k++) cf[k] = (float)cam.c[k];
  FInitTsaiHeiCylMatRot(cf.data());
  for (int k = 28; k < 50; k++) EXPECT_NEAR(cf[k], cam.c[k], 1e-4 * (1 + std::fabs(cam.c[k])));
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-1, 1);
  double worst = 0;
  for (int i = 0; i < 60; i++) {
    const double rad = 0.9 * cam.ri * std::sqrt(std::fabs(u(rng))), ang = M_PI * u(rng);
    const V3 P = cam.world(40 * u(rng), rad * std::cos(ang), rad * std::sin(ang));
    double X, Y;
    float Xf, Yf;
    ASSERT_EQ(TsaiHeiCylMatRot(P.x, P.y, P.z, &X, &Y, cam.c.data()), 3);
    ASSERT_EQ(FTsaiHeiCylMatRot((float)P.x, (float)P.y, (float)P.z, &Xf, &Yf, cf.data()), 3);
    worst = std::max({worst, std::fabs(X - Xf), std::fabs(Y - Yf)});
  }
  // The pinhole part alone agrees within 1e-4 px; the float line-surface
  // intersection from a centre 600 units away loses ~1e-4 units to
  // cancellation in the distance from the axis, which the search carries
  // into the apparent point: ~2e-3 px at ~8 px per unit.
  EXPECT_LT(worst, 5e-3);
  RecordProperty("worst_px", std::to_string(worst));
}

TEST(MapFunCylSearch, FailingSearchCountsAndMapsTheUnrefractedPoint) {
  // A wall of unknown radius makes every residual NaN.
  CylCamera cam;
  cam.c[21] = std::nan("");
  std::vector<double> ph = cam.pinhole();
  const long before = GetFlagInvMapping();
  double G[3], X, Y, Xp, Yp;
  const int r = ImplicitCylDist(G, cam.c.data(), 1, 2, -3);
  EXPECT_LT(r, 0);
  if (r == -1 || r == -2) {
    EXPECT_EQ(GetFlagInvMapping(), before + 1);
  }
  const int m = TsaiHeiCylMatRot(1, 2, -3, &X, &Y, cam.c.data());
  EXPECT_EQ(m, r);
  TsaiHeiMatRot(1, 2, -3, &Xp, &Yp, ph.data());
  EXPECT_NEAR(X, Xp, 1e-9);
  EXPECT_NEAR(Y, Yp, 1e-9);
}

TEST(MapFunCylSearch, VariantsAndRecogniser) {
  CylCamera cam;
  std::vector<double> raw(cam.c.begin(), cam.c.begin() + 28);
  raw.resize(89, 0.0);
  const V3 P = cam.world(10, 15, -25);
  double X1, Y1, X2, Y2;
  TsaiHeiCylMatRot(P.x, P.y, P.z, &X1, &Y1, cam.c.data());
  EXPECT_EQ(TsaiHeiCyl(P.x, P.y, P.z, &X2, &Y2, raw.data()), 0);
  EXPECT_EQ(X1, X2);
  EXPECT_EQ(Y1, Y2);
  std::vector<float> cf(cam.c.begin(), cam.c.end());
  FInitTsaiHeiCylMatRot(cf.data());
  float Xa, Ya, Xb, Yb;
  FTsaiHeiCylMatRot((float)P.x, (float)P.y, (float)P.z, &Xa, &Ya, cf.data());
  EXPECT_EQ(FTsaiHeiCylMatRotOnlyInternal((float)P.x, (float)P.y, (float)P.z, &Xb, &Yb, cf.data()),
            0);
  EXPECT_EQ(Xa, Xb);
  EXPECT_EQ(Ya, Yb);
  EXPECT_EQ(Is_FTsaiHeiCylMatRot(FTsaiHeiCylMatRot), 1);
  EXPECT_EQ(Is_FTsaiHeiCylMatRot(FTsaiHeiMatRot), 0);
  std::vector<double> old(89, 0.0);
  old[19] = 0.3;
  InitTsaiHeiCylMatRotOldToDel(old.data());
  EXPECT_EQ(old[37], std::cos(0.3));
  EXPECT_EQ(old[38], std::sin(0.3));
  EXPECT_EQ(old[28], 1);
}

}  // namespace
