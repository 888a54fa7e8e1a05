#include <gtest/gtest.h>

#include "decode/keypoint_heatmap.hpp"

TEST(PeakSearch, Placeholder) { SUCCEED(); }
