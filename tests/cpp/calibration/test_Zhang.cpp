// Zhang's planar method against known synthetic views and against OpenCV's
// calibrateCamera extrinsics; degenerate view sets are refused cleanly.
#include "calibration/Zhang.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "camera/MapFun_pinhole.h"

namespace {

const double kPi = 3.141592653589793;

struct PoseDeg {
  double a[3];  // degrees
  double t[3];  // mm
};

// A 12-value pose row (rotation row by row, translation) of a pose.
std::vector<double> Row12(const PoseDeg &p) {
  std::vector<double> r(12);
  const double rad[3] = {p.a[0] * kPi / 180, p.a[1] * kPi / 180, p.a[2] * kPi / 180};
  MatRot(r.data(), rad);
  for (int i = 0; i < 3; ++i) r[9 + i] = p.t[i];
  return r;
}

// Undistorted, unskewed pinhole: focal 2500 px, principal point (640, 512).
struct Camera {
  double a[3] = {0.1, -0.05, 0.02};  // rad
  double T[3] = {5, -3, 500};
  double fpx = 2500, X0 = 640, Y0 = 512;
  void Project(const double w[3], double *X, double *Y) const {
    double R[9];
    MatRot(R, a);
    double c[3];
    for (int i = 0; i < 3; ++i) c[i] = R[3 * i] * w[0] + R[3 * i + 1] * w[1] + R[3 * i + 2] * w[2] + T[i];
    *X = c[0] / c[2] * fpx + X0;
    *Y = c[1] / c[2] * fpx + Y0;
  }
};

// Views of a 9 x 7 grid, 10 mm pitch, centred on the plane origin: plane
// points (x, y) and their images, plane by plane (prefix counts in idx).
struct Views {
  std::vector<double> x, y, X, Y;
  std::vector<int> idx{0};
};

Views MakeViews(const Camera &cam, const std::vector<PoseDeg> &poses) {
  Views v;
  for (const PoseDeg &p : poses) {
    const std::vector<double> R = Row12(p);
    for (int ci = 0; ci < 9; ++ci)
      for (int ri = 0; ri < 7; ++ri) {
        const double q[2] = {(ci - 4) * 10.0, (ri - 3) * 10.0};
        double w[3];
        for (int i = 0; i < 3; ++i) w[i] = R[3 * i] * q[0] + R[3 * i + 1] * q[1] + R[9 + i];
        double X, Y;
        cam.Project(w, &X, &Y);
        v.x.push_back(q[0]);
        v.y.push_back(q[1]);
        v.X.push_back(X);
        v.Y.push_back(Y);
      }
    v.idx.push_back(static_cast<int>(v.x.size()));
  }
  return v;
}

// Runs Zhang with the given pose of plane 0; rows 1.. start as NaN markers.
int RunZhang(const Views &v, const std::vector<double> &p0, std::vector<std::vector<double>> *rows) {
  const int n = static_cast<int>(v.idx.size()) - 1;
  rows->assign(n, std::vector<double>(12, NAN));
  (*rows)[0] = p0;
  std::vector<double *> ptr(n);
  for (int i = 0; i < n; ++i) ptr[i] = (*rows)[i].data();
  return Zhang(n, v.idx.data(), v.x.data(), v.y.data(), v.X.data(), v.Y.data(), ptr.data());
}

const std::vector<PoseDeg> kFive = {{{0, 0, 0}, {0, 0, 0}},
                                    {{12, 0, 5}, {10, -5, 20}},
                                    {{-10, 8, -3}, {-8, 6, -15}},
                                    {{4, -14, 20}, {5, 10, 30}},
                                    {{-7, -9, -12}, {-12, -4, 10}}};

void ExpectPose(const std::vector<double> &got, const std::vector<double> &want, double tolR,
                double tolTRel) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tolR) << "rotation entry " << k;
  const double nt = std::sqrt(want[9] * want[9] + want[10] * want[10] + want[11] * want[11]);
  for (int k = 9; k < 12; ++k) EXPECT_NEAR(got[k], want[k], tolTRel * nt) << "translation " << k;
}

}  // namespace

// Pose row of "first b, then a": world = A (B p) .
std::vector<double> Compose(const std::vector<double> &A, const std::vector<double> &B) {
  std::vector<double> C(12);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      C[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    C[9 + i] = A[3 * i] * B[9] + A[3 * i + 1] * B[10] + A[3 * i + 2] * B[11] + A[9 + i];
  }
  return C;
}

