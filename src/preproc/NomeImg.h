// Image-name templates of the pre-processing job.
//
// A template is file-name text with groups in curly brackets:
//   {#i} {#i5}   the image number, zero-padded to 5 digits; nothing for a
//                negative number (a minimum image has none)
//   {#c} {#c2}   the camera number, printed the same way
//   {a|b}        text a for exposure 0, text b for exposure 1
//   {|}  {||}    nothing; a time-resolved sequence of odd ({|}) or even
//                ({||}) image numbers
//   {other}      any other group without '|' is dropped
// Text outside groups is copied. Widths above 20 digits are refused.
//
// Thread safety: no state; every function may run in many threads at once.
#pragma once

#include <cstddef>

// nomeImg results besides 0.
constexpr int NOMEIMG_NO_BRACKET = -1;     // no group at all (the name is still copied)
constexpr int NOMEIMG_OPEN = -2;           // '{' without '}'
constexpr int NOMEIMG_HASH = -3;           // {# not followed by c or i (rest still expanded)
constexpr int NOMEIMG_TR_NUMBER = -10;     // odd/even number does not fit {|} / {||}
constexpr int NOMEIMG_TR_EXPOSURE = -11;   // exposure 1 but no exposure group
constexpr int NOMEIMG_CAMERA = -20;        // camera index > 0 without {#c}
constexpr int NOMEIMG_ESP0 = -40;          // exposure 0 with {|b}
constexpr int NOMEIMG_ESP1 = -41;          // exposure 1 with {a|}
constexpr int NOMEIMG_TOO_LONG = -42;      // width above 20 or the name does not fit out

// Expands tmpl into out (outSize bytes, always terminated when outSize > 0;
// nothing is written past it) for image number nImg, exposure esp (0, any
// other value counts as 1), camera index camIdx (position in the job's
// list) and camera number camNum (printed by {#c}); bothInFile != 0 lifts
// the odd/even rule of {|} and {||}. 0 or a code above; on failure out holds
// the part composed so far. Codes that stop the scan at once: -2, -10, -40,
// -41, -42; at the end -20, then -11, then a remembered -3 or -1.
int nomeImg(char *out, size_t outSize, const char *tmpl, int nImg, int esp, int camIdx,
            int camNum, int bothInFile);

// 3 no '|'; else by the first '|': 0 when the character before it is not '{'
// ("{a|b}", or the bar first), 1 for "{|}", 2 for "{||}", 0 otherwise.
int isTimeResolvedNomeImg(const char *tmpl);
// 0 no '|'; -3 no '{' before the first '|' or no '}' after it; else bit 0
// when text stands between that '{' and the bar, bit 1 when text stands
// between the bar and the next '}': "{a|b}" 3, "{a|}" 1, "{|b}" 2, "{|}" 0.
int frameNomeImg(const char *tmpl);
// 1 when nomeImg expands an image-number group ({#i}, {#i5}) of tmpl, else
// 0: without one every image number names the same file.
int hasImageNumberNomeImg(const char *tmpl);
// Number of '{' minus number of '}'.
int checkBrackets(const char *s);
// First c among the first n characters of s (stops at the terminator), or NULL.
const char *strnchr(const char *s, char c, size_t n);
// Last c at or before from, searching back to start, or NULL.
const char *revstrnchr(const char *start, char c, const char *from);
// Copies the text of a nomeImg code into buf (at least 128 bytes) and returns
// buf; for a code without a text buf is left unchanged.
char *errorNomeImg(int code, char *buf);
