// Real-valued images as Python code saves them (Pillow, scikit-image,
// tifffile: values in 0..1, or some other narrow range of fractions) read
// over the whole 16-bit range, stretched by their own extremes: rounded to
// whole counts, a 0..1 particle image kept two grey levels and one in
// 0.1..0.4 a single one. Whole counts, and fractions over a span of 256 or
// more, keep the mapping they always had (kept when they lie in
// (0, 65535], else shifted by their minimum). Each case is a particle image
// saved as float and double TIFF (strips, Deflate tiles with the floating-
// point predictor, LZW) and as PFM; every pixel is checked against the
// mapping worked out here from the values saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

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
// again for each pass.
enum class Form { FloatStrips, FloatDeflateTiles, FloatLzw, FloatRowsNotKept, Double, Pfm };

const char *FormName(Form f) {
  switch (f) {
    case Form::FloatStrips: return "float_strips";
    case Form::FloatDeflateTiles: return "float_deflate_tiles";
    case Form::FloatLzw: return "float_lzw";
    case Form::FloatRowsNotKept: return "float_rows_not_kept";
    case Form::Double: return "double";
    default: return "pfm";
  }
}
void PrintTo(Form f, std::ostream *os) { *os << FormName(f); }

// How the values of a case must read.
enum class Rule {
  Stretched,  // (v - min) * 65535 / (max - min), rounded: min 0, max 65535
  Exact,      // whole counts in 0..65535: themselves
  Rounded,    // fractions in (0, 65535] over a wide span: v rounded
  Shifted,    // v - min, rounded
};

struct RealCase {
  const char *name;
  double lo, hi;  // the particle image spread over lo..hi
  bool whole;     // values rounded to whole numbers before saving
  Rule rule;
};

void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

const RealCase kCases[] = {
    {"unit_range", 0.0, 1.0, false, Rule::Stretched},
    {"from_0_1_to_0_4", 0.1, 0.4, false, Rule::Stretched},
    {"centred_on_0", -0.5, 0.5, false, Rule::Stretched},
    {"up_to_10", 0.0, 10.0, false, Rule::Stretched},
    {"span_just_below_256", 1000.0, 1255.5, false, Rule::Stretched},
    {"span_of_256", 1000.5, 1256.5, false, Rule::Rounded},
    {"all_negative", -0.75, -0.25, false, Rule::Stretched},
    {"whole_counts", 0.0, 3000.0, true, Rule::Exact},
    {"whole_counts_of_a_narrow_span", 5.0, 200.0, true, Rule::Exact},
    {"fractions_over_a_wide_span", 100.3, 4000.7, false, Rule::Rounded},
    {"negative_fractions_over_a_wide_span", -2000.5, 1500.25, false, Rule::Shifted},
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
  if (f == Form::Double) {
    Bytes px(v.size() * 8, '\0');
    std::memcpy(&px[0], v.data(), px.size());
    const Variant var{"double", kMB, 1, 64, kF, COMPRESSION_NONE};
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

class RealImages : public ::testing::TestWithParam<std::tuple<RealCase, Form>> {};

TEST_P(RealImages, ReadByTheirOwnExtremes) {
  const RealCase &c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  TempDir d;
  const std::string p = d.file(form == Form::Pfm ? "reals.pfm" : "reals.tif");
  const std::vector<double> saved = WriteForm(p, form, ParticleValues(c));
  const auto mm = std::minmax_element(saved.begin(), saved.end());
  // A real image's largest value is never taken below the smallest
  // positive normal: values that are all negative stretch up to 0.
  const double lo = *mm.first,
               hi = std::max(*mm.second, form == Form::Double ? DBL_MIN : double(FLT_MIN));

  const bool notKept = form == Form::FloatRowsNotKept;
  const uint64_t keptRows = notKept ? ImgTiffKeptRows_ForTest(1) : 0;
  const ReaderAnswer a = ReadImageWith(QVReadFreeImg, p);
  if (notKept) ImgTiffKeptRows_ForTest(keptRows);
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
                                            ::testing::Values(Form::FloatStrips,
                                                              Form::FloatDeflateTiles,
                                                              Form::FloatLzw,
                                                              Form::FloatRowsNotKept, Form::Double,
                                                              Form::Pfm)),
                         [](const ::testing::TestParamInfo<std::tuple<RealCase, Form>> &i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  FormName(std::get<1>(i.param));
                         });

// A constant image of a fraction has no span to stretch: it keeps its one
// value, rounded, as before. One whole value among fractions is no reason
// to keep them: 0, 0.5 and 1 stretch; nor is one fraction among whole
// values, wherever it lies (the first pixel or the last one of the search).
// Each as PFM and as float TIFF, its rows kept between the two passes or
// decoded again (one row a strip).
TEST(RealImages, ConstantFractionsKeepTheirValueAndOneFractionStretches) {
  TempDir d;
  const struct {
    const char *name;
    int w;
    std::vector<float> px;  // rows of w values
    std::vector<int> want;
  } cases[] = {
      {"constant_2_5", 3, {2.5f, 2.5f, 2.5f}, {3, 3, 3}},
      {"one_half_among_whole_values", 3, {0.0f, 0.5f, 1.0f}, {0, 32768, 65535}},
      {"whole_values_kept", 3, {0.0f, 1.0f, 2.0f}, {0, 1, 2}},
      {"a_fraction_at_the_first_pixel", 3, {0.5f, 1, 2, 3, 4, 5},
       {0, 7282, 21845, 36408, 50972, 65535}},
      {"a_fraction_at_the_last_pixel", 3, {0, 1, 2, 3, 4, 4.5f},
       {0, 14563, 29127, 43690, 58253, 65535}},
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

}  // namespace
