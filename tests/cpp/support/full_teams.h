// Full OpenMP teams for the tests of the parallel loops: the minimum work per
// thread divided away and the free-core estimate replaced, so that a loop
// asked for n threads gets n even on small inputs and a loaded machine.
// ParTeamNowLargestForTest() then tells the team a sized loop really took.
#pragma once

#include <omp.h>

#include "foundation/ParTeam.h"

class FullTeams {
 public:
  FullTeams() : before_(omp_get_max_threads()) {
    ParTeamSizeScaleForTest(1L << 30);
    ParFreeCoreCapForTest(1 << 16);
    ParTeamNowLargestForTest();
  }
  ~FullTeams() {
    ParFreeCoreCapForTest(0);
    ParTeamSizeScaleForTest(1);
    omp_set_num_threads(before_);
  }
  FullTeams(const FullTeams &) = delete;
  FullTeams &operator=(const FullTeams &) = delete;

 private:
  int before_;
};
