// Multi-camera triangulation, line-of-sight midpoints and Brent's minimiser.
#include "camera/Triangulate.h"

#include <cmath>
#include <limits>

namespace {

// This is the step of the backward differences. The factor 10 in the gradient rows equals 1 / kH,
// so the two must change together.
const float kH = 0.1f;

// One camera's two gradient rows at p; map(x, y, z, X, Y) evaluates it.
template <class Map>
void cameraGradient(Map map, const double p[3], double h, float *rowX, float *rowY) {
  float X0, Y0;
  map(p[0], p[1], p[2], &X0, &Y0);
  for (int k = 0; k < 3; k++) {
    double q[3] = {p[0], p[1], p[2]};
    q[k] -= h;
    float Xm, Ym;
    map(q[0], q[1], q[2], &Xm, &Ym);
    rowX[k] = (X0 - Xm) * 10.0f;
    rowY[k] = (Y0 - Ym) * 10.0f;
  }
}

// Camera i fills rows 2i and 2i + 1, so grad needs 2n rows of three. The map runs in double, and
// its results are narrowed to float before differencing.
void gradDouble(int n, float **grad, double **c, fptrMapp fn, double x, double y, double z) {
  const double p[3] = {x, y, z};
  for (int i = 0; i < n; i++) {
    auto map = [&](double a, double b, double cc, float *X, float *Y) {
      double Xd, Yd;
      fn(a, b, cc, &Xd, &Yd, c[i]);
      *X = (float)Xd;
      *Y = (float)Yd;
    };
    cameraGradient(map, p, (double)kH, grad[2 * i], grad[2 * i + 1]);
  }
}

// The same differences, with the position stepped and the map evaluated in float.
void gradFloat(int n, float **grad, float **c, fptrMapp_Tom_Real fn, float x, float y, float z) {
  for (int i = 0; i < n; i++) {
    float X0, Y0;
    fn(x, y, z, &X0, &Y0, c[i]);
    for (int k = 0; k < 3; k++) {
      float q[3] = {x, y, z};
      q[k] -= kH;
      float Xm, Ym;
      fn(q[0], q[1], q[2], &Xm, &Ym, c[i]);
      grad[2 * i][k] = (X0 - Xm) * 10.0f;
      grad[2 * i + 1][k] = (Y0 - Ym) * 10.0f;
    }
  }
}

// One Gauss-Newton step with the adjugate and 1/det; returns |d|^2.
template <class Map>
float gaussNewtonStep(int n, const float *measured, float **grad, float P[3], const float adj[9],
                      float inv, Map map) {
  // s is J^T r, where r is the measured minus the reprojected point. adj * s * inv then solves
  // (J^T J) d = J^T r; the gradients themselves are not recomputed.
  float s[3] = {0, 0, 0};
  for (int i = 0; i < n; i++) {
    float X, Y;
    map(i, P, &X, &Y);
    const float eX = measured[2 * i] - X, eY = measured[2 * i + 1] - Y;
    for (int k = 0; k < 3; k++) s[k] += eX * grad[2 * i][k] + eY * grad[2 * i + 1][k];
  }
  float dd = 0;
  for (int r = 0; r < 3; r++) {
    const float d = (adj[3 * r] * s[0] + adj[3 * r + 1] * s[1] + adj[3 * r + 2] * s[2]) * inv;
    P[r] += d;
    dd += d * d;
  }
  return dd;
}

template <class Map, class Compl>
int gaussNewton(int n, const float *measured, float **grad, float P[3], Map map, Compl compl_) {
  // The first pass uses the gradients already in grad. compl_ recomputes them at P only if that
  // normal matrix is singular.
  float adj[9];
  float inv = CalcaMatDaGrad(n, adj, grad);
  if (!std::isfinite(inv)) {
    inv = compl_(adj, P);
    if (!std::isfinite(inv)) return -1;
  }
  // count falls by one after each step larger than 1e-5 squared. It stops at -1 after eleven such
  // steps and is returned, so -1 signals either no convergence or a singular matrix.
  int count = 10;
  for (;;) {
    const float dd = gaussNewtonStep(n, measured, grad, P, adj, inv, map);
    if (dd <= 1e-5f) break;
    if (--count == -1) break;
  }
  // The gradients are refreshed at the final point for one more step, whose size is not checked.
  inv = compl_(adj, P);
  if (!std::isfinite(inv)) return -1;
  gaussNewtonStep(n, measured, grad, P, adj, inv, map);
  return count;
}

float dot3(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Parallel lines leave t (near) zero or not a normal float.
bool parallel(float t) {
  // uu vv - uv^2 equals |u x v|^2, which is zero for parallel directions. Zero, subnormal,
  // infinite and NaN values all count as parallel.
  return (-1e-21f < t && t < 1e-21f) || std::fpclassify(t) != FP_NORMAL;
}

// Midpoint of the common perpendicular; false for parallel lines.
bool midpoint(const float A1[3], const float B1[3], float mid[3], const float u[3],
              const float v[3], const float w[3]) {
  // With w = B1 - A1, s and q minimise |A1 + s u - B1 - q v|, and mid averages the two closest
  // points. Example: A1 at the origin, u (1,0,0), B1 (0,0,2) and v (0,1,0) give s = q = 0 and mid
  // (0,0,1).
  const float uu = dot3(u, u), vv = dot3(v, v), uv = dot3(u, v);
  const float wu = dot3(w, u), wv = dot3(w, v);
  const float t = uu * vv - uv * uv;
  if (parallel(t)) return false;
  const float s = (wu * vv - wv * uv) / t;
  const float q = (wu * uv - wv * uu) / t;
  for (int k = 0; k < 3; k++) mid[k] = (A1[k] + s * u[k] + B1[k] + q * v[k]) * 0.5f;
  return true;
}

}  // namespace

// The gradients are taken at the fixed point (-20, -40, 20); FCalcaGrad and the Compl functions
// take the point from the caller.
int CalcaGrad(int n, Tom_Real **grad, double **constants, fptrMapp fn) {
  gradDouble(n, grad, constants, fn, -20, -40, 20);
  return 0;
}

int FCalcaGrad(int n, Tom_Real **grad, Tom_Real **constants, fptrMapp_Tom_Real fn, Tom_Real x,
               Tom_Real y, Tom_Real z) {
  gradFloat(n, grad, constants, fn, x, y, z);
  return 0;
}

// Builds J^T J from all 2n rows and returns its adjugate and 1/det. A determinant within 1e-21 of
// zero counts into FlagInvMapping and returns NaN, with adj unwritten; callers test the result
// with isfinite.
Tom_Real CalcaMatDaGrad(int n, Tom_Real adj[9], Tom_Real **grad) {
  float m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (int r = 0; r < 2 * n; r++)
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) m[i][j] += grad[r][i] * grad[r][j];
  const float det = m[0][0] * m[1][1] * m[2][2] + m[0][1] * m[1][2] * m[2][0] +
                    m[0][2] * m[1][0] * m[2][1] - m[0][2] * m[1][1] * m[2][0] -
                    m[0][0] * m[1][2] * m[2][1] - m[0][1] * m[1][0] * m[2][2];
  if (-1e-21f < det && det < 1e-21f) {
    FlagInvMapping.fetch_add(1);
    return std::numeric_limits<float>::quiet_NaN();
  }
  adj[0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  adj[1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
  adj[2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  adj[3] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  adj[4] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
  adj[5] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
  adj[6] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  adj[7] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
  adj[8] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  return 1.0f / det;
}

// Overwrites grad, so later steps use gradients taken at (x, y, z).
Tom_Real CalcaGradCompl(int n, Tom_Real adj[9], Tom_Real **grad, double **constants, fptrMapp fn,
                        Tom_Real x, Tom_Real y, Tom_Real z) {
  gradDouble(n, grad, constants, fn, x, y, z);
  return CalcaMatDaGrad(n, adj, grad);
}

Tom_Real FCalcaGradCompl(int n, Tom_Real adj[9], Tom_Real **grad, Tom_Real **constants,
                         fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y, Tom_Real z) {
  gradFloat(n, grad, constants, fn, x, y, z);
  return CalcaMatDaGrad(n, adj, grad);
}

int Risolvix(int n, const Tom_Real *measured, Tom_Real **grad, Tom_Real P[3], double **constants,
             fptrMapp fn) {
  auto map = [&](int i, const float *p, float *X, float *Y) {
    double Xd, Yd;
    fn(p[0], p[1], p[2], &Xd, &Yd, constants[i]);
    *X = (float)Xd;
    *Y = (float)Yd;
  };
  auto compl_ = [&](float *adj, const float *p) {
    return CalcaGradCompl(n, adj, grad, constants, fn, p[0], p[1], p[2]);
  };
  return gaussNewton(n, measured, grad, P, map, compl_);
}

int FRisolvix(int n, const Tom_Real *measured, Tom_Real **grad, Tom_Real P[3],
              Tom_Real **constants, fptrMapp_Tom_Real fn) {
  auto map = [&](int i, const float *p, float *X, float *Y) {
    fn(p[0], p[1], p[2], X, Y, constants[i]);
  };
  auto compl_ = [&](float *adj, const float *p) {
    return FCalcaGradCompl(n, adj, grad, constants, fn, p[0], p[1], p[2]);
  };
  return gaussNewton(n, measured, grad, P, map, compl_);
}

// The return is the sum of squared errors times 4 / n. Errors (1,0) and (0,1) on two cameras give
// 2 * 4 / 2 = 4, and n of 0 gives 0/0, a NaN.
Tom_Real RisolviCalcErr(int n, const Tom_Real P[3], const Tom_Real *measured,
                        Tom_Real *reprojected, double **constants, fptrMapp fn) {
  float sum = 0;
  for (int i = 0; i < n; i++) {
    double X, Y;
    fn(P[0], P[1], P[2], &X, &Y, constants[i]);
    reprojected[2 * i] = (float)X;
    reprojected[2 * i + 1] = (float)Y;
    const float ex = measured[2 * i] - (float)X, ey = measured[2 * i + 1] - (float)Y;
    sum += ex * ex + ey * ey;
  }
  return sum * 4 / n;
}

Tom_Real FRisolviCalcErr(int n, const Tom_Real P[3], const Tom_Real *measured,
                         Tom_Real *reprojected, Tom_Real **constants, fptrMapp_Tom_Real fn) {
  float sum = 0;
  for (int i = 0; i < n; i++) {
    fn(P[0], P[1], P[2], &reprojected[2 * i], &reprojected[2 * i + 1], constants[i]);
    const float ex = measured[2 * i] - reprojected[2 * i];
    const float ey = measured[2 * i + 1] - reprojected[2 * i + 1];
    sum += ex * ex + ey * ey;
  }
  return sum * 4 / n;
}

// Returns the squared distance between the two infinite lines: (w . (u x v))^2 / |u x v|^2. The
// example lines of midpoint give 2^2 / 1 = 4. It also fills u, v and w for
// FRisolviInteresezionePos.
Tom_Real FRisolviInteresezioneRetteDist(const Tom_Real A1[3], const Tom_Real A2[3],
                                        const Tom_Real B1[3], const Tom_Real B2[3], Tom_Real u[3],
                                        Tom_Real v[3], Tom_Real w[3]) {
  for (int k = 0; k < 3; k++) {
    u[k] = A2[k] - A1[k];
    v[k] = B2[k] - B1[k];
    w[k] = B1[k] - A1[k];
  }
  const float cr[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                       u[0] * v[1] - u[1] * v[0]};
  const float wc = dot3(w, cr);
  return wc * wc / dot3(cr, cr);
}

// 1e21 marks parallel lines, and mid is then left unwritten.
Tom_Real FRisolviInteresezionePos(const Tom_Real A1[3], const Tom_Real B1[3], Tom_Real mid[3],
                                  const Tom_Real u[3], const Tom_Real v[3], const Tom_Real w[3]) {
  return midpoint(A1, B1, mid, u, v, w) ? 0.0f : 1e21f;
}

int FRisolviInteresezionePosSingleStep(const Tom_Real A1[3], const Tom_Real A2[3],
                                       const Tom_Real B1[3], const Tom_Real B2[3],
                                       Tom_Real mid[3]) {
  float u[3], v[3], w[3];
  for (int k = 0; k < 3; k++) {
    u[k] = A2[k] - A1[k];
    v[k] = B2[k] - B1[k];
    w[k] = B1[k] - A1[k];
  }
  return midpoint(A1, B1, mid, u, v, w) ? 0 : -1;
}

// Returns the squared distance, or 1e21 with mid unwritten when the midpoint test finds the lines
// parallel.
Tom_Real FRisolviInteresezionerette(const Tom_Real A1[3], const Tom_Real A2[3],
                                    const Tom_Real B1[3], const Tom_Real B2[3], Tom_Real mid[3]) {
  float u[3], v[3], w[3];
  const float dist2 = FRisolviInteresezioneRetteDist(A1, A2, B1, B2, u, v, w);
  if (!midpoint(A1, B1, mid, u, v, w)) return 1e21f;
  return dist2;
}

// [a, b] always brackets x, the best point so far; w and v are the second- and third-best points,
// and they feed the parabola. f(bx) must be in *fbx on entry. The best point and its value are
// written back on exit, even when maxIter runs out.
Tom_Real brentStructQV(Tom_Real *fbx, Tom_Real (*fn)(void *data, Tom_Real x), int maxIter,
                       void *data, Tom_Real *xmin, Tom_Real ax, Tom_Real bx, Tom_Real cx,
                       Tom_Real tol) {
  const float golden = 0.3819660f;  // (3 - sqrt(5)) / 2
  const float tiny = 2.220446e-16f;
  float a = ax < cx ? ax : cx, b = ax < cx ? cx : ax;
  float x = bx, w = bx, v = bx;
  float fx = *fbx, fw = fx, fv = fx;
  float step = 0;      // the step taken last
  float stepPrev = 0;  // the one before it: parabolic steps must shrink faster
  for (int iter = 0; iter < maxIter; iter++) {
    const float mid = 0.5f * (a + b);
    const float tol1 = tol * std::fabs(x) + tiny, tol2 = 2 * tol1;
    // Stops once |x - mid| + (b - a) / 2 <= tol2, that is, when the whole bracket lies within tol2
    // of x.
    if (std::fabs(x - mid) <= tol2 - 0.5f * (b - a)) break;
    bool parabolic = false;
    if (std::fabs(stepPrev) > tol1) {
      // Vertex of the parabola through (v, fv), (w, fw), (x, fx), as x + p / q.
      const float r = (x - w) * (fx - fv);
      float q = (x - v) * (fx - fw);
      float p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) p = -p;
      q = std::fabs(q);
      const float older = stepPrev;
      stepPrev = step;
      // The parabolic step is accepted only if it lands strictly inside (a, b) and is shorter than
      // half the step taken two iterations earlier. Otherwise a golden-section step into the
      // larger side follows.
      if (std::fabs(p) < std::fabs(0.5f * q * older) && p > q * (a - x) && p < q * (b - x)) {
        step = p / q;
        const float u = x + step;
        // A point within tol2 of either end is replaced by a step of tol1 toward the middle.
        if (u - a < tol2 || b - u < tol2) step = std::copysign(tol1, mid - x);
        parabolic = true;
      }
    }
    if (!parabolic) {
      stepPrev = (x >= mid) ? a - x : b - x;
      step = golden * stepPrev;
    }
    // Steps shorter than tol1 are lengthened to tol1, so each evaluation moves by at least that
    // much.
    const float u = std::fabs(step) >= tol1 ? x + step : x + std::copysign(tol1, step);
    const float fu = fn(data, u);
    // u becomes the new best point, and the bracket shrinks to the side of the old x that contains
    // u.
    if (fu <= fx) {
      if (u >= x)
        a = x;
      else
        b = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      // A worse u still narrows the bracket, and it replaces w or v when it beats them or when
      // they coincide with other points.
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  *xmin = x;
  *fbx = fx;
  return fx;
}