PoseDeg ToPose(const std::vector<double> &C) {
  double ang[3];
  InvMatRot(C.data(), ang);
  return {{ang[0] * 180 / kPi, ang[1] * 180 / kPi, ang[2] * 180 / kPi}, {C[9], C[10], C[11]}};
}

// Known poses, plane 0 placed anywhere in the world: rows 1.. come back as
// the true world poses (composition with plane 0's pose included).
TEST(Zhang, RecoversTruePosesOfTiltedViews) {
  const std::vector<double> P0 = Row12({{5, -3, 10}, {2, 1, -4}});
  for (int n : {3, 4, 5}) {
    SCOPED_TRACE(n);
    std::vector<PoseDeg> world;
    for (int j = 0; j < n; ++j) world.push_back(ToPose(Compose(P0, Row12(kFive[j]))));
    std::vector<std::vector<double>> rows;
    ASSERT_EQ(RunZhang(MakeViews(Camera(), world), P0, &rows), 0);
    for (int j = 1; j < n; ++j) {
      SCOPED_TRACE(j);
      ExpectPose(rows[j], Compose(P0, Row12(kFive[j])), 1e-6, 1e-6);
    }
  }
}

// OpenCV's calibrateCamera on the same five views (zero distortion, zero
// skew): relative extrinsics R0^T Rj, R0^T (tj - t0) of views 1..4, which is
// what Zhang returns for plane 0 at the identity. Produced by:
//   import numpy as np, cv2
//   def matrot(a):
//       c1,c2,c3=np.cos(a); s1,s2,s3=np.sin(a)
//       return np.array([[c2*c3,c2*s3,-s2],[s1*s2*c3-c1*s3,s1*s2*s3+c1*c3,s1*c2],
//                        [c1*s2*c3+s1*s3,c1*s2*s3-s1*c3,c1*c2]])
//   cam_a=np.array([0.1,-0.05,0.02]); cam_T=np.array([5.,-3.,500.]); fpx=2500.; X0=640.; Y0=512.
//   poses=[(0,0,0,0,0,0),(12,0,5,10,-5,20),(-10,8,-3,-8,6,-15),(4,-14,20,5,10,30),(-7,-9,-12,-12,-4,10)]
//   Rc=matrot(cam_a); obj=[]; img=[]
//   for p in poses:
//       R=matrot(np.radians(p[:3])); T=np.array(p[3:]); o=[]; m=[]
//       for ci in range(9):
//           for ri in range(7):
//               q=np.array([(ci-4)*10.,(ri-3)*10.,0.]); c=Rc@(R@q+T)+cam_T
//               m.append([c[0]/c[2]*fpx+X0, c[1]/c[2]*fpx+Y0]); o.append(q)
//       obj.append(np.array(o).reshape(-1,1,3)); img.append(np.array(m).reshape(-1,1,2))
//   fl=(cv2.CALIB_USE_INTRINSIC_GUESS|cv2.CALIB_ZERO_TANGENT_DIST|cv2.CALIB_FIX_K1|
//       cv2.CALIB_FIX_K2|cv2.CALIB_FIX_K3)
//   _,K,d,rv,tv=cv2.calibrateCamera(obj,img,(1280,1024),np.array([[2400.,0,600],[0,2400.,500],
//       [0,0,1]]),np.zeros(5),flags=fl,criteria=(cv2.TERM_CRITERIA_COUNT+cv2.TERM_CRITERIA_EPS,200,1e-15))
//   R0,_=cv2.Rodrigues(rv[0]); t0=tv[0].ravel()
//   for j in range(1,5):
//       Rj,_=cv2.Rodrigues(rv[j]); print(list((R0.T@Rj).ravel())+list(R0.T@(tv[j].ravel()-t0)))
// (OpenCV 5.1.0; reprojection RMS 5.6e-14 px.)
TEST(Zhang, AgreesWithOpenCvRelativeExtrinsics) {
  const double ref[4][12] = {
      {0.996194698, 0.087155743, 0.000000000, -0.085251181, 0.974425454, 0.207911691,
       0.018120698, -0.207120524, 0.978147601, 10.000000000, -5.000000000, 20.000000000},
      {0.988910941, -0.051826626, -0.139173101, 0.027406820, 0.984722919, -0.171958246,
       0.145958958, 0.166237098, 0.975223672, -8.000000000, 6.000000000, -15.000000000},
      {0.911779734, 0.331860683, 0.241921896, -0.357044893, 0.931631775, 0.067684408,
       -0.202920331, -0.148090249, 0.967932135, 5.000000000, 10.000000000, 30.000000000},
      {0.966104981, -0.205351953, 0.156434465, 0.225009908, 0.966892891, -0.120368930,
       -0.126537377, 0.151488327, 0.980326261, -12.000000000, -4.000000000, 10.000000000}};
  const Views v = MakeViews(Camera(), kFive);
  std::vector<std::vector<double>> rows;
  ASSERT_EQ(RunZhang(v, Row12({{0, 0, 0}, {0, 0, 0}}), &rows), 0);
  for (int j = 1; j < 5; ++j) {
    SCOPED_TRACE(j);
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(rows[j][k], ref[j - 1][k], 1e-4) << k;
  }
}

