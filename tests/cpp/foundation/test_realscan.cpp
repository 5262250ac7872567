// The extremes-and-fraction scan of real samples (RealScan.h): every entry of
// its table against a reference written here (std::isfinite, std::floor,
// running extremes), on runs of every length up to a few vectors, at every
// alignment, with the one fraction, the one non-finite value or the extremes
// at each position (first element, last whole vector, tail); the dispatcher
// under each forced processor path; and the image readers under each path
// giving the same images and the same refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/RealScan.h"
#include "foundation/all_deall.h"
#include "support/format_files.h"
#include "support/image_reads.h"
#include "support/test_files.h"
#include "support/tiff_fixtures.h"

namespace {

// Feature bits of the processor, probed afresh.
int RealFeatures() {
  setFlagAVXSSE_ForTest(0);
  int f = 0;
  if (getCPUInfo_SSE4()) f |= FLAG_SSE41;
  if (getCPUInfo_AVX2()) f |= FLAG_AVX2;
  return f;
}

// Forces the feature flag for a scope; the real processor is probed again
// after it.
struct ForcedFeatures {
  explicit ForcedFeatures(int flag) { setFlagAVXSSE_ForTest(flag); }
  ~ForcedFeatures() { setFlagAVXSSE_ForTest(0); }
};

// What a scan of v must give from start s: the reference.
template <typename T>
bool Reference(const std::vector<T> &v, RealScan *s) {
  RealScan r = *s;
  for (T x : v) {
    if (!std::isfinite(x)) return false;
    r.max = std::max(r.max, static_cast<double>(x));
    r.min = std::min(r.min, static_cast<double>(x));
    r.fraction = r.fraction || std::floor(x) != x;
  }
  *s = r;
  return true;
}

// Runs entry e over v placed at byte offset `shift` of a buffer whose other
// bytes, before and after, are all 0xFF: any float or double read there, at
// any alignment, is a NaN, so a kernel that reads outside its n samples
// refuses a run the reference accepts. Compares with the reference.
template <typename T>
void ExpectAsReference(const RealScanEntry &e, const std::vector<T> &v, size_t shift,
                       RealScan start, const std::string &what) {
  const size_t pad = 16;
  std::vector<unsigned char> buf((v.size() + 2 * pad) * sizeof(T) + shift, 0xFF);
  unsigned char *at = buf.data() + shift + pad * sizeof(T);
  if (!v.empty()) std::memcpy(at, v.data(), v.size() * sizeof(T));
  RealScan want = start, got = start;
  const bool wantOk = Reference(v, &want);
  const bool gotOk = e.run(at, v.size(), &got);
  ASSERT_EQ(gotOk, wantOk) << e.name << ": " << what;
  // A refused run leaves the record as it was, as an accepted one takes the
  // reference's.
  EXPECT_EQ(got.max, want.max) << e.name << ": " << what;
  EXPECT_EQ(got.min, want.min) << e.name << ": " << what;
  EXPECT_EQ(got.fraction, want.fraction) << e.name << ": " << what;
}

template <typename T>
void RunCases(const RealScanEntry &e) {
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Whole values, large and small, of either sign: 2^24 or 2^53 and above
  // is whole in any type, -0 is whole.
  const T whole[] = {0, 255, -3, T(-0.0), T(16777216), T(-33554432), T(1e20), 7, 200, 12};
  // A fraction at every scale a type holds one (12345678901.5 rounds to a
  // whole float).
  const T odd[] = {T(0.5), T(-0.25), T(1e-30), T(4194303.5), T(-1.5), T(0.1), T(12345678901.5)};
  const T bad[] = {nan, inf, -inf};
  const RealScan starts[] = {{sizeof(T) == 4 ? FLT_MIN : DBL_MIN, sizeof(T) == 4 ? FLT_MAX : DBL_MAX, false},
                             {-1e300, 1e300, true},
                             {3, 2, false}};
  for (size_t n = 0; n <= 41; ++n)
    for (size_t shift : {size_t(0), sizeof(T), size_t(1), size_t(3)}) {
      std::vector<T> v(n);
      for (size_t k = 0; k < n; ++k) v[k] = whole[(k * 7 + n) % 10];
      const std::string base = "n=" + std::to_string(n) + " shift=" + std::to_string(shift);
      for (const RealScan &s : starts) ExpectAsReference(e, v, shift, s, base + " whole");
      for (size_t at = 0; at < n; ++at) {
        std::vector<T> f = v;
        f[at] = odd[at % 7];
        ExpectAsReference(e, f, shift, starts[0], base + " fraction at " + std::to_string(at));
        std::vector<T> x = v;
        x[at] = bad[at % 3];
        ExpectAsReference(e, x, shift, starts[0], base + " non-finite at " + std::to_string(at));
        std::vector<T> m = v;
        m[at] = at % 2 ? T(-1e25) : T(3e25);
        ExpectAsReference(e, m, shift, starts[0], base + " extreme at " + std::to_string(at));
      }
    }
}

class RealScanTable : public ::testing::TestWithParam<int> {};

// Every entry this processor can run, directly (not through the dispatch).
TEST_P(RealScanTable, GivesTheReferenceAnswerAtEveryLengthAndAlignment) {
  const RealScanEntry &e = kRealScanTable[GetParam()];
  if ((e.isaNeeds & RealFeatures()) != e.isaNeeds)
    GTEST_SKIP() << e.name << " needs features this processor lacks";
  if (e.sampleBits == 32)
    RunCases<float>(e);
  else
    RunCases<double>(e);
}

INSTANTIATE_TEST_SUITE_P(RealScan, RealScanTable, ::testing::Range(0, kRealScanCount),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(kRealScanTable[i.param].name);
                         });

