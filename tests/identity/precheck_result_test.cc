#include <gtest/gtest.h>

#include "identity/identity.h"

namespace {

// Every refusal of the pre-check gives the number it has always given; the
// causes that share a number keep it.
TEST(PrecheckResultTest, CausesKeepTheirNumbers) {
  const struct {
    PrecheckError error;
    int code;
  } rows[] = {
      {PrecheckError::kNone, 0},
      {PrecheckError::kNoArguments, -1},
      {PrecheckError::kOpenFailed, -1},
      {PrecheckError::kHeaderUnreadable, -1},
      {PrecheckError::kNoChipinfo, -1},
      {PrecheckError::kAiMismatch, -1},
      {PrecheckError::kCpuMismatch, -15},
      {PrecheckError::kVersionTooOld, -16},
      {PrecheckError::kBootloaderDegrade, -16},
      {PrecheckError::kImx334TooOld, -16},
      {PrecheckError::kLancerCamBTooOld, -16},
      {PrecheckError::kOrbitDomeQTooOld, -16},
  };
  for (const auto& row : rows) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
}

}  // namespace
