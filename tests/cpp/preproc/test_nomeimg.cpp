// Image-name templates: expansion and classification as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/TomTypes.h"
#include "preproc/NomeImg.h"

namespace {

struct Expand {
  const char *name;
  const char *tmpl;
  int nImg, esp, camIdx, camNum, both;
  int code;
  const char *out;  // name (or partial name) expected
};
void PrintTo(const Expand &c, std::ostream *os) { *os << c.name; }

class NomeImgExpand : public testing::TestWithParam<Expand> {};

TEST_P(NomeImgExpand, NameAndCode) {
  const Expand &c = GetParam();
  char out[MAX_CHAR];
  // Filling the buffer with 'Z' first means a call that returns without writing a terminator
  // leaves no match for any expected string, including the empty ones of the error cases.
  memset(out, 'Z', sizeof out);
  // The arguments follow the struct's order: nImg, esp, camIdx, camNum and both. As
  // "cameraAndNumber" shows, {#c} prints camNum (3), while a camIdx above zero only requires that
  // a {#c} group exists.
  EXPECT_EQ(c.code, nomeImg(out, sizeof out, c.tmpl, c.nImg, c.esp, c.camIdx, c.camNum, c.both));
  EXPECT_STREQ(c.out, out);
}

// A failing expansion still leaves what was built up to the failing group. For example, "x{#i}a{b"
// with number 3 gives "x3" and -2. Codes -1 and -3 still produce the full name.
const Expand kExpand[] = {
    {"pairExposure1", "img{#i5}_{a|b}.tif", 12, 1, 0, 0, 0, 0, "img00012_b.tif"},
    {"pairExposure0", "img{#i5}_{a|b}.tif", 12, 0, 0, 0, 0, 0, "img00012_a.tif"},
    {"cameraAndNumber", "cam{#c}/img{#i}", 7, 0, 2, 3, 0, 0, "cam3/img7"},
    {"cameraPadded", "c{#c2}_{#i3}", 4, 0, 1, 5, 0, 0, "c05_004"},
    {"oddMarkEvenNumber", "img{#i4}{|}", 6, 0, 0, 0, 0, -10, "img0006"},
    {"oddMarkOddNumber", "img{#i4}{|}", 5, 0, 0, 0, 0, 0, "img0005"},
    {"oddMarkBothInFile", "img{#i4}{|}", 6, 0, 0, 0, 1, 0, "img0006"},
    {"evenMarkOddNumber", "img{#i4}{||}", 7, 0, 0, 0, 0, -10, "img0007"},
    {"evenMarkExposure1", "img{#i4}{||}", 8, 1, 0, 0, 0, 0, "img0008"},
    {"minimumImageHasNoNumber", "bg{#i4}{||}", -1, 0, 0, 0, 0, 0, "bg"},
    {"noGroupCopiesTheName", "plain.tif", 3, 0, 0, 0, 0, -1, "plain.tif"},
    {"unknownHashLetterRestExpanded", "a{#x}b{#i2}", 3, 0, 0, 0, 0, -3, "ab03"},
    {"openNotClosedPlain", "a{b", 3, 0, 0, 0, 0, -2, ""},
    {"openNotClosed", "x{#i}a{b", 3, 0, 0, 0, 0, -2, "x3"},
    {"emptySecondText", "{a|}", 3, 1, 0, 0, 0, -41, ""},
    {"emptySecondTextAfterSecondBar", "x{a||}", 3, 1, 0, 0, 0, -41, "x"},
    {"emptyFirstText", "{|b}", 3, 0, 0, 0, 0, -40, ""},
    {"emptyFirstTextExposure1", "{|b}", 3, 1, 0, 0, 0, 0, "b"},
    {"exposure1TakesTheRestOfTheGroup", "{a|b|c}", 3, 1, 0, 0, 0, 0, "b|c"},
    {"cameraIndexWithoutCameraGroup", "img{#i}_{a|b}", 3, 0, 1, 7, 0, -20, "img3_a"},
    {"exposure1WithoutExposureGroup", "img{#i}", 3, 1, 0, 0, 0, -11, "img3"},
    {"cameraCheckBeforeExposureCheck", "img{#i}", 3, 1, 1, 0, 0, -20, "img3"},
    {"otherGroupDropped", "a{zz}b", 3, 0, 0, 0, 0, 0, "ab"},
    {"emptyTemplate", "", 3, 0, 0, 0, 0, 0, ""},
    {"closeBeforeOpen", "x}y{#i}", 3, 0, 0, 0, 0, 0, "x}yy3"},
    {"widthTwenty", "{#i20}", 3, 0, 0, 0, 0, 0, "00000000000000000003"},
    {"widthAboveTwentyRefused", "n{#i5000}", 3, 0, 0, 0, 0, -42, "n"},
    {"cameraWidthAboveTwentyRefused", "n{#c21}", 3, 0, 0, 0, 0, -42, "n"},
};

// The test name is taken from each case's name field, so every name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Table, NomeImgExpand, testing::ValuesIn(kExpand),
                         [](const testing::TestParamInfo<Expand> &i) { return std::string(i.param.name); });

