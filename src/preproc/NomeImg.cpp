/*
 * Expands image-name templates into a bounded buffer and classifies them. nomeImg walks the
 * template group by group, copying literal text through a Name that never overruns its buffer. It
 * expands number and exposure groups, stops at once on hard errors, and at the end checks the
 * camera, then the exposure, then returns any remembered soft code. The other functions read the
 * first '|' group, or find an image-number group with nomeImg's own scanning rule. No state is
 * shared.
 */
#include "preproc/NomeImg.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxWidth = 20;

// Appends n characters to the name; false when they (and the terminator)
// would not fit, in which case nothing is appended.
struct Name {
  char *out;
  size_t cap;
  size_t len;
  bool add(const char *s, size_t n) {
    // The +1 reserves the terminator: with cap 8 and len 5, n 2 fits (8 > 8 is false) while n 3 is
    // refused.
    if (len + n + 1 > cap) return false;
    memcpy(out + len, s, n);
    len += n;
    out[len] = '\0';
    return true;
  }
  bool addNumber(int v, int width) {
    char num[48];
    // Width 0 means no padding; width 5 and v 42 give "00042".
    int n = width > 0 ? snprintf(num, sizeof num, "%0*d", width, v) : snprintf(num, sizeof num, "%d", v);
    return n > 0 && add(num, (size_t)n);
  }
};

}  // namespace

const char *strnchr(const char *s, char c, size_t n) {
  for (size_t i = 0; i < n && s[i]; i++)
    if (s[i] == c) return s + i;
  return nullptr;
}

const char *revstrnchr(const char *start, char c, const char *from) {
  for (const char *p = from; p >= start; p--) {
    if (*p == c) return p;
    // Breaking here keeps p from ever moving before start.
    if (p == start) break;
  }
  return nullptr;
}

int checkBrackets(const char *s) {
  int d = 0;
  // Each '{' adds 1 and each '}' subtracts 1, so "{a}{" gives 1.
  for (; *s; s++) d += (*s == '{') - (*s == '}');
  return d;
}

int isTimeResolvedNomeImg(const char *t) {
  const char *bar = strchr(t, '|');
  if (!bar) return 3;
  // "{a|b}" and a leading bar give 0, "{|}" gives 1, "{||}" gives 2.
  if (bar == t || bar[-1] != '{') return 0;
  if (bar[1] == '}') return 1;
  if (bar[1] == '|') return 2;
  return 0;
}

int frameNomeImg(const char *t) {
  const char *bar = strchr(t, '|');
  if (!bar) return 0;
  const char *open = revstrnchr(t, '{', bar);
  const char *close = strchr(bar, '}');
  if (!open || !close) return -3;
  int r = 0;
  if (open + 1 != bar) r |= 1;
  // "{|b}": open+1 is bar, so bit 0 stays clear; bar[1] and close[-1] are 'b', so bit 1 is set,
  // giving 2.
  if (bar[1] != '}' && close[-1] != '|') r |= 2;
  return r;
}

