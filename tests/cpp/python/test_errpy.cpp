// Error bridge: exception class and exact framed text per (kind, detail type).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ErrPy.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"
#include "py_env.h"

namespace {

struct Raised {
  PyObject *type = nullptr;
  std::string text;
};

// Takes the pending exception (there must be one) and returns its class and text.
Raised takeError() {
  Raised r;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  r.type = type;
  if (value) {
    PyObject *s = PyObject_Str(value);
    r.text = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
  }
  Py_XDECREF(value);
  Py_XDECREF(tb);
  Py_XDECREF(type);  // the exception classes are immortal builtins
  return r;
}

std::string head(const char *category) {
  return std::string("\n***  VeLIX   *** \n*** ") + category + " ***\n";
}

struct Case {
  long kind, type;
  PyObject **exc;  // class passed by the caller (address, the globals are set at init)
  PyObject **expectedClass;
  std::string expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << "kind " << c.kind << " type " << c.type; }

class ErrPyTable : public ::testing::TestWithParam<Case> {};

TEST_P(ErrPyTable, RaisesFramedMessage) {
  const Case &c = GetParam();
  snprintf(BufWraTmp, sizeof(BufWraTmp), "prepared detail");
  setErrorSetVizADIErr(0);
  EXPECT_EQ(VizADI_Err(c.kind, c.type, c.exc ? *c.exc : nullptr), (int)c.kind);
  Raised r = takeError();
  EXPECT_EQ(r.type, *c.expectedClass);
  EXPECT_EQ(r.text, c.expected);
  EXPECT_EQ(std::string(BufVizADIErr), c.expected);
  EXPECT_EQ(isErrorSetVizADIErr(1), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrPyTable,
    ::testing::Values(
        Case{-1005, 2, nullptr, &PyExc_RuntimeError,
             head("SetVect") + "Expected 2-4 elements in the input list\n"},
        Case{-1006, 2, nullptr, &PyExc_RuntimeError,
             head("SetWindowingVect") + "Expected 5 elements in the input list\n"},
        Case{-3, -3, nullptr, &PyExc_TypeError, head("General Error") + "Input should be a list\n"},
        // kind -3 is always a TypeError, whatever the detail type
        Case{-3, 2, nullptr, &PyExc_TypeError, head("General Error") + "Input should be a list\n"},
        Case{-1010, 1, nullptr, &PyExc_RuntimeError,
             head("SetImg") + "Expected a list of 2 images (2-D float32 arrays of one size)\n"},
        Case{-1011, -4, nullptr, &PyExc_RuntimeError, head("readCfg") + "Unknown error\n\n"},
        Case{-1011, -2, nullptr, &PyExc_RuntimeError, head("readCfg") + "prepared detail\n"},
        Case{-1000, -2, nullptr, &PyExc_RuntimeError, head("PIV_Run") + "Unknown error\n\n"},
        Case{-1000, 2, nullptr, &PyExc_RuntimeError, head("PIV_Run") + "Void images\n\n"},
        Case{-1014, -5, nullptr, &PyExc_TypeError, head("Stereo") + "Wrong type\n"},
        Case{-1015, -5, nullptr, &PyExc_TypeError, head("Anisotropic Diffusion") + "Wrong type\n"},
        Case{-1012, -1, &PyExc_ValueError, &PyExc_MemoryError,
             head("Calibration") + "Memory allocation\n\nprepared detail\n"},
        Case{-1012, 3, &PyExc_ValueError, &PyExc_ValueError, head("Calibration") + "Point not found\n"},
        Case{-1012, -4, nullptr, &PyExc_RuntimeError,
             head("Calibration") + "The chosen plane (or camera) is outside the boundaries\n"},
        Case{-1012, 4, nullptr, &PyExc_RuntimeError,
             head("Calibration") + "The minimum number of cameras is 1\n"},
        Case{-1013, -2, nullptr, &PyExc_RuntimeError, head("Vovez Piv") + "prepared detail\n"},
        // a kind outside the table gets a heading of its own, never stale text
        Case{-4242, 2, nullptr, &PyExc_RuntimeError, head("Error") + "Unknown error\n\n"}));

TEST(ErrPyBridge, CoreErrorCarriesProcessText) {
  VizADI_Err(-1000, 1, nullptr, -6);
  Raised r = takeError();
  char expected[MAX_CHAR] = "";
  Err_PivProcess(-6, expected);
  EXPECT_EQ(r.type, PyExc_RuntimeError);
  EXPECT_EQ(r.text, head("PIV_Run") + "Error from VeLIX-PIV library\n\n" + expected + "\n");
  EXPECT_NE(r.text.find("more than 75% of the vectors"), std::string::npos);
  isErrorSetVizADIErr(1);
}

// A run that ended with too few vectors: the cause line of its result record
// follows the core's text, once and only when a record with refused windows
// is given.
TEST(ErrPyBridge, CoreErrorCarriesTheCauseOfItsRun) {
  OutputVar out;
  InitOutVar(&out);
  out.Rejected = PivWindowRejections{225, 225, 200, 2.0f, 3.0f};
  char text[MAX_CHAR] = "", cause[MAX_CHAR] = "";
  Err_PivProcess(-5, text);
  Err_PivProcessCause(-5, &out, cause);
  ASSERT_STRNE(cause, "");
  const std::string lead = head("PIV_Run") + "Error from VeLIX-PIV library\n\n" + text + "\n";

  VizADI_Err(-1000, 1, nullptr, -5, &out);
  EXPECT_EQ(takeError().text, lead + cause + "\n");
  // Without the record, or for another code, the text is the core's alone.
  VizADI_Err(-1000, 1, nullptr, -5);
  EXPECT_EQ(takeError().text, lead);
  char memory[MAX_CHAR] = "";
  Err_PivProcess(-1, memory);
  VizADI_Err(-1000, 1, nullptr, -1, &out);
  EXPECT_EQ(takeError().text,
            head("PIV_Run") + "Error from VeLIX-PIV library\n\n" + memory + "\n");
  isErrorSetVizADIErr(1);
}

TEST(ErrPyBridge, FlagDiscipline) {
  setErrorSetVizADIErr(0);
  EXPECT_EQ(isErrorSetVizADIErr(1), 0);
  VizADI_Err(-1005, 2, nullptr);
  PyErr_Clear();
  EXPECT_EQ(isErrorSetVizADIErr(0), 1);  // reads, keeps
  EXPECT_EQ(isErrorSetVizADIErr(1), 1);  // reads, clears
  EXPECT_EQ(isErrorSetVizADIErr(1), 0);
}

TEST(ErrPyBridge, WrapperTestSeesForeignPendingError) {
  setErrorSetVizADIErr(0);
  PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
  EXPECT_TRUE(velixWrapperFailed());
  PyErr_Clear();
  EXPECT_FALSE(velixWrapperFailed());
}

TEST(ErrPyBridge, LongDetailIsCutTo1023Characters) {
  std::string longText(1000, 'x');
  snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", longText.c_str());
  VizADI_Err(-1012, -1, nullptr);
  Raised r = takeError();
  EXPECT_EQ(r.text.size(), 1023u);
  EXPECT_EQ(r.type, PyExc_MemoryError);
  isErrorSetVizADIErr(1);
}

struct CfgCase {
  int code;
  const char *path;
  const char *tag;
  const char *expected;
};

void PrintTo(const CfgCase &c, std::ostream *os) { *os << "code " << c.code << " " << c.path; }

class ErrPyReadingCfg : public ::testing::TestWithParam<CfgCase> {};

TEST_P(ErrPyReadingCfg, Text) {
  const CfgCase &c = GetParam();
  EXPECT_EQ(errReadingCfg(c.code, c.path, c.tag), c.code);
  EXPECT_STREQ(BufWraTmp, c.expected);
}

// An unterminated tag buffer: only its first eight characters may be read.
const char kRawTag[10] = {'%', 'Q', 'V', '0', '0', '0', 'N', '9', 'Z', 'Z'};

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrPyReadingCfg,
    ::testing::Values(
        CfgCase{-12, "p.cfg", "%QV000N5", "Error reading line 12 of cfg file p.cfg"},
        // The system's reason follows a file that cannot be opened.
        CfgCase{-1000, "no/such/a.cfg", "%QV000N5",
                "Error opening the cfg file:no/such/a.cfg (cannot be opened: No such file or "
                "directory)"},
        CfgCase{-2000, "b.cfg", "%QV000N9 and more",
                "Error reading TAG of the .cfg file b.cfg or TAG \"%QV000N9\" unknown"},
        CfgCase{-2000, "c.cfg", kRawTag,
                "Error reading TAG of the .cfg file c.cfg or TAG \"%QV000N9\" unknown"},
        // Bytes of a binary file: shown escaped, never raw.
        CfgCase{-2000, "d.cfg", "\x89PNG\r\n\x1a\\",
                "Error reading TAG of the .cfg file d.cfg or TAG \"\\x89PNG\\x0d\\x0a\\x1a\\x5c\" unknown"}));

// A message with bytes that are not UTF-8 (a file name from a foreign file
// system) still reaches Python, the bytes escaped.
TEST(ErrPyMessages, BytesThatAreNotUtf8AreEscaped) {
  snprintf(BufWraTmp, sizeof(BufWraTmp), "Error opening the cfg file:caf\xe9.cfg");
  VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
  Raised r = takeError();
  EXPECT_EQ(r.type, PyExc_RuntimeError);
  EXPECT_NE(r.text.find("caf\\xe9.cfg"), std::string::npos) << r.text;
  isErrorSetVizADIErr(1);
}

}  // namespace
