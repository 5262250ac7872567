// Basic types and sizes shared by every layer of the engine.
#pragma once

// Working real type of images, fields and single-precision camera models.
typedef float Tom_Real;
// Real type of the image pre-processing step.
typedef double imgPre_Real;

// Size of every message and path buffer of the configuration records.
#define MAX_CHAR 1024
