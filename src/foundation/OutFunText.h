// Short duration texts for the progress lines of the batch jobs.
#pragma once

// Writes the duration of s seconds into buf and returns 0. The form follows
// the magnitude (truncated, never rounded up):
//   below 1 h     "mm:ss.mmm"   (75.25 -> "01:15.250")
//   1 h to 1 day  "hhhmm:ss"    (3725.5 -> "01h02:05")
//   from 1 day    "DgHHhMMm"    (90061 -> "1g01h01m")
// 0, negative and NaN durations give "00:00.000"; infinite durations and
// durations too long for the day count (2^31 hours and more) give "--".
// buf must hold 16 bytes (the longest text has 15 characters); below 100
// days the text has at most 9 characters.
// Reentrant.
int DoubleSecToTime(char *buf, double s);

// Appends " ttot=<elapsed> -**- Time to end=<remaining>" to text, a
// terminated line in a MAX_CHAR buffer, never writing past that buffer (the
// append is cut). elapsed is omp_get_wtime() - start; remaining is
// (last - current) * elapsed / (current - first), shown as "--" while no
// item is done (current == first). Returns 0. Reentrant.
int TempoMancante(int first, int last, int current, char *text, double start);
