// Call log of the placeholder procedure drivers (see CalibDriverStubs.cpp).
#pragma once

struct CalibStubCalls {
  int cylA, cylSelfCal, perPiani, soloPiano, polRat;
  int lastArgs[3];
};
extern CalibStubCalls CalibStubLog;
