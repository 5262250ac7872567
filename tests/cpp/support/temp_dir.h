// Fresh temporary folders for tests that write files.
#pragma once

#include <string>

// Creates a new folder /tmp/<prefix>XXXXXX and returns its path with a
// trailing '/'; an empty string when it cannot be created.
std::string TempDir(const char *prefix);
