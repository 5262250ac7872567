// Real-valued images as Python code saves them (Pillow, scikit-image,
// tifffile: values in 0..1, counts, or the mean of counts) read over the
// 16-bit range: fractions within 0..1 as round(v * 65535), one scale for
// every image (the inverse of counts / 65535); values within 0..65535 but
// not within 0..1 as counts, rounded, whatever their span, so that a mean
// background (20.37..100.37) reads on its frames' scale; fractions of a span
// below 256 with a value below 0 or above 65535 stretched by their own
// extremes. Rounded to whole counts, a 0..1 particle image kept two grey
// levels and one in 0.1..0.4 a single one. Whole counts, and fractions over
// a span of 256 or more, keep the mapping they always had (kept when they
// lie in (0, 65535], else shifted by their minimum). Each case is a particle
// image saved as float and double TIFF (strips, Deflate tiles with the
// floating-point predictor, LZW) and as PFM, and converted from a float and
// a double bitmap of the image library; every pixel is checked against the
// mapping worked out here from the values saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "foundation/ReadImg.h"
#include "support/format_files.h"
#include "support/image_reads.h"
#include "support/synth_particles.h"
#include "support/test_files.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

constexpr int kW = 96, kH = 80;

// FloatRowsNotKept: float strips read with the rows a real image keeps
// between its two passes bounded to none, so that its blocks are decoded
// again for each pass. LibraryFloat, LibraryDouble: no file, a bitmap of the
// image library converted by QVCopyToUInt16FreeImg (no format the library
// reads for us gives real samples).
enum class Form {
  FloatStrips,
  FloatDeflateTiles,
  FloatLzw,
  FloatRowsNotKept,
  Double,
  DoubleDeflateTiles,
  Pfm,
  LibraryFloat,
  LibraryDouble
};

const char *FormName(Form f) {
  switch (f) {
    case Form::FloatStrips: return "float_strips";
    case Form::FloatDeflateTiles: return "float_deflate_tiles";
    case Form::FloatLzw: return "float_lzw";
    case Form::FloatRowsNotKept: return "float_rows_not_kept";
    case Form::Double: return "double";
    case Form::DoubleDeflateTiles: return "double_deflate_tiles";
    case Form::Pfm: return "pfm";
    case Form::LibraryFloat: return "library_float";
    default: return "library_double";
  }
}
bool IsDouble(Form f) {
  return f == Form::Double || f == Form::DoubleDeflateTiles || f == Form::LibraryDouble;
}
const Form kForms[] = {Form::FloatStrips, Form::FloatDeflateTiles, Form::FloatLzw,
                       Form::FloatRowsNotKept, Form::Double, Form::DoubleDeflateTiles,
                       Form::Pfm, Form::LibraryFloat, Form::LibraryDouble};
void PrintTo(Form f, std::ostream *os) { *os << FormName(f); }

// How the values of a case must read.
enum class Rule {
  Unit,       // v * 65535, rounded: one scale for every image within 0..1
  Stretched,  // (v - min) * 65535 / (max - min), rounded: min 0, max 65535
  Exact,      // whole counts in 0..65535: themselves
  Rounded,    // fractions within 0..65535, not within 0..1: v rounded
  Shifted,    // v - min, rounded
};

struct RealCase {
  const char *name;
  double lo, hi;  // the particle image spread over lo..hi
  bool whole;     // values rounded to whole numbers before saving
  Rule rule;
  int darkest = -1, brightest = -1;  // the levels lo and hi read (-1: not told)
};

void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

