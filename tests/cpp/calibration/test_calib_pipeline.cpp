// Calibration from rendered images: detection, ordering, calibration and the
// reprojection check against the camera that rendered them.
#include <gtest/gtest.h>

#include <cmath>

#include "calib_test_util.h"
#include "calibration/Calibrazione.h"
#include "support/synth_calib_pipeline.h"

TEST(CalibrationPipeline, RenderedTargetGivesTheRenderingCamera) {
  SynthCalibScene scene;
  CalibHolder h;
  ASSERT_EQ(0, SynthCalibDetect(scene, h.get(), 14));
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(0, Stat(h.get(), 0));
  const int nodes = (2 * scene.half + 1) * (2 * scene.half + 1);
  EXPECT_EQ(3 * nodes, h->Npti);
  EXPECT_LT(h->Errrms, 0.05);
  EXPECT_NEAR(h->cost[0][8] / scene.cam.f, 1.0, 1e-3);
  const std::vector<double> truth = scene.cam.Row();
  for (int i = 2; i <= 4; ++i) EXPECT_NEAR(h->cost[0][i], truth[i], 2e-3) << i;
  EXPECT_NEAR(h->cost[0][9], scene.cam.X0, 1.0);
  EXPECT_NEAR(h->cost[0][10], scene.cam.Y0, 1.0);
}
