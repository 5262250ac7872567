#include <gtest/gtest.h>
#include "calibration/levmar.h"
TEST(Axb, Placeholder) { double a[4] = {0, 1, 1, 0}, b[2] = {2, 3}, x[2]; EXPECT_EQ(1, dAx_eq_b_LU_noLapack(a, b, x, 2, nullptr)); }