// Good and degenerate view sets: the degenerate ones end with -1, no pose row
// written (still the NaN markers) and nothing non-finite anywhere.
struct ViewSetCase {
  const char *name;
  std::vector<PoseDeg> poses;
  bool good;
};
void PrintTo(const ViewSetCase &c, std::ostream *os) { *os << c.name; }

class ZhangViewSets : public ::testing::TestWithParam<ViewSetCase> {};

TEST_P(ZhangViewSets, AcceptsGoodAndRefusesDegenerate) {
  const ViewSetCase &tc = GetParam();
  const Views v = MakeViews(Camera(), tc.poses);
  std::vector<std::vector<double>> rows;
  const int r = RunZhang(v, Row12({{0, 0, 0}, {0, 0, 0}}), &rows);
  if (tc.good) {
    ASSERT_EQ(r, 0);
    for (size_t j = 1; j < rows.size(); ++j) {
      const std::vector<double> want = Row12(tc.poses[j]);
      ExpectPose(rows[j], want, 1e-5, 1e-5);
    }
  } else {
    EXPECT_EQ(r, -1);
    for (size_t j = 1; j < rows.size(); ++j)
      for (double val : rows[j]) EXPECT_TRUE(std::isnan(val)) << "row " << j << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZhangViewSets,
    ::testing::Values(
        ViewSetCase{"FiveTilted", kFive, true},
        ViewSetCase{"ThreeSmallTilts", {{{0, 0, 0}, {0, 0, 0}}, {{3, 0, 0}, {0, 0, 5}}, {{0, -3, 1}, {4, 0, -5}}}, true},
        ViewSetCase{"TwoPlanes", {{{0, 0, 0}, {0, 0, 0}}, {{12, 0, 5}, {10, -5, 20}}}, false},
        ViewSetCase{"ParallelTraverse",
                    {{{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 10}}, {{0, 0, 0}, {0, 0, -10}}, {{0, 0, 0}, {3, 2, 20}}},
                    false},
        ViewSetCase{"ParallelTiltedTraverse",
                    {{{8, -5, 3}, {0, 0, 0}}, {{8, -5, 3}, {0, 0, 15}}, {{8, -5, 3}, {5, -3, -15}}},
                    false},
        ViewSetCase{"InPlaneRotationsOnly",
                    {{{0, 0, 0}, {0, 0, 0}}, {{0, 0, 30}, {0, 0, 5}}, {{0, 0, -40}, {2, 0, -5}}},
                    false}),
    [](const ::testing::TestParamInfo<ViewSetCase> &i) { return std::string(i.param.name); });

// Degenerate homographies: a plane whose dots all lie on one line, a plane
// with too few dots, and a view set from which every dot has been mapped to
// the same image point.
TEST(Zhang, DegenerateHomographiesEndCleanly) {
  Views v = MakeViews(Camera(), std::vector<PoseDeg>(kFive.begin(), kFive.begin() + 4));
  std::vector<std::vector<double>> rows;
  {
    Views line = v;  // plane 2 collapsed onto its first grid column
    for (int k = line.idx[2]; k < line.idx[3]; ++k) line.x[k] = -40;
    EXPECT_EQ(RunZhang(line, Row12({{0, 0, 0}, {0, 0, 0}}), &rows), -1);
    for (size_t j = 1; j < rows.size(); ++j) EXPECT_TRUE(std::isnan(rows[j][0]));
  }
  {
    Views few = v;  // plane 1 reduced to three dots
    few.idx[1] = few.idx[0] + 3;
    EXPECT_EQ(RunZhang(few, Row12({{0, 0, 0}, {0, 0, 0}}), &rows), -1);
  }
  {
    Views same = v;  // every image point the same
    for (size_t k = 0; k < same.X.size(); ++k) same.X[k] = same.Y[k] = 100;
    EXPECT_EQ(RunZhang(same, Row12({{0, 0, 0}, {0, 0, 0}}), &rows), -1);
    for (size_t j = 1; j < rows.size(); ++j) EXPECT_TRUE(std::isnan(rows[j][0]));
  }
}

// Homography of one plane is the projective map of the plane itself: it
// sends every plane point onto its image point.
TEST(Zhang, HomographyMapsThePlaneOntoItsImage) {
  const Views v = MakeViews(Camera(), {kFive[3]});
  double H[9], c12[6], cd[6];
  double *hr[1] = {H}, *vr[2] = {c12, cd};
  ASSERT_EQ(Zhang_MatB(v.x.data(), v.y.data(), v.X.data(), v.Y.data(), vr, hr, v.idx[1]), 0);
  EXPECT_EQ(H[8], 1.0);
  for (int k = 0; k < v.idx[1]; ++k) {
    const double w = H[6] * v.x[k] + H[7] * v.y[k] + H[8];
    EXPECT_NEAR((H[0] * v.x[k] + H[1] * v.y[k] + H[2]) / w, v.X[k], 1e-4);
    EXPECT_NEAR((H[3] * v.x[k] + H[4] * v.y[k] + H[5]) / w, v.Y[k], 1e-4);
  }
  // The two constraint rows are h1^T B h2 and h1^T B h1 - h2^T B h2 for the
  // symmetric B = (B11, B12, B22, B13, B23, B33): check them on a random B.
  const double b[6] = {0.3, -0.1, 0.7, 0.2, 0.05, 1.1};
  const double Bm[3][3] = {{b[0], b[1], b[3]}, {b[1], b[2], b[4]}, {b[3], b[4], b[5]}};
  const double h1[3] = {H[0], H[3], H[6]}, h2[3] = {H[1], H[4], H[7]};
  auto q = [&](const double *u, const double *w) {
    double s = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s += u[i] * Bm[i][j] * w[j];
    return s;
  };
  double d12 = 0, dd = 0;
  for (int i = 0; i < 6; ++i) {
    d12 += c12[i] * b[i];
    dd += cd[i] * b[i];
  }
  EXPECT_NEAR(d12, q(h1, h2), 1e-9 * std::fabs(q(h1, h1)));
  EXPECT_NEAR(dd, q(h1, h1) - q(h2, h2), 1e-9 * std::fabs(q(h1, h1)));
}

// Residual summary of a mapping function: exact points give zero, a shifted
// point gives its shift, and no point gives zeros (not 0/0).
TEST(Zhang, ErrCalibSummaries) {
  std::vector<double> k(28, 0.0);
  k[1] = 1;
  k[7] = 500;
  k[8] = 25;
  k[9] = 640;
  k[10] = 512;
  k[17] = 1;
  k[18] = 0.01;
  InitTsaiHeiMatRot(k.data());
  const double x[3] = {0, 10, -20}, y[3] = {0, 5, 7}, z[3] = {0, 1, -2};
  double X[3], Y[3];
  for (int i = 0; i < 3; ++i) TsaiHeiMatRot(x[i], y[i], z[i], &X[i], &Y[i], k.data());
  double rms = -1, mx = -1;
  ASSERT_EQ(ErrCalib(x, y, z, X, Y, k.data(), 3, &rms, &mx, TsaiHeiMatRot), 0);
  EXPECT_NEAR(rms, 0, 1e-12);
  EXPECT_NEAR(mx, 0, 1e-12);
  X[1] += 3;
  Y[1] -= 4;
  ErrCalib(x, y, z, X, Y, k.data(), 3, &rms, &mx, TsaiHeiMatRot);
  EXPECT_NEAR(mx, 5, 1e-9);
  EXPECT_NEAR(rms, 5 / std::sqrt(3.0), 1e-9);
  ErrCalib(x, y, z, X, Y, k.data(), 0, &rms, &mx, TsaiHeiMatRot);
  EXPECT_EQ(rms, 0);
  EXPECT_EQ(mx, 0);
}
