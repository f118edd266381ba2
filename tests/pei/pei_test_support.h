// Shared fixture of the PEI module tests: a virtual board with an H-series PCH and fresh
// identification caches, and a fake PEI core with its read-only variable PPI.
#pragma once

#include <gtest/gtest.h>

#include "board_pei.h"
#include "fake_pei.h"
#include "pch_library.h"
#include "virtual_board.h"

namespace peitest {

class PeiTest : public ::testing::Test {
protected:
  PeiTest() { PchLibraryResetState(); }

  sim::VirtualBoard board;
  FakePei pei;
};

} // namespace peitest