const RealCase kCases[] = {
    {"unit_range", 0.0, 1.0, false, Rule::Unit, 0, 65535},
    {"from_0_1_to_0_3", 0.1, 0.3, false, Rule::Unit, 6554, 19661},
    {"from_0_1_to_0_4", 0.1, 0.4, false, Rule::Unit},
    {"centred_on_0", -0.5, 0.5, false, Rule::Stretched},
    {"just_past_1", 0.5, 1.0001, false, Rule::Rounded, 1, 1},
    {"up_to_10", 0.0, 10.0, false, Rule::Rounded, 0, 10},
    {"from_1_to_4", 1.0, 4.0, false, Rule::Rounded, 1, 4},
    {"from_2_5_to_3_5", 2.5, 3.5, false, Rule::Rounded, 3, 4},
    {"from_95_to_100", 95.0, 100.0, false, Rule::Rounded, 95, 100},
    {"mean_background_from_20_37_to_100_37", 20.37, 100.37, false, Rule::Rounded, 20, 100},
    {"from_1000_25_to_1150_25", 1000.25, 1150.25, false, Rule::Rounded, 1000, 1150},
    {"span_just_below_256", 1000.0, 1255.5, false, Rule::Rounded, 1000, 1256},
    {"span_of_256", 1000.5, 1256.5, false, Rule::Rounded},
    {"narrow_span_past_65535", 65400.5, 65600.5, false, Rule::Stretched},
    {"all_negative", -0.75, -0.25, false, Rule::Stretched},
    {"whole_counts", 0.0, 3000.0, true, Rule::Exact},
    {"whole_counts_of_a_narrow_span", 5.0, 200.0, true, Rule::Exact},
    {"fractions_over_a_wide_span", 100.3, 4000.7, false, Rule::Rounded},
    {"negative_fractions_over_a_wide_span", -2000.5, 1500.25, false, Rule::Shifted},
    // Below 0, a span of exactly 256 is no longer narrow: shifted, not stretched.
    {"negative_fractions_over_a_span_of_256", -128.5, 127.5, false, Rule::Shifted, 0, 256},
    {"negative_fractions_over_a_span_just_below_256", -128.5, 127.25, false, Rule::Stretched, 0, 65535},
};

// A particle image spread over lo..hi: its darkest pixel is lo, its
// brightest hi, every value in between.
std::vector<double> ParticleValues(const RealCase &c) {
  SynthParams p;
  p.H = kH;
  p.W = kW;
  p.ppp = 0.08;
  p.peak = 200;
  p.seed = 5;
  const std::vector<float> img = SynthRender(p, SynthScatter(p));
  const auto mm = std::minmax_element(img.begin(), img.end());
  std::vector<double> v;
  for (float x : img) {
    double y = c.lo + (c.hi - c.lo) * (x - *mm.first) / (*mm.second - *mm.first);
    if (c.whole) y = std::floor(y + 0.5);
    v.push_back(y);
  }
  return v;
}

// The values as the file holds them (floats, or doubles), and the file.
std::vector<double> WriteForm(const std::string &path, Form f, const std::vector<double> &v) {
  std::vector<double> saved;
  if (f == Form::Double || f == Form::DoubleDeflateTiles) {
    Bytes px(v.size() * 8, '\0');
    std::memcpy(&px[0], v.data(), px.size());
    Variant var{"double", kMB, 1, 64, kF, COMPRESSION_NONE};
    if (f == Form::DoubleDeflateTiles) {
      var.compression = COMPRESSION_ADOBE_DEFLATE;
      var.tile = 32;
      var.predictor = PREDICTOR_FLOATINGPOINT;
    }
    EXPECT_TRUE(WriteVariant(path, var, kW, kH, px));
    return v;
  }
  std::vector<float> fl(v.begin(), v.end());
  saved.assign(fl.begin(), fl.end());
  if (f == Form::Pfm) {
    EXPECT_TRUE(WriteWholeFile(path, libfmt::pfmFile(kW, kH, fl)));
    return saved;
  }
  Bytes px(fl.size() * 4, '\0');
  std::memcpy(&px[0], fl.data(), px.size());
  Variant var{"float", kMB, 1, 32, kF, COMPRESSION_NONE};
  if (f == Form::FloatDeflateTiles) {
    var.compression = COMPRESSION_ADOBE_DEFLATE;
    var.tile = 32;
    var.predictor = PREDICTOR_FLOATINGPOINT;
  } else if (f == Form::FloatLzw) {
    var.compression = COMPRESSION_LZW;
    var.rps = 7;
  }
  EXPECT_TRUE(WriteVariant(path, var, kW, kH, px));
  return saved;
}

