/*
 * Makes a unique /tmp directory from the prefix and returns it with a trailing '/', or empty on
 * failure.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <vector>

std::string TempDir(const char *prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data()) + "/";
}
