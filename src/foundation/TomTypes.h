// Basic types and sizes shared by every layer of the engine.
#pragma once

// Working real type of images, fields and single-precision camera models.
typedef float Tom_Real;
// Real type of the image pre-processing step.
typedef double imgPre_Real;

// Size of every message and path buffer of the configuration records.
#define MAX_CHAR 1024

// Progress callback of the engine and of the kernels it drives:
// Out(value, code, state). The engine reports code 0 after the first pass and
// after every iteration (value ItAtt, state its working state; a non-zero
// result stops the run) and code 3 after every correlation pass; the
// resampling kernels report code 1 (value the fraction done, state null).
// Only the result of code 0 is used.
typedef int (*fptrOut)(Tom_Real value, int code, void *state);