// The values converted from a bitmap of the image library (float or double
// as the form says), picture row r in scan line h - 1 - r, as the library
// holds a file's rows; rc 2 and the image when the conversion succeeds.
ReaderAnswer ConvertBitmap(Form f, const std::vector<double> &v, std::vector<double> *saved) {
  ReaderAnswer a;
  const bool dbl = f == Form::LibraryDouble;
  FIBITMAP *b = FreeImage_AllocateT(dbl ? FIT_DOUBLE : FIT_FLOAT, kW, kH);
  if (!b) {
    a.rc = -1;
    return a;
  }
  saved->clear();
  for (int r = 0; r < kH; ++r) {
    BYTE *line = FreeImage_GetScanLine(b, kH - 1 - r);
    for (int c = 0; c < kW; ++c) {
      const double x = v[size_t(r) * kW + c];
      if (dbl) {
        std::memcpy(line + 8 * c, &x, 8);
        saved->push_back(x);
      } else {
        const float y = static_cast<float>(x);
        std::memcpy(line + 4 * c, &y, 4);
        saved->push_back(y);
      }
    }
  }
  std::vector<uint16_t> px(size_t(kW) * kH, 7);
  std::vector<uint16_t *> rows;
  for (int r = 0; r < kH; ++r) rows.push_back(&px[size_t(r) * kW]);
  a.rc = QVCopyToUInt16FreeImg(b, rows.data()) == 0 ? 2 : -3;
  FreeImage_Unload(b);
  a.w = kW;
  a.h = kH;
  a.px.assign(px.begin(), px.end());
  return a;
}

// Saves v in form f and reads it back: the answer, and in *saved the values
// as the file or bitmap held them.
ReaderAnswer SaveAndRead(Form form, const std::vector<double> &v, std::vector<double> *saved) {
  if (form == Form::LibraryFloat || form == Form::LibraryDouble)
    return ConvertBitmap(form, v, saved);
  TempDir d;
  const std::string p = d.file(form == Form::Pfm ? "reals.pfm" : "reals.tif");
  *saved = WriteForm(p, form, v);
  const bool notKept = form == Form::FloatRowsNotKept;
  const uint64_t keptRows = notKept ? ImgTiffKeptRows_ForTest(1) : 0;
  const ReaderAnswer a = ReadImageWith(QVReadFreeImg, p);
  if (notKept) ImgTiffKeptRows_ForTest(keptRows);
  return a;
}

class RealImages : public ::testing::TestWithParam<std::tuple<RealCase, Form>> {};