TEST(NomeImgBounds, AnExpansionThatDoesNotFitIsRefusedWithoutWritingPastTheBuffer) {
  // The output lies at the end of a heap block, so a write past it is caught
  // by the sanitizer build; the guard bytes catch it in the plain build.
  const std::string longText(1500, 'x');
  // The three templates fail at different places: literal text before the number, literal text
  // after it, and the first text of a {|} group.
  for (size_t cap : {size_t(1), size_t(8), size_t(MAX_CHAR)}) {
    // Four 'G' guard bytes follow the cap usable bytes. The check below expects them all
    // unchanged.
    std::vector<char> block(cap + 4, 'G');
    char *out = block.data();
    EXPECT_EQ(-42, nomeImg(out, cap, (longText + "{#i3}").c_str(), 5, 0, 0, 0, 0)) << cap;
    EXPECT_EQ(-42, nomeImg(out, cap, ("{#i3}" + longText).c_str(), 5, 0, 0, 0, 0)) << cap;
    EXPECT_EQ(-42, nomeImg(out, cap, ("{" + longText + "|b}").c_str(), 5, 0, 0, 0, 0)) << cap;
    // Even after a refusal, the output is a terminated string shorter than cap.
    EXPECT_LT(strlen(out), cap);
    for (size_t k = cap; k < cap + 4; k++) EXPECT_EQ('G', block[k]) << cap;
  }
  // Exactly fitting: 7 characters in 8 bytes.
  char small[8];
  // "ab" plus five digits is 7 characters, and the terminator fills the eighth byte. With "abc"
  // the name needs 9 bytes, so the call is refused.
  EXPECT_EQ(0, nomeImg(small, sizeof small, "ab{#i5}", 7, 0, 0, 0, 0));
  EXPECT_STREQ("ab00007", small);
  EXPECT_EQ(-42, nomeImg(small, sizeof small, "abc{#i5}", 7, 0, 0, 0, 0));
  char err[128];
  EXPECT_STREQ("the expanded name does not fit its buffer or a {#i}/{#c} width is above 20",
               errorNomeImg(-42, err));
}

