// Checks for texts that carry clock readings: the fixed part must match
// exactly, the varying fields only by their form (digits, a ctime date).
#pragma once

#include <string>

// True when text has the length of shape and equals it character for
// character, except that every '#' in shape stands for one decimal digit.
inline bool MatchesShape(const std::string &text, const std::string &shape) {
  if (text.size() != shape.size()) return false;
  for (size_t k = 0; k < shape.size(); ++k) {
    const char c = text[k];
    if (shape[k] == '#' ? (c < '0' || c > '9') : c != shape[k]) return false;
  }
  return true;
}

// True when date is a date as ctime writes it, without its line end:
// "Www Mmm dd hh:mm:ss yyyy", an English day and month name and the day of
// the month padded with a space.
inline bool IsCtimeDate(const std::string &date) {
  static const std::string kDays = "Sun Mon Tue Wed Thu Fri Sat ";
  static const std::string kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (date.size() != 24) return false;
  const size_t day = kDays.find(date.substr(0, 4)), month = kMonths.find(date.substr(4, 4));
  if (day == std::string::npos || day % 4 != 0 || month == std::string::npos || month % 4 != 0)
    return false;
  // The day of the month: " 1" .. "31".
  std::string rest = date.substr(8);
  if (rest[0] == ' ') rest[0] = '0';
  return MatchesShape(rest, "## ##:##:## ####") && rest.compare(0, 2, "00") != 0;
}

// text with every "%d" replaced by the folder d: the expected texts of the
// job tests name their files under the test's own folder.
inline std::string WithFolder(std::string text, const std::string &d) {
  for (size_t p; (p = text.find("%d")) != std::string::npos;) text.replace(p, 2, d);
  return text;
}
