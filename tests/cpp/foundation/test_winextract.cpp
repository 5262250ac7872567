// Oriented window copies against an independent geometric oracle: the region
// is cut out first, then turned or mirrored as whole-matrix operations (the
// NumPy rot90 / flipud / fliplr / transpose semantics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/WinExtract.h"

namespace {

// Row-major matrix of separately allocated rows, indexed [row][column]; the helpers below take
// every row to have the length of the first.
template <typename T>
using Mat = std::vector<std::vector<T>>;

// Copies the rows x cols block whose top-left cell is img[r0][c0]; there is no bounds check, so
// the block must lie inside img.
template <typename T>
Mat<T> region(const Mat<T> &img, int r0, int c0, int rows, int cols) {
  Mat<T> out(rows, std::vector<T>(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out[i][j] = img[r0 + i][c0 + j];
  return out;
}
template <typename T>
Mat<T> transpose(const Mat<T> &m) {
  // The output shape is swapped, so a 3 x 5 input gives 5 x 3; m[0] is read, so m needs at least
  // one row.
  Mat<T> out(m[0].size(), std::vector<T>(m.size()));
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = 0; j < m[0].size(); ++j) out[j][i] = m[i][j];
  return out;
}
template <typename T>
Mat<T> flipud(Mat<T> m) {
  // Takes its argument by value, so the caller's matrix is left as it was; reversing the outer
  // vector only swaps whole rows.
  std::reverse(m.begin(), m.end());
  return m;
}
template <typename T>
Mat<T> fliplr(Mat<T> m) {
  for (auto &row : m) std::reverse(row.begin(), row.end());
  return m;
}
// np.rot90(m, -1): clockwise; np.rot90(m, 1): counter-clockwise.
template <typename T>
Mat<T> rotCW(const Mat<T> &m) { return fliplr(transpose(m)); }
// Worked on [[a, b], [c, d]]: transposing gives [[a, c], [b, d]]; rotCW then reverses each row to
// [[c, a], [d, b]], while rotCCW reverses the row order to [[b, d], [a, c]].
template <typename T>
Mat<T> rotCCW(const Mat<T> &m) { return flipud(transpose(m)); }

// The display operation of each code applied to the region it reads.
template <typename T>
Mat<T> oracle(int code, const Mat<T> &reg) {
  // Odd codes pass through a transpose or a quarter turn and so swap the region's shape; default
  // covers code 7 and any other value, which the parameter range below never supplies.
  switch (code) {
    case 0: return reg;
    case 1: return rotCW(reg);
    case 2: return flipud(fliplr(reg));
    case 3: return rotCCW(reg);
    case 4: return flipud(reg);
    // The transpose of the half turn, a mirror about the anti-diagonal.
    case 5: return transpose(flipud(fliplr(reg)));
    case 6: return fliplr(reg);
    default: return transpose(reg);
  }
}

// Rows allocated one by one: the operations must not assume contiguous rows.
template <typename T>
struct RowPtrs {
  // Owns the row storage; ptrs holds each row's data() address, taken once in the constructor.
  Mat<T> data;
  std::vector<T *> ptrs;
  explicit RowPtrs(Mat<T> m) : data(std::move(m)) {
    for (auto &row : data) ptrs.push_back(row.data());
  }
  // Fills every cell with one value, so any cell the function leaves unwritten shows up in the
  // comparison.
  RowPtrs(int rows, int cols, T fill) : RowPtrs(Mat<T>(rows, std::vector<T>(cols, fill))) {}
  // Row-pointer table in the T ** form the extraction functions take.
  T **p() { return ptrs.data(); }
};

// Gives each pixel a distinct value from which its row and column can be read back: 37 * j + 300
// stays under 1000 for up to 19 columns, so (2, 3) gives 2411.
Mat<uint16_t> pattern16(int rows, int cols) {
  Mat<uint16_t> m(rows, std::vector<uint16_t>(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = static_cast<uint16_t>(1000 * i + 37 * j + 300);
  return m;
}
// Eight-bit variant; two equal values would need columns 16 apart or a sum past 255, and the image
// sizes used here reach neither.
Mat<unsigned char> pattern8(int rows, int cols) {
  Mat<unsigned char> m(rows, std::vector<unsigned char>(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = static_cast<unsigned char>((16 * i + j * 3) & 0xff);
  return m;
}

// Per-pixel a minus b, clipped at zero. It is taken before orientation, so the expected output
// checks that subtraction pairs each pixel with the background pixel at the same image position;
// 10 minus 11 gives 0, not a wrapped value.
template <typename T>
Mat<T> clippedDiff(const Mat<T> &a, const Mat<T> &b) {
  Mat<T> out = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) out[i][j] = a[i][j] > b[i][j] ? a[i][j] - b[i][j] : 0;
  return out;
}

class WinExtractOrient : public ::testing::TestWithParam<int> {};

// A 3 x 5 window at (4, 6) on a 12 x 14 image: the odd codes read a 5 x 3
// region that reaches row 8 and column 8, the even ones a 3 x 5 region that
// ends at the image's last column.
TEST_P(WinExtractOrient, MatchesGeometricOracleForBothDepthsWithAndWithoutBackground) {
  const int code = GetParam();
  const int nRows = 3, nCols = 5, r0 = 4, c0 = 6;
  // Odd codes turn by a quarter or mirror about a diagonal, so the 3 x 5 output is read from a 5 x
  // 3 region.
  const bool odd = code & 1;
  const int regRows = odd ? nCols : nRows, regCols = odd ? nRows : nCols;
  // The image ends exactly where the region does, so any read one row or column too far leaves it:
  // odd codes use a 9 x 9 image, even codes a 7 x 11 one.
  const int imgRows = r0 + regRows, imgCols = c0 + regCols;  // region touches the edges

  Mat<uint16_t> img16 = pattern16(imgRows, imgCols);
  Mat<uint16_t> bg16(imgRows, std::vector<uint16_t>(imgCols));
  Mat<unsigned char> img8 = pattern8(imgRows, imgCols);
  Mat<unsigned char> bg8(imgRows, std::vector<unsigned char>(imgCols));
  for (int i = 0; i < imgRows; ++i)
    for (int j = 0; j < imgCols; ++j) {
      // For the even codes, (4, 6) holds 4522 against a background of 5494 and clips to 0, while
      // (4, 10) holds 4670 against 138 and gives 4532.
      bg16[i][j] = static_cast<uint16_t>((i * 7 + j * 911) % 9000);  // some above, some below
      bg8[i][j] = static_cast<unsigned char>((i * 13 + j * 29) % 200);
    }
  // The constructor takes the matrix by value, so these hold copies with the same contents the
  // oracle reads.
  RowPtrs<uint16_t> i16(img16), b16(bg16);
  RowPtrs<unsigned char> i8(img8), b8(bg8);

  const Mat<uint16_t> want16 = oracle(code, region(img16, r0, c0, regRows, regCols));
  const Mat<uint16_t> want16bg =
      oracle(code, clippedDiff(region(img16, r0, c0, regRows, regCols),
                               region(bg16, r0, c0, regRows, regCols)));
  const Mat<unsigned char> want8 = oracle(code, region(img8, r0, c0, regRows, regCols));
  const Mat<unsigned char> want8bg =
      oracle(code, clippedDiff(region(img8, r0, c0, regRows, regCols),
                               region(bg8, r0, c0, regRows, regCols)));
  // Every code must give an nRows x nCols result, which checks the oracle's own shape handling
  // before the functions are compared.
  ASSERT_EQ(want16.size(), size_t(nRows));
  ASSERT_EQ(want16[0].size(), size_t(nCols));

  // submats1 with a null background must equal the plain copy from submats, and with a background
  // it must equal the clipped difference.
  RowPtrs<uint16_t> o1(nRows, nCols, 0), o2(nRows, nCols, 0), o3(nRows, nCols, 0);
  EXPECT_EQ(submats(i16.p(), o1.p(), nRows, nCols, r0, c0, code), 0);
  EXPECT_EQ(submats1(i16.p(), nullptr, o2.p(), nRows, nCols, r0, c0, code), 0);
  EXPECT_EQ(submats1(i16.p(), b16.p(), o3.p(), nRows, nCols, r0, c0, code), 0);
  EXPECT_EQ(o1.data, want16);
  EXPECT_EQ(o2.data, want16);
  EXPECT_EQ(o3.data, want16bg);

  RowPtrs<unsigned char> p1(nRows, nCols, 0), p2(nRows, nCols, 0);
  // The 8-bit path is only reached through submat1, tested with and without a background.
  EXPECT_EQ(submat1(i8.p(), nullptr, p1.p(), nRows, nCols, r0, c0, code), 0);
  EXPECT_EQ(submat1(i8.p(), b8.p(), p2.p(), nRows, nCols, r0, c0, code), 0);
  EXPECT_EQ(p1.data, want8);
  EXPECT_EQ(p2.data, want8bg);
}

// Codes 0 to 7, one test instance each.
INSTANTIATE_TEST_SUITE_P(AllCodes, WinExtractOrient, ::testing::Range(0, 8));

// Code 1 on the 3 x 5 window at (4, 6) reads rows 4 to 8 and columns 6 to 8. The region's
// bottom-left pixel img[8][6] lands at the top-left and its top-right pixel img[4][8] at the
// bottom-right, which is a clockwise turn.
TEST(WinExtract, QuarterTurnPicksTheDocumentedPixels) {
  Mat<uint16_t> img = pattern16(12, 14);
  RowPtrs<uint16_t> in(img), out(3, 5, 0);
  ASSERT_EQ(submats(in.p(), out.p(), 3, 5, 4, 6, 1), 0);
  EXPECT_EQ(out.data[0][0], img[8][6]);
  EXPECT_EQ(out.data[0][1], img[7][6]);
  EXPECT_EQ(out.data[2][4], img[4][8]);
}

// A single cell is its own turn and its own mirror, so all eight codes must return img[2][3].
TEST(WinExtract, OneByOneWindowIsTheSamePixelForEveryCode) {
  Mat<uint16_t> img = pattern16(4, 4);
  RowPtrs<uint16_t> in(img);
  for (int code = 0; code < 8; ++code) {
    RowPtrs<uint16_t> out(1, 1, 0);
    ASSERT_EQ(submats(in.p(), out.p(), 1, 1, 2, 3, code), 0);
    EXPECT_EQ(out.data[0][0], img[2][3]) << "code " << code;
  }
}

TEST(WinExtract, BackgroundSubtractionClipsAtZeroAndNeverWraps) {
  // Rows: equal to the background, darker than it, brighter than it; the
  // extremes of the 16-bit range are included.
  RowPtrs<uint16_t> img(Mat<uint16_t>{{5, 65535, 0}, {10, 0, 65534}, {65535, 9, 1}});
  RowPtrs<uint16_t> bg(Mat<uint16_t>{{5, 65535, 0}, {11, 1, 65535}, {0, 8, 0}});
  // In the second row the background is one above the image, which gives 0 instead of a wrap to
  // 65535; the third row gives 65535 - 0, 9 - 8 and 1 - 0. The 777 fill shows that the zeros were
  // actually written.
  RowPtrs<uint16_t> out(3, 3, 777);
  ASSERT_EQ(submats1(img.p(), bg.p(), out.p(), 3, 3, 0, 0, 0), 0);
  EXPECT_EQ(out.data, (Mat<uint16_t>{{0, 0, 0}, {0, 0, 0}, {65535, 1, 1}}));

  RowPtrs<unsigned char> img8(Mat<unsigned char>{{5, 255, 0}, {10, 0, 254}, {255, 9, 1}});
  RowPtrs<unsigned char> bg8(Mat<unsigned char>{{5, 255, 0}, {11, 1, 255}, {0, 8, 0}});
  RowPtrs<unsigned char> out8(3, 3, 77);
  // The unturned result {{0,0,0},{0,0,0},{255,1,1}}, turned by a half turn, has both its rows and
  // its columns reversed.
  ASSERT_EQ(submat1(img8.p(), bg8.p(), out8.p(), 3, 3, 0, 0, 2), 0);  // turned 180 deg
  EXPECT_EQ(out8.data, (Mat<unsigned char>{{1, 1, 255}, {0, 0, 0}, {0, 0, 0}}));
}

// Codes outside 0 to 7 must make every entry point return -1 before it touches the output, so the
// 4242 and 42 fills survive all five calls.
TEST(WinExtract, InvalidOrientationIsRefusedAndWritesNothing) {
  Mat<uint16_t> img = pattern16(6, 6);
  RowPtrs<uint16_t> in(img), bg(img);
  RowPtrs<unsigned char> in8(pattern8(6, 6)), bg8(pattern8(6, 6));
  for (int code : {8, -1, 100}) {
    RowPtrs<uint16_t> out(2, 2, 4242);
    RowPtrs<unsigned char> out8(2, 2, 42);
    EXPECT_EQ(submats(in.p(), out.p(), 2, 2, 1, 1, code), -1);
    EXPECT_EQ(submats1(in.p(), nullptr, out.p(), 2, 2, 1, 1, code), -1);
    EXPECT_EQ(submats1(in.p(), bg.p(), out.p(), 2, 2, 1, 1, code), -1);
    EXPECT_EQ(submat1(in8.p(), nullptr, out8.p(), 2, 2, 1, 1, code), -1);
    EXPECT_EQ(submat1(in8.p(), bg8.p(), out8.p(), 2, 2, 1, 1, code), -1);
    EXPECT_EQ(out.data, (Mat<uint16_t>(2, std::vector<uint16_t>(2, 4242))));
    EXPECT_EQ(out8.data, (Mat<unsigned char>(2, std::vector<unsigned char>(2, 42))));
  }
}

TEST(WinExtract, EmptyWindowWritesNothing) {
  // A window with zero rows or zero columns returns 0 without dereferencing the output table.
  RowPtrs<uint16_t> in(pattern16(4, 4));
  // A NULL output would crash if anything were written.
  EXPECT_EQ(submats(in.p(), nullptr, 0, 3, 0, 0, 1), 0);
  EXPECT_EQ(submats1(in.p(), nullptr, nullptr, 3, 0, 0, 0, 2), 0);
  // ExtractMatSChar gives no result to check, so it is called with zero columns and then zero
  // rows, and finishing without a crash is the whole check.
  ExtractMatSChar(in.p(), nullptr, 3, 0, 0, 0);
  ExtractMatSChar(in.p(), nullptr, 0, 3, 0, 0);
}

// The 2 x 2 window at (1, 1) must give 65535 and 32768 as positive floats; reading them as signed
// 16-bit values would give -1 and -32768.
TEST(WinExtract, FloatConversionIsExactAndUnsigned) {
  RowPtrs<uint16_t> in(Mat<uint16_t>{{1, 2, 3}, {4, 65535, 32768}, {7, 8, 9}});
  Mat<float> outData(2, std::vector<float>(2, -1.f));
  std::vector<float *> out{outData[0].data(), outData[1].data()};
  ExtractMatSChar(in.p(), out.data(), 2, 2, 1, 1);
  EXPECT_EQ(outData, (Mat<float>{{65535.f, 32768.f}, {8.f, 9.f}}));

  RowPtrs<unsigned char> in8(Mat<unsigned char>{{0, 255}, {128, 1}});
  Mat<float> o8(2, std::vector<float>(2, -1.f));
  std::vector<float *> p8{o8[0].data(), o8[1].data()};
  // 255 and 128 likewise stay positive, so the 8-bit rows are read as unsigned.
  ExtractMatUChar(in8.p(), p8.data(), 2, 2, 0, 0);
  EXPECT_EQ(o8, (Mat<float>{{0.f, 255.f}, {128.f, 1.f}}));
}

}  // namespace