int nomeImg(char *out, size_t outSize, const char *tmpl, int nImg, int esp, int camIdx,
            int camNum, int bothInFile) {
  if (!out || outSize == 0) return NOMEIMG_TOO_LONG;
  // Terminated at once, so every early return leaves a string.
  out[0] = '\0';
  Name name{out, outSize, 0};
  const bool exp1 = esp != 0;
  int remembered = 0;
  bool camUsed = false, espUsed = false;
  const char *pos = tmpl;
  for (;;) {
    const char *open = strchr(pos, '{');
    if (!open) {
      // An empty template is a valid (empty) name.
      if (pos == tmpl && *tmpl) remembered = NOMEIMG_NO_BRACKET;
      if (!name.add(pos, strlen(pos))) return NOMEIMG_TOO_LONG;
      break;
    }
    // close is searched from pos, not from open, so a '}' that stands before the '{' is found
    // first.
    const char *close = strchr(pos, '}');
    if (!close) return NOMEIMG_OPEN;
    if (!name.add(pos, (size_t)(open - pos))) return NOMEIMG_TOO_LONG;
    pos = close + 1;
    // A '}' before the '{' closes an empty group: nothing to expand.
    if (close < open) continue;
    const char *g = open + 1;              // group text [g, close)
    const size_t gLen = (size_t)(close - g);
    if (gLen >= 1 && g[0] == '#') {
      const char letter = gLen >= 2 ? g[1] : '\0';
      int width = 0;
      // Digits after the letter give the width, and the check inside the loop stops overflow:
      // "{#i5}" gives 5, while "{#i123}" reaches 123 and is refused.
      for (const char *d = g + 2; d < close && *d >= '0' && *d <= '9'; d++) {
        width = width * 10 + (*d - '0');
        if (width > kMaxWidth) return NOMEIMG_TOO_LONG;
      }
      if (letter == 'c') {
        if (!name.addNumber(camNum, width)) return NOMEIMG_TOO_LONG;
        camUsed = true;
      } else if (letter == 'i') {
        if (nImg >= 0 && !name.addNumber(nImg, width)) return NOMEIMG_TOO_LONG;
      } else {
        remembered = NOMEIMG_HASH;
      }
      continue;
    }
    const char *bar1 = strnchr(g, '|', gLen);
    if (!bar1) continue;  // dropped group
    const char *bar2 = strnchr(bar1 + 1, '|', (size_t)(close - bar1 - 1));
    if (bar1 == g) {
      // A mark is "{|}" (gLen 1) or "{||}" (the second bar right after the first).
      const bool mark = (gLen == 1) || (gLen == 2 && bar2 == g + 1);
      if (mark) {
        if (!bothInFile && nImg >= 0) {
          const bool odd = (nImg % 2) == 1;
          // With nImg 4 and "{|}", odd is false and gLen is 1, so the even number is refused.
          if (gLen == 1 ? !odd : odd) return NOMEIMG_TR_NUMBER;
        }
        espUsed = true;
        continue;
      }
      // "{|b}" has no text for exposure 0.
      if (!exp1) return NOMEIMG_ESP0;
    }
    if (exp1) {
      // "{a|}" and "{a||}" leave nothing for exposure 1.
      const bool empty = bar1 + 1 == close || (bar2 == bar1 + 1 && bar2 + 1 == close);
      if (empty) return NOMEIMG_ESP1;
      // Everything after the first bar is copied, including a second bar.
      if (!name.add(bar1 + 1, (size_t)(close - bar1 - 1))) return NOMEIMG_TOO_LONG;
      espUsed = true;
    } else {
      if (!name.add(g, (size_t)(bar1 - g))) return NOMEIMG_TOO_LONG;
    }
  }
  if (camIdx > 0 && !camUsed) return NOMEIMG_CAMERA;
  if (exp1 && !espUsed) return NOMEIMG_TR_EXPOSURE;
  return remembered;
}

int hasImageNumberNomeImg(const char *tmpl) {
  // The groups as nomeImg scans them (a '}' before its '{' closes an empty
  // group; a '{' without '}' ends the scan).
  for (const char *pos = tmpl;;) {
    const char *open = strchr(pos, '{');
    const char *close = open ? strchr(pos, '}') : nullptr;
    if (!close) return 0;
    pos = close + 1;
    // The test fails for a '}' before its '{', so such an empty group is skipped.
    if (close > open + 2 && open[1] == '#' && open[2] == 'i') return 1;
  }
}

char *errorNomeImg(int code, char *buf) {
  const char *t = nullptr;
  switch (code) {
    case NOMEIMG_NO_BRACKET: t = "No curly bracket found"; break;
    case NOMEIMG_OPEN: t = "A curly bracket has been opened but not closed"; break;
    case NOMEIMG_HASH: t = "the sequence {# is not followed by either c or i"; break;
    case NOMEIMG_TR_NUMBER:
      t = "this is a time resolved sequence  but the number is not correct(odd for {|} or even for {||})";
      break;
    case NOMEIMG_TR_EXPOSURE:
      t = "this is a time resolved sequence (or '|' not found) but the exposure is not correct esp = 1";
      break;
    case NOMEIMG_CAMERA: t = "the camera index is > 0 but {#c} is missing"; break;
    case NOMEIMG_ESP0: t = "the exposure number is not correct i.e.esp = 0 for {|b}"; break;
    case NOMEIMG_ESP1: t = "the exposure number is not correct i.e. esp=1 for {a|})"; break;
    case NOMEIMG_TOO_LONG:
      t = "the expanded name does not fit its buffer or a {#i}/{#c} width is above 20";
      break;
    default: return buf;
  }
  if (buf) strcpy(buf, t);
  return buf;
}
