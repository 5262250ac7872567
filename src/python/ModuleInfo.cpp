/*
 * Builds the banner texts at compile time by joining the version and credits macros, and picks one
 * by module number; every returned pointer points into a static array.
 */
#include "ModuleInfo.h"

#include "foundation/TomTypes.h"

#define VELIX_LIB_VERSION "5.6.084 - 3.4.2026"
#define VELIX_CREDITS "VeLIX-PIV engine developers\n"

static const char kProduct[] = "VeLIX 0.2.12 - 2026";
static const char kLibrary[] = "Version " VELIX_LIB_VERSION "\n" VELIX_CREDITS;
static const char kCalib[] = VELIX_LIB_VERSION "  - \n" VELIX_CREDITS;

const char *Version(Moduli kind) {
  switch ((int)kind) {
    case 0: return kProduct;
    case 1: return kLibrary;
    case 15: return kCalib;
    // sizeof counts the terminator (9), so minus 1 skips the 8 characters of "Version " and the
    // text starts at the version number, sharing kLibrary's storage.
    default: return kLibrary + sizeof("Version ") - 1;
  }
}

int SizeOfReal(void) { return (int)sizeof(Tom_Real); }
