#include "install/install_result.h"

#include <gtest/gtest.h>

#include "install/install.h"

namespace {

// Every cause of a run gives the number the run has always returned; causes
// that share a number keep it.
TEST(InstallResultTest, RunCausesKeepTheirNumbers) {
  const struct {
    RunError error;
    int code;
  } rows[] = {
      {RunError::kNone, 0},
      {RunError::kHeaderUnreadable, -1},
      {RunError::kBootTextsShort, -1},
      {RunError::kImageShort, -1},
      {RunError::kPackageCorrupt, -2},
      {RunError::kImageUnreadable, -2},
      {RunError::kImageMismatch, -2},
      {RunError::kNoMtd, -4},
      {RunError::kNoFsInBootArgs, -4},
      {RunError::kNoKerInBootCmd, -4},
      {RunError::kNoKernel, -9},
      {RunError::kBankMismatch, -10},
      {RunError::kNoRootfs, -10},
      {RunError::kBootArgsWrite, 18},
      {RunError::kUnprovedMarkWrite, 18},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
    const RunOutcome result = row.error;
    EXPECT_EQ(result.code(), row.code);
    EXPECT_EQ(result.ok(), row.code == 0);
  }
}

// The writer's causes and the verification's, numbered as before: the open
// failures of both are 2, the CRC mismatch and the refusal of a component
// that is no whole number of pages are both 14.
TEST(InstallResultTest, WriteAndVerifyCausesKeepTheirNumbers) {
  const struct {
    WriteError error;
    int code;
  } writes[] = {
      {WriteError::kNone, 0},         {WriteError::kEraseFailed, 1},  {WriteError::kOpenFlash, 2},
      {WriteError::kGetInfo, 3},      {WriteError::kUnknownFlash, 4}, {WriteError::kOpenInput, 5},
      {WriteError::kNoPageBuffer, 6}, {WriteError::kDoesNotFit, 7},   {WriteError::kBadBlockQuery, 8},
      {WriteError::kInputError, 9},   {WriteError::kFlashWrite, 10},  {WriteError::kPartial, 11},
  };
  for (const auto& row : writes) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
  const struct {
    VerifyError error;
    int code;
  } verifies[] = {
      {VerifyError::kNone, 0},         {VerifyError::kOpenFlash, 2},     {VerifyError::kGetInfo, 3},
      {VerifyError::kUnknownFlash, 4}, {VerifyError::kBadBlockQuery, 8}, {VerifyError::kReadFailed, 12},
      {VerifyError::kPartial, 13},     {VerifyError::kCrcMismatch, 14},  {VerifyError::kNotWholePages, 14},
      {VerifyError::kNoPartition, 15}, {VerifyError::kRecordWrite, 17},
  };
  for (const auto& row : verifies) EXPECT_EQ(result_code(row.error), row.code) << static_cast<int>(row.error);
  EXPECT_EQ(result_code(ReleaseError::kNone), 0);
  EXPECT_EQ(result_code(ReleaseError::kMountTableUnreadable), -17);
  EXPECT_EQ(result_code(ReleaseError::kTimedOut), -17);
}

// A component's failure: the cause, 0x800 for the writer, and the bit of
// the component its slot holds (none for "cmd" and "tool").
TEST(InstallResultTest, ComponentFailuresCombineCauseWriterMarkAndBit) {
  const struct {
    UpfwSlot slot;
    WriteError write;
    VerifyError verify;
    int write_code;
    int verify_code;
  } rows[] = {
      {SLOT_CMD, WriteError::kEraseFailed, VerifyError::kOpenFlash, 0x801, 0x002},
      {SLOT_BLD, WriteError::kDoesNotFit, VerifyError::kNotWholePages, 0x907, 0x10E},
      {SLOT_KER, WriteError::kOpenFlash, VerifyError::kReadFailed, 0xA02, 0x20C},
      {SLOT_FS, WriteError::kFlashWrite, VerifyError::kCrcMismatch, 0xC0A, 0x40E},
      {SLOT_TOOL, WriteError::kPartial, VerifyError::kRecordWrite, 0x80B, 0x011},
      {SLOT_BLD2, WriteError::kBadBlockQuery, VerifyError::kPartial, 0x908, 0x10D},
      {SLOT_AI, WriteError::kInputError, VerifyError::kNoPartition, 0x889, 0x08F},
  };
  for (const auto& row : rows) {
    const ComponentKind component = component_of_slot(row.slot);
    EXPECT_EQ(component_failure_code(component, row.write), row.write_code) << row.slot;
    EXPECT_EQ(component_failure_code(component, row.verify), row.verify_code) << row.slot;
    const RunOutcome written = RunOutcome::component_failed(component, row.write);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.code(), row.write_code);
    EXPECT_EQ(RunOutcome::component_failed(component, row.verify).code(), row.verify_code);
  }
  // A component that did not fail leaves the run's success as it is.
  EXPECT_TRUE(RunOutcome::component_failed(ComponentKind::kRootfs, WriteError::kNone).ok());
  EXPECT_EQ(RunOutcome::component_failed(ComponentKind::kAi, VerifyError::kNone).code(), 0);
}

}  // namespace
