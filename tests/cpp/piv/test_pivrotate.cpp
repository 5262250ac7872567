// Orientation of result fields: forward cases worked out by hand and the
// forward-then-inverse round trip over every code.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/PivRotate.h"

namespace {

// Returns a 2-D Tom_Real matrix indexed [row][column]; Campo asks for the vector count plus two,
// so that each matrix carries a one-element ring on every side.
Tom_Real **Mat(int rows, int cols) {
  return (Tom_Real **)AmallocCore(0, sizeof(Tom_Real), nullptr, 2, rows, cols);
}

// A field whose every element, ring included, is distinct: matrix k holds
// 1000 k + 10 i + j (i the row, j the column).
struct Campo {
  OutputVar o;
  // nx is the column count and ny the row count. InitOutVar runs first so that FreeOutVar in the
  // destructor can release the field, including any matrix the constructor skipped. Matrix k gets
  // 1000 (k + 1) + 10 i + j, so v at row 2, column 3 holds 2023; values stay distinct while every
  // column index, ring included, is below 10.
  Campo(int nx, int ny, bool conFCl = true) {
    InitOutVar(&o);
    o.NColVet = nx;
    o.NRigVet = ny;
    Tom_Real ***m[7] = {&o.u, &o.v, &o.sn, &o.FCl, &o.Info, &o.x, &o.y};
    for (int k = 0; k < 7; k++) {
      // Slot 3 in the list is FCl; with conFCl false it is left as InitOutVar set it.
      if (k == 3 && !conFCl) continue;
      *m[k] = Mat(ny + 2, nx + 2);
      for (int i = 0; i < ny + 2; i++)
        for (int j = 0; j < nx + 2; j++) (*m[k])[i][j] = 1000.f * (k + 1) + 10.f * i + j;
    }
  }
  ~Campo() { FreeOutVar(&o); }
  // Snapshot of the seven matrices as row-major vectors.
  std::vector<std::vector<float>> Copia() const {
    std::vector<std::vector<float>> r;
    Tom_Real **m[7] = {o.u, o.v, o.sn, o.FCl, o.Info, o.x, o.y};
    // An absent matrix still pushes an empty vector, so slot k of the snapshot always matches
    // matrix k of the fixed seven-name order.
    for (auto mm : m) {
      std::vector<float> v;
      if (mm)
        for (int i = 0; i < o.NRigVet + 2; i++)
          for (int j = 0; j < o.NColVet + 2; j++) v.push_back(mm[i][j]);
      r.push_back(v);
    }
    return r;
  }
};

// The PivOpt is zero-initialised, so every flag not named here, including the row and column
// offsets, starts off; verso 1 is the forward direction and -1 the inverse.
PivOpt Opt(int rot, int mir, int sgn, int verso = 1) {
  PivOpt p{};
  p.FlagRotVel = rot;
  p.FlagSpecchio = mir;
  p.FlagSegno = sgn;
  p.VersoTrasf = verso;
  return p;
}

}  // namespace

// With 3 rows and 4 columns the ring makes 5 x 6 elements, so the half turn maps row i to 4 - i
// and column j to 5 - j; for example, u[1][1] becomes -ref u[3][4].
TEST(PivRotateForward, HalfTurnWithoutMirrorTurnsValuesNotCoordinates) {
  Campo c(4, 3);
  Campo ref(4, 3);
  PivOpt p = Opt(2, 0, 0);
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  EXPECT_EQ(c.o.NColVet, 4);
  EXPECT_EQ(c.o.NRigVet, 3);
  for (int i = 0; i <= 4; i++)
    for (int j = 0; j <= 5; j++) {
      EXPECT_EQ(c.o.u[i][j], -ref.o.u[4 - i][5 - j]);
      EXPECT_EQ(c.o.v[i][j], -ref.o.v[4 - i][5 - j]);
      EXPECT_EQ(c.o.Info[i][j], ref.o.Info[4 - i][5 - j]);
      EXPECT_EQ(c.o.x[i][j], ref.o.x[i][j]);
      EXPECT_EQ(c.o.y[i][j], ref.o.y[i][j]);
    }
  EXPECT_EQ(c.o.u[1][1], -ref.o.u[3][4]);
}

// The half turn combined with mirror code 3 puts every element back in place, leaving only the
// negation of u and v.
TEST(PivRotateForward, HalfTurnWithBothMirrorsOnlyNegates) {
  Campo c(4, 3), ref(4, 3);
  PivOpt p = Opt(2, 3, 0);
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  for (int i = 0; i <= 4; i++)
    for (int j = 0; j <= 5; j++) {
      EXPECT_EQ(c.o.u[i][j], -ref.o.u[i][j]);
      EXPECT_EQ(c.o.v[i][j], -ref.o.v[i][j]);
      EXPECT_EQ(c.o.sn[i][j], ref.o.sn[i][j]);
    }
}

