// The text of one of the error codes common to every step (Err_Comuni), for
// tests that compare a step's message with it.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/GestErr.h"

inline std::string CommonText(int code, ...) {
  char t[MAX_CHAR];
  va_list ap;
  va_start(ap, code);
  Err_Comuni(t, code, &ap);
  va_end(ap);
  return t;
}
