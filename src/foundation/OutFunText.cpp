/*
 * Turns second counts into short duration texts and appends elapsed and estimated remaining time
 * to progress lines; TempoMancante formats both of its durations with DoubleSecToTime into local
 * 24-byte buffers.
 */
#include "foundation/OutFunText.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/TomTypes.h"

int DoubleSecToTime(char *buf, double s) {
  if (!buf) return 0;
  // !(s > 0) also takes NaN, since every comparison with NaN is false.
  if (!(s > 0)) {
    snprintf(buf, 16, "%02d:%02d.%03d", 0, 0, 0);
    return 0;
  }
  // Past this the hour count no longer fits an int.
  if (!std::isfinite(s) || s / 3600.0 >= 2147483648.0) {
    snprintf(buf, 16, "--");
    return 0;
  }
  int h = static_cast<int>(s / 3600.0);
  double r = s - 3600.0 * h;
  int m = static_cast<int>(r / 60.0);
  if (h > 23) {
    snprintf(buf, 16, "%dg%02dh%02dm", h / 24, h % 24, m);
    return 0;
  }
  int sec = static_cast<int>(r - 60.0 * m);
  if (h >= 1) {
    snprintf(buf, 16, "%02dh%02d:%02d", h, m, sec);
    return 0;
  }
  int ms = static_cast<int>((r - 60.0 * m - sec) * 1000.0);
  snprintf(buf, 16, "%02d:%02d.%03d", m, sec, ms);
  return 0;
}

int TempoMancante(int first, int last, int current, char *text, double start) {
  if (!text) return 0;
  double elapsed = omp_get_wtime() - start;
  char tTot[24], tEnd[24];
  DoubleSecToTime(tTot, elapsed);
  // Differences are taken in long long so that current - first and last - current cannot overflow
  // int; e.g. first 0, current 10, last 40 and 20 s elapsed give 30 * 20 / 10 = 60 s, "01:00.000".
  long long done = static_cast<long long>(current) - first;
  if (done == 0) {
    snprintf(tEnd, sizeof tEnd, "--");
  } else {
    long long left = static_cast<long long>(last) - current;
    DoubleSecToTime(tEnd, static_cast<double>(left) * elapsed / static_cast<double>(done));
  }
  size_t len = strnlen(text, MAX_CHAR - 1);
  text[len] = '\0';
  snprintf(text + len, MAX_CHAR - len, " ttot=%s -**- Time to end=%s", tTot, tEnd);
  return 0;
}