TEST_P(RealImages, MapToSixteenBitsByTheirRule) {
  const RealCase &c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  std::vector<double> saved;
  const ReaderAnswer a = SaveAndRead(form, ParticleValues(c), &saved);
  ASSERT_EQ(saved.size(), size_t(kW) * kH);
  const auto mm = std::minmax_element(saved.begin(), saved.end());
  // A real image's largest value is never taken below the smallest
  // positive normal: values that are all negative stretch up to 0.
  const double lo = *mm.first, hi = std::max(*mm.second, IsDouble(form) ? DBL_MIN : double(FLT_MIN));
  ASSERT_EQ(a.rc, 2) << a.why;
  ASSERT_EQ(a.w, kW);
  ASSERT_EQ(a.h, kH);
  const std::set<int> levels(a.px.begin(), a.px.end());
  std::set<double> wantLevels;
  size_t worst = 0;
  long worstAt = -1;
  for (size_t k = 0; k < saved.size(); ++k) {
    const double v = saved[k];
    double want = 0;
    switch (c.rule) {
      case Rule::Unit: want = std::floor(v * 65535.0 + 0.5); break;
      case Rule::Stretched: want = std::floor((v - lo) / (hi - lo) * 65535.0 + 0.5); break;
      case Rule::Exact: want = v; break;
      case Rule::Rounded: want = std::floor(v + 0.5); break;
      case Rule::Shifted: want = std::floor(v - lo + 0.5); break;
    }
    // The division above rounds once more than the reader's scale may:
    // a value on a half level may fall either way, by one.
    wantLevels.insert(want);
    const size_t off = static_cast<size_t>(std::fabs(a.px[k] - want));
    if (off > worst) worst = off, worstAt = static_cast<long>(k);
  }
  EXPECT_LE(worst, c.rule == Rule::Stretched ? 1u : 0u)
      << "pixel " << worstAt << ": " << saved[static_cast<size_t>(std::max(0L, worstAt))];
  if (c.darkest >= 0) {
    EXPECT_EQ(*levels.begin(), c.darkest);
    EXPECT_EQ(*levels.rbegin(), c.brightest);
  }
  if (c.rule == Rule::Unit) {
    // Levels apart, not one or two.
    EXPECT_GT(levels.size(), 200u);
  }
  if (c.rule == Rule::Stretched) {
    EXPECT_EQ(*levels.begin(), 0);
    if (*mm.second > 0) {
      EXPECT_EQ(*levels.rbegin(), 65535);
    }
    // The levels the picture's values map to, thousands, not the one or
    // two of whole counts.
    EXPECT_GE(levels.size(), wantLevels.size() * 99 / 100) << wantLevels.size() << " levels";
    EXPECT_GT(wantLevels.size(), 4000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealImages,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<std::tuple<RealCase, Form>> &i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  FormName(std::get<1>(i.param));
                         });

// The edges of the rules. A constant image of a fraction has no span to
// stretch: within 0..1 it reads on the one scale (0.5: 32768), outside it
// keeps its one value, rounded, as before. Values that reach 0 or 1 exactly
// (-0 too) lie within 0..1; a value just past 1 makes the image counts,
// rounded, and one just below 0 sends it to its own extremes, as does one
// just above 65535 (65535 itself is still counts). An image of 0 and 1 alone
// is whole counts, kept. One whole value among fractions is no reason to
// keep them; nor is one fraction among whole values, wherever it lies (the
// first pixel or the last one). Spans at the edge of 16 bits, which keep
// or stretch by the span rounded to whole counts (at most 65535): 65534.5
// is kept (a mapping that asked for less than 65535 would stretch 32767.25
// to 32768), 65535.25 is kept (one that asked for a span of at most 65535
// unrounded would stretch 32767.6 to 32767), 65535.5 is stretched (one that
// rounded the span down would keep 32767.6 as 32768). Each as PFM and as
// float TIFF, its rows kept between the two passes or decoded again (one
// row a strip).
TEST(RealImages, EdgesOfTheRules) {
  TempDir d;
  const struct {
    const char *name;
    int w;
    std::vector<float> px;  // rows of w values
    std::vector<int> want;
  } cases[] = {
      {"constant_2_5", 3, {2.5f, 2.5f, 2.5f}, {3, 3, 3}},
      {"constant_0_5", 3, {0.5f, 0.5f, 0.5f}, {32768, 32768, 32768}},
      {"only_0_and_1", 2, {0.0f, 1.0f, 1.0f, 0.0f}, {0, 1, 1, 0}},
      {"one_half_among_whole_values", 3, {0.0f, 0.5f, 1.0f}, {0, 32768, 65535}},
      {"up_to_exactly_1", 3, {0.25f, 0.5f, 1.0f}, {16384, 32768, 65535}},
      {"from_exactly_0", 3, {0.0f, 0.25f, 0.5f}, {0, 16384, 32768}},
      {"from_minus_0", 3, {-0.0f, 0.25f, 0.5f}, {0, 16384, 32768}},
      {"just_below_0", 3, {-1e-7f, 0.25f, 0.5f}, {0, 32768, 65535}},
      {"just_above_1", 3, {0.5f, 0.75f, 1.0000001f}, {1, 1, 1}},
      {"from_0_past_1", 3, {0.0f, 0.5f, 1.5f}, {0, 1, 2}},
      {"from_2_5_to_3_5", 3, {2.5f, 3.0f, 3.5f}, {3, 3, 4}},
      {"centred_on_0", 3, {-0.5f, 0.0f, 0.5f}, {0, 32768, 65535}},
      {"fractions_up_to_65535", 2, {65400.5f, 65535.0f}, {65401, 65535}},
      {"fractions_just_above_65535", 2, {65500.5f, 65535.5f}, {0, 65535}},
      {"whole_values_kept", 3, {0.0f, 1.0f, 2.0f}, {0, 1, 2}},
      {"a_fraction_at_the_first_pixel", 3, {0.5f, -1, 0, 1, 2, 3},
       {24576, 0, 16384, 32768, 49151, 65535}},
      {"a_fraction_at_the_last_pixel", 3, {-1, 0, 1, 2, 3, 2.5f},
       {0, 16384, 32768, 49151, 65535, 57343}},
      {"span_of_65534_5_kept", 3, {0.0f, 32767.25f, 65534.5f}, {0, 32767, 65535}},
      {"span_of_65535_25_kept", 3, {0.0f, 32767.6f, 65535.25f}, {0, 32768, 65535}},
      {"span_of_65535_5_stretched", 3, {0.0f, 32767.6f, 65535.5f}, {0, 32767, 65535}},
  };
  for (const auto &c : cases) {
    const int h = static_cast<int>(c.px.size()) / c.w;
    Bytes raw(c.px.size() * 4, '\0');
    std::memcpy(&raw[0], c.px.data(), raw.size());
    const Variant strips{"float", kMB, 1, 32, kF, COMPRESSION_NONE, 0, 1};
    const std::string pfm = d.write(std::string(c.name) + ".pfm", libfmt::pfmFile(c.w, h, c.px));
    const std::string tif = d.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(WriteVariant(tif, strips, c.w, h, raw));
    for (int form = 0; form < 3; ++form) {
      const std::string &p = form == 0 ? pfm : tif;
      const uint64_t keptRows = form == 2 ? ImgTiffKeptRows_ForTest(1) : 0;
      const ReaderAnswer a = ReadImageWith(QVReadFreeImg, p);
      if (form == 2) ImgTiffKeptRows_ForTest(keptRows);
      const char *how[] = {"PFM", "TIFF, rows kept", "TIFF, rows decoded again"};
      ASSERT_EQ(a.rc, 2) << c.name << ", " << how[form] << ": " << a.why;
      EXPECT_EQ(a.px, c.want) << c.name << ", " << how[form];
    }
  }
}

// Camera counts of a 12-bit recording divided by 65535, as Python code
// normalises them, read back as those very counts, in every form: the one
// scale is the inverse of that division, whatever the image's extremes
// (here 0..4095 / 65535; stretched by them, 4095 read 65535).
TEST(RealImages, CountsDividedBy65535ReadBackAsTheCounts) {
  RealCase spread{"counts", 0.0, 4095.0, true, Rule::Exact};
  const std::vector<double> counts = ParticleValues(spread);
  ASSERT_EQ(*std::max_element(counts.begin(), counts.end()), 4095.0);
  std::vector<double> unit;
  for (double c : counts) unit.push_back(c / 65535.0);
  for (Form form : kForms) {
    std::vector<double> saved;
    const ReaderAnswer a = SaveAndRead(form, unit, &saved);
    ASSERT_EQ(a.rc, 2) << FormName(form) << ": " << a.why;
    ASSERT_EQ(a.px.size(), counts.size());
    size_t differ = 0;
    for (size_t k = 0; k < counts.size(); ++k) differ += a.px[k] != static_cast<int>(counts[k]);
    EXPECT_EQ(differ, 0u) << FormName(form);
  }
}

// Doubles whose span is so small that 65535 / span overflows (below about
// 3.6e-304), or so large that max - min does, are stretched all the same:
// their values keep their places. Each row read as a double TIFF and
// converted from a double bitmap of the image library. The levels are the
// exact rationals floor((v - min) / (max - min) * 65535 + 1/2) (Python's
// fractions.Fraction), max being at least the smallest positive normal
// double, 2^-1022, where the extremes of a real image start: the 0 of the
// first row therefore reads 65486, not 65535. A span of 4e-304 is the
// smallest of these that 65535 / span did not overflow.
TEST(RealImages, TinyAndHugeSpansOfDoublesKeepTheirLevels) {
  const struct {
    const char *name;
    std::vector<double> v;
    std::vector<int> want;
  } cases[] = {
      {"tiny", {-3e-305, -2e-305, -1e-305, 0.0}, {0, 21829, 43658, 65486}},
      {"span_of_3e-304", {-3e-304, -1e-304, 0.0}, {0, 43687, 65530}},
      {"span_of_4e-304", {-4e-304, -1e-304, 0.0}, {0, 49149, 65531}},
      {"huge", {-1e308, -5e307, 1e308, 1.5e308}, {0, 13107, 52428, 65535}},
  };
  TempDir d;
  for (const auto &c : cases) {
    const int w = static_cast<int>(c.v.size());
    Bytes px(c.v.size() * 8, '\0');
    std::memcpy(&px[0], c.v.data(), px.size());
    const std::string tif = d.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(WriteVariant(tif, Variant{"double", kMB, 1, 64, kF, COMPRESSION_NONE}, w, 1, px));
    const ReaderAnswer a = ReadImageWith(QVReadFreeImg, tif);
    ASSERT_EQ(a.rc, 2) << c.name << ": " << a.why;
    EXPECT_EQ(a.px, c.want) << c.name << ", TIFF";

    FIBITMAP *b = FreeImage_AllocateT(FIT_DOUBLE, w, 1);
    ASSERT_NE(b, nullptr);
    std::memcpy(FreeImage_GetScanLine(b, 0), c.v.data(), c.v.size() * 8);
    std::vector<uint16_t> row(c.v.size(), 7);
    uint16_t *rows[1] = {row.data()};
    const int rc = QVCopyToUInt16FreeImg(b, rows);
    FreeImage_Unload(b);
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_EQ(std::vector<int>(row.begin(), row.end()), c.want) << c.name << ", library bitmap";
  }
}

}  // namespace