TEST(PivRotateForward, QuarterTurnExchangesAxes) {
  // 3 columns x 2 rows -> 2 columns x 3 rows, new u[i][j] = old v[j][nx+1-i].
  Campo c(3, 2), ref(3, 2);
  PivOpt p = Opt(1, 0, 0);
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  EXPECT_EQ(c.o.NColVet, 2);
  EXPECT_EQ(c.o.NRigVet, 3);
  for (int i = 0; i <= 4; i++)
    for (int j = 0; j <= 3; j++) {
      // Worked case: for i = 0 and j = 0 the new u is ref v[0][4], the old ring element at the far
      // column.
      EXPECT_EQ(c.o.u[i][j], ref.o.v[j][4 - i]) << i << "," << j;
      EXPECT_EQ(c.o.v[i][j], -ref.o.u[j][4 - i]);
      EXPECT_EQ(c.o.FCl[i][j], ref.o.FCl[j][4 - i]);
      EXPECT_EQ(c.o.x[i][j], ref.o.y[j][i]);
      EXPECT_EQ(c.o.y[i][j], ref.o.x[j][i]);
    }
}

TEST(PivRotateForward, SignOfVOnly) {
  Campo c(3, 2), ref(3, 2);
  PivOpt p = Opt(0, 0, 2);
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  EXPECT_EQ(c.Copia()[0], ref.Copia()[0]);
  for (int i = 0; i <= 3; i++)
    for (int j = 0; j <= 4; j++) EXPECT_EQ(c.o.v[i][j], -ref.o.v[i][j]);
  for (int k = 2; k < 7; k++) EXPECT_EQ(c.Copia()[k], ref.Copia()[k]);
}

TEST(PivRotateForward, OffsetsOnlyTouchCoordinatesRingIncluded) {
  Campo c(3, 2), ref(3, 2);
  Tom_Real **uPrima = c.o.u;
  PivOpt p = Opt(0, 0, 0, -1);
  p.FlagAddRiga = 1;
  p.RigaPart = 100;
  p.ColPart = 7;  // FlagAddCol 0: not applied
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  // The offset-only path edits coordinates in place, so the u pointer must not change.
  EXPECT_EQ(c.o.u, uPrima);  // nothing reallocated
  for (int i = 0; i <= 3; i++)
    for (int j = 0; j <= 4; j++) {
      EXPECT_EQ(c.o.y[i][j], ref.o.y[i][j] - 100.f);
      EXPECT_EQ(c.o.x[i][j], ref.o.x[i][j]);
    }
}

// A null field or null options gives -1; a field without FCl still rotates and leaves FCl null.
TEST(PivRotateForward, NullArgumentsAndMissingMatrices) {
  PivOpt p = Opt(1, 0, 0);
  EXPECT_EQ(RotateMirrorSignVel(nullptr, &p), -1);
  Campo c(3, 2, /*conFCl=*/false);
  EXPECT_EQ(RotateMirrorSignVel(&c.o, nullptr), -1);
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  EXPECT_EQ(c.o.FCl, nullptr);
  EXPECT_NE(c.o.u, nullptr);
}

// Forward then inverse with the same codes must give back the field exactly,
// offsets on both axes included (different on the two axes, so that an
// offset taken back on the wrong axis shows).
class PivRotateRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(PivRotateRoundTrip, InverseUndoesForward) {
  const auto [rot, mir, sgn] = GetParam();
  Campo c(5, 3), ref(5, 3);
  PivOpt p = Opt(rot, mir, sgn);
  p.FlagAddRiga = 1;
  p.RigaPart = 100;
  p.FlagAddCol = 1;
  p.ColPart = 37;
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  // Odd rotation codes exchange the axes, so 5 columns by 3 rows becomes 3 by 5.
  if (rot & 1) {
    EXPECT_EQ(c.o.NColVet, 3);
    EXPECT_EQ(c.o.NRigVet, 5);
  }
  // The same codes with VersoTrasf -1 must restore dimensions, values and both offsets bit for
  // bit.
  p.VersoTrasf = -1;
  ASSERT_EQ(RotateMirrorSignVel(&c.o, &p), 0);
  ASSERT_EQ(c.o.NColVet, 5);
  ASSERT_EQ(c.o.NRigVet, 3);
  const auto a = c.Copia(), b = ref.Copia();
  const char *nomi[7] = {"u", "v", "sn", "FCl", "Info", "x", "y"};
  for (int k = 0; k < 7; k++) EXPECT_EQ(a[k], b[k]) << nomi[k];
}

// Each of rot, mir and sgn runs over 0 to 3, 64 combinations.
INSTANTIATE_TEST_SUITE_P(AllCodes, PivRotateRoundTrip,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 4),
                                            ::testing::Range(0, 4)));