// In the table, kind is 3 for a number-only template, 1 for {|} and 2 for {||}. Frames is 1 for
// {a|}, 2 for {|b}, 3 for {a|b}, and -3 when bars appear outside a closed group.
TEST(NomeImgClassify, TimeResolvedKindAndFrames) {
  struct {
    const char *tmpl;
    int kind, frames;
  } cases[] = {
      {"img{#i4}.tif", 3, 0}, {"img{|}", 1, 0},  {"img{||}", 2, 0}, {"{a|b}", 0, 3},
      {"{a|}", 0, 1},         {"{|b}", 0, 2},    {"|x", 0, -3},     {"x|y}", 0, -3},
      {"{a|b", 0, -3},        {"{#i}{a|}x", 0, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.kind, isTimeResolvedNomeImg(c.tmpl)) << c.tmpl;
    EXPECT_EQ(c.frames, frameNomeImg(c.tmpl)) << c.tmpl;
  }
  // checkBrackets gives 0 when balanced and 1 for "{{}", which has one brace left open. It gives
  // -2 when a close comes without an open.
  EXPECT_EQ(0, checkBrackets("a{b}{c}"));
  EXPECT_EQ(1, checkBrackets("{{}"));
  EXPECT_EQ(-2, checkBrackets("}}"));
  const char *s = "ab|cd|";
  // The '|' at index 2 lies within the first 3 characters, but not within the first 2.
  EXPECT_EQ(s + 2, strnchr(s, '|', 3));
  EXPECT_EQ(nullptr, strnchr(s, '|', 2));
  EXPECT_EQ(nullptr, strnchr(s, 'z', 100));  // stops at the terminator
  // revstrnchr scans back from the given pointer toward the start. From s+4 it reaches the bar at
  // s+2; from s+1 no bar lies behind.
  EXPECT_EQ(s + 2, revstrnchr(s, '|', s + 4));
  EXPECT_EQ(nullptr, revstrnchr(s, '|', s + 1));
}

// Whether a template names a different file for every image number: it
// holds exactly when the expansions of two numbers differ.
TEST(NomeImgClassify, ImageNumberGroup) {
  struct {
    const char *tmpl;
    int has;
  } cases[] = {
      {"img{#i5}_{a|b}", 1}, {"{#i}", 1},  {"cam{#c}/{#i2}/x", 1}, {"x}y{#i}", 1}, {"a{zz}{#i3}", 1},
      {"fixed{a|b}", 0},     {"x{#c}", 0}, {"{#}", 0},             {"{#x}i", 0},   {"{a|#i}", 0},
      {"#i plain", 0},       {"run{|}", 0}, {"a{#i", 0},           {"", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.has, hasImageNumberNomeImg(c.tmpl)) << c.tmpl;
    char a[MAX_CHAR], b[MAX_CHAR];
    // Numbers 1 and 3 expand to different names only if the template uses the image number. With
    // both set to 1, the odd/even checks of the {|} marks cannot refuse these odd numbers.
    const int ra = nomeImg(a, sizeof a, c.tmpl, 1, 0, 0, 0, 1), rb = nomeImg(b, sizeof b, c.tmpl, 3, 0, 0, 0, 1);
    // The names are compared only when both calls return the same code among 0, -1 and -3, which
    // are the codes that still produce a whole expansion.
    if ((ra == 0 || ra == -1 || ra == -3) && ra == rb) {
      EXPECT_EQ(c.has, strcmp(a, b) != 0) << c.tmpl;
    }
  }
}

// errorNomeImg writes the code's text into the given buffer and returns that buffer.
TEST(NomeImgText, EveryCodeHasItsTextAndUnknownCodesLeaveTheBuffer) {
  struct {
    int code;
    const char *text;
  } cases[] = {
      {-1, "No curly bracket found"},
      {-2, "A curly bracket has been opened but not closed"},
      {-3, "the sequence {# is not followed by either c or i"},
      {-10, "this is a time resolved sequence  but the number is not correct(odd for {|} or even for {||})"},
      {-11, "this is a time resolved sequence (or '|' not found) but the exposure is not correct esp = 1"},
      {-20, "the camera index is > 0 but {#c} is missing"},
      {-40, "the exposure number is not correct i.e.esp = 0 for {|b}"},
      {-41, "the exposure number is not correct i.e. esp=1 for {a|})"},
  };
  char buf[128];
  for (const auto &c : cases) EXPECT_STREQ(c.text, errorNomeImg(c.code, buf)) << c.code;
  // For a code with no text, -12 or 0, the buffer keeps its earlier content.
  strcpy(buf, "keep");
  EXPECT_STREQ("keep", errorNomeImg(-12, buf));
  EXPECT_STREQ("keep", errorNomeImg(0, buf));
}

}  // namespace
