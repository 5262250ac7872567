// Process configuration files: every parameter of one 2D PIV analysis read
// from a text file into a PIV_Input.
//
// Five versions, named by the tag on line 1: "%QV000N5" (newest), "%QV000D3"
// (presets), "%QV000I3" (simple), "%QV000N3" (complete) and "%QV00003"
// (oldest, with a window-schedule program). Syntax and line counting are
// those of foundation/Leggicfg.h: one item per line, value before the first
// comma, vectors in brackets, '%' lines are comments that count in the line
// numbers. Every version but "%QV000N5" is followed by the common expansion
// that turns its scalar settings into the per-iteration vectors:
//   numInitIt         largest length of the four window and step vectors
//   MaxDispInCCVec    {-2, -4}
//   FlagCalcVelVec    {FlagCalcVel}
//   SemiDimCalcVelVec {|SemiDimCalcVel|}; a negative SemiDimCalcVel s also
//                     sets flagAdaptive = -s (else 0)
//   FlagDirectCorrVec k = FlagDirectCorr: {0} for 0, else k + numInitIt - 1
//                     elements, all 0 but the last, which is 1 (a length
//                     below 1 is refused with the line of FlagDirectCorr)
//   FlagWindowingVec  h = FlagWindowing: {h} for h >= 0, else numInitIt zeros
//                     followed by -h
// The expansion runs inside the version readers below, at their end.
//
// Results of the readers: 0; -1000 the file cannot be opened (the record holds
// the defaults); -2000 unknown tag (TagProc holds the 8 characters read); -1 an
// empty file or no memory; otherwise minus the 1-based number of the file line
// that could not be read or holds a bad value (tag = line 1, comments
// counted). A schedule that the oldest format's program cannot build (window
// sizes <= 0, initial windows smaller than the final ones, no schedule entry
// left) and a "%QV000D3" preset outside 0..5 are bad values of their line.
//
// Ownership: the nine schedule vectors are C-allocator arrays owned by the
// record; release them with DeallocaVecsIvar. Every failure releases them and
// leaves them null (lengths as they were); the scalar fields read before a
// failure keep their values.
//
// Threads: the line readers keep their line buffer per thread, so different
// threads may read different files; one record is filled by one thread.
#pragma once

#include <cstdio>

struct PIV_Input;

// Resets the record with DefaultValues (the nine vector pointers are
// forgotten, not released: a caller reusing a record releases them first),
// reads the file at path and closes it. extra1, extra2: when given, two more
// integer lines read at the end of the oldest format (left untouched by the
// other versions).
int LeggiCfgPIVProc(const char *path, PIV_Input *in, int *extra1 = nullptr, int *extra2 = nullptr);

// Sets the nine vector pointers to null without releasing them (lengths
// untouched). -1 for no record, else 0.
int initVecsIvar(PIV_Input *in);
// Releases every non-null vector of the nine with free() and nulls it
// (lengths untouched). -1 for no record, else 0.
int DeallocaVecsIvar(PIV_Input *in);

// Version readers: f is open and positioned after the tag line, the record
// holds the defaults and null vectors. Same results as LeggiCfgPIVProc except
// -1000/-2000. On failure the vectors read so far are left in the record (the
// dispatcher releases them).
int LeggiCfgPIVProcQV000N5(FILE *f, PIV_Input *in);
int LeggiCfgPIVProcDum(FILE *f, PIV_Input *in);   // "%QV000D3"
int LeggiCfgPIVProcSemp(FILE *f, PIV_Input *in);  // "%QV000I3"
int LeggiCfgPIVProcComp(FILE *f, PIV_Input *in);  // "%QV000N3"
int LeggiCfgPIVProcOld(FILE *f, PIV_Input *in, int *extra1, int *extra2);  // "%QV00003"

// Window schedule of the oldest format: from the initial windows H0 x W0 down
// to Hf x Wf in I = max(passes along each axis) halving-like steps, then the
// final passes, with the steps and the count of final passes chosen by K,
// nLast and noRefine; J = in->NIterazioni. Fills HCellaVec, WCellaVec,
// HOverlapVec, WOverlapVec (all of one length; previous arrays, which must be
// null or C-allocator arrays, are released).
// Returns 0; -1 no memory (vectors untouched); for arguments that give no
// sound schedule -(2 + i), where i is the position of the item to blame among
// the first twelve items of the oldest format (H0 0, W0 1, Hf 2, Wf 3, stepH 4,
// stepW 5, stepHf 6, stepWf 7, K 8, FlagBordo 9, noRefine 10, nLast 11):
// window sizes <= 0, H0 < Hf or W0 < Wf, or a last index below 0 (blamed on
// nLast when it is non-zero, else on K).
int ProgrammaDivisioni(PIV_Input *in, int stepH, int stepW, int stepHf, int stepWf, int Hf,
                       int Wf, int H0, int W0, int nLast, int noRefine, int K);
