// Constant arrays of known cameras for the camera-model tests, built from
// their documented layout (not from the models' own initialisation).
#pragma once

#include <vector>

// Pinhole camera: Euler angles a1..a3 (rad), translation T1..T3, focal length
// f, principal point X0, Y0, radial k1, k2 and tangential p1, p2 distortion,
// aspect sx and pixel size pix.
struct PinholeCam {
  double a1, a2, a3, T1, T2, T3, f, X0, Y0, k1, k2, p1, p2, sx, pix;
};

// The 28-element constant array of the pinhole model (sign of the image axis
// at [1], Scheimpflug angles b1, b2 at [11], [12]), rotation matrix filled in.
std::vector<double> PinholeConstants(const PinholeCam &c, double sign = 1, double b1 = 0,
                                     double b2 = 0);

// A distortion-free pinhole with its projection centre at C (world units):
// focal length 50, principal point (640, 512), pixel size 0.01.
std::vector<double> PinholeLookingFrom(double a1, double a2, double a3, const double C[3]);

std::vector<float> ToFloat(const std::vector<double> &v);