const char *EntryName(RealScanRun run) {
  for (int k = 0; k < kRealScanCount; ++k)
    if (kRealScanTable[k].run == run) return kRealScanTable[k].name;
  return "none";
}

// The dispatcher follows the flag: no vector unit, SSE4.1 alone, and AVX2
// with it; sizes other than 32 and 64 bits have no kernel.
TEST(RealScanDispatch, FollowsTheFeatureFlag) {
  const struct {
    int flag;
    const char *f32, *f64;
  } rows[] = {
      {FLAG_NONE, "RealScan32", "RealScan64"},
      {FLAG_SSE2, "RealScan32", "RealScan64"},
      {FLAG_SSE2 | FLAG_SSE41, "RealScan32_SSE4", "RealScan64_SSE4"},
      {FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2, "RealScan32_AVX2", "RealScan64_AVX2"},
  };
  for (const auto &r : rows) {
    ForcedFeatures forced(r.flag);
    EXPECT_STREQ(EntryName(RealScanFor(32)), r.f32) << r.flag;
    EXPECT_STREQ(EntryName(RealScanFor(64)), r.f64) << r.flag;
    EXPECT_EQ(RealScanFor(16), nullptr);
  }
}

using tifftest::Bytes;
using tifftest::Variant;

// The readers under every path this processor has: the same pixels for
// float TIFF strips (rows kept, and decoded again), double TIFF and PFM,
// each with its one fraction at the first pixel or in the tail of the last
// row, and the same refusal naming the same pixel for a NaN in the tail.
TEST(RealScanDispatch, ReadersGiveTheSameImagesOnEveryPath) {
  const int real = RealFeatures();
  std::vector<int> flags = {FLAG_NONE};
  if (real & FLAG_SSE41) flags.push_back(FLAG_SSE2 | FLAG_SSE41);
  if (real & FLAG_AVX2) flags.push_back(FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2);
  const int w = 37, h = 5;
  struct Image {
    const char *name;
    std::vector<double> v;
  };
  std::vector<Image> images;
  std::vector<double> counts(size_t(w) * h);
  for (size_t k = 0; k < counts.size(); ++k) counts[k] = double((k * 37) % 251);
  images.push_back({"whole_counts", counts});
  Image first{"fraction_first", counts};
  first.v[0] = 17.5;
  images.push_back(first);
  Image tail{"fraction_in_the_tail", counts};
  tail.v.back() = 2.25;
  images.push_back(tail);
  Image nan{"nan_in_the_tail", counts};
  nan.v[size_t(w) * 3 + w - 2] = std::nan("");
  images.push_back(nan);
  TempDir d;
  for (const Image &im : images) {
    std::vector<float> fl(im.v.begin(), im.v.end());
    Bytes f32(fl.size() * 4, '\0'), f64(im.v.size() * 8, '\0');
    std::memcpy(&f32[0], fl.data(), f32.size());
    std::memcpy(&f64[0], im.v.data(), f64.size());
    const std::string base = d.file(im.name);
    ASSERT_TRUE(tifftest::WriteVariant(base + "_f.tif",
                                       Variant{"float", tifftest::kMB, 1, 32, tifftest::kF,
                                               COMPRESSION_NONE, 0, 2},
                                       w, h, f32));
    ASSERT_TRUE(tifftest::WriteVariant(base + "_d.tif",
                                       Variant{"double", tifftest::kMB, 1, 64, tifftest::kF,
                                               COMPRESSION_NONE},
                                       w, h, f64));
    ASSERT_TRUE(WriteWholeFile(base + ".pfm", libfmt::pfmFile(w, h, fl)));
    for (const char *form : {"_f.tif", "_f.tif rows not kept", "_d.tif", ".pfm"}) {
      const std::string name(form);
      const std::string p = base + name.substr(0, name.find(' '));
      const bool notKept = name.find(' ') != std::string::npos;
      ReaderAnswer generic;
      for (int flag : flags) {
        ForcedFeatures forced(flag);
        const uint64_t keptRows = notKept ? ImgTiffKeptRows_ForTest(1) : 0;
        const ReaderAnswer a = ReadImageWith(QVReadFreeImg, p);
        if (notKept) ImgTiffKeptRows_ForTest(keptRows);
        const std::string what = std::string(im.name) + form + " flag " + std::to_string(flag);
        if (flag == FLAG_NONE) {
          generic = a;
          if (std::string(im.name) == "nan_in_the_tail") {
            EXPECT_EQ(a.rc, -3) << what;
            EXPECT_NE(a.why.find("not a number at row 3, column 35"), std::string::npos)
                << what << ": " << a.why;
          } else {
            EXPECT_EQ(a.rc, 2) << what << ": " << a.why;
          }
          continue;
        }
        EXPECT_EQ(a.rc, generic.rc) << what;
        EXPECT_EQ(a.why, generic.why) << what;
        EXPECT_EQ(a.px, generic.px) << what;
      }
    }
  }
}

}  // namespace
