#include <gtest/gtest.h>

#include "package/upfw.h"

namespace {

// Every failure of the package steps, of the extraction and of --analysis
// gives the number it has always given: the extraction's CRC mismatch
// alone is -2, so that its caller can word it apart.
TEST(PackageResultTest, CausesKeepTheirNumbers) {
  const struct {
    PackageError error;
    int code;
  } steps[] = {
      {PackageError::kNone, 0},         {PackageError::kNoPath, -1},     {PackageError::kOpenFailed, -1},
      {PackageError::kStatFailed, -1},  {PackageError::kTooShort, -1},   {PackageError::kHeaderUnreadable, -1},
      {PackageError::kSeekFailed, -1},  {PackageError::kReadFailed, -1}, {PackageError::kFileChanged, -1},
      {PackageError::kCrcMismatch, -1},
  };
  for (const auto& row : steps) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
  const struct {
    ExtractError error;
    int code;
  } extracts[] = {
      {ExtractError::kNone, 0},         {ExtractError::kNoOutPath, -1},    {ExtractError::kTempCreate, -1},
      {ExtractError::kSeekFailed, -1},  {ExtractError::kReadFailed, -1},   {ExtractError::kWriteFailed, -1},
      {ExtractError::kChmodFailed, -1}, {ExtractError::kRenameFailed, -1}, {ExtractError::kCrcMismatch, -2},
  };
  for (const auto& row : extracts) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
  const struct {
    AnalysisError error;
    int code;
  } analyses[] = {
      {AnalysisError::kNone, 0},
      {AnalysisError::kNoPath, -1},
      {AnalysisError::kOpenFailed, -1},
      {AnalysisError::kStatFailed, -1},
      {AnalysisError::kTooShort, -1},
      {AnalysisError::kHeaderUnreadable, -1},
      {AnalysisError::kCommandMismatch, -1},
      {AnalysisError::kCommandNotWritten, -1},
  };
  for (const auto& row : analyses) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
}

}  // namespace
