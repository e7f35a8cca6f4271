/*
 * Turns the installer's typed causes into the plain numbers its entry points return. A run's own
 * cause maps straight to a number, while a component's failure is first mapped by its family's
 * result_code and then merged with the component's bit and, for the writer, kWriterFailure. These
 * are pure functions without shared state, so they can be called in any order.
 */
#include "install/install_result.h"

#include "install/install.h"

namespace {

// The one place where a component's cause, the writer's mark and the
// component's bit make one number: the bits do not overlap the codes.
int combine_failure(int cause, bool writer, ComponentKind component) {
  // The codes reach at most 17, below the lowest bit, 0x80, so OR loses nothing. A kernel whose
  // flash write fails gives 10 | 0x800 | 0x200 = 0xA0A; a CRC mismatch on its read-back gives 14 |
  // 0x200 = 0x20E.
  return cause | (writer ? kWriterFailure : 0) | component_bit(component);
}

}  // namespace

// Only a value outside an enum gets past its switch below; it reads as the
// family's plainest failure, never as success.

int result_code(RunError error) {
  switch (error) {
    case RunError::kNone: return kRunOk;
    case RunError::kHeaderUnreadable:
    case RunError::kBootTextsShort:
    case RunError::kImageShort: return kRunHeaderUnreadable;
    case RunError::kPackageCorrupt:
    case RunError::kImageUnreadable:
    case RunError::kImageMismatch: return kRunPackageCorrupt;
    case RunError::kNoMtd:
    case RunError::kNoFsInBootArgs:
    case RunError::kNoKerInBootCmd: return kRunNoMtd;
    case RunError::kNoKernel: return kRunNoKernel;
    case RunError::kBankMismatch:
    case RunError::kNoRootfs: return kRunBankMismatch;
    // 18 is used by neither the writer nor the read-back, so it stays distinct from a read-back
    // failure of a component that has no bit.
    case RunError::kBootArgsWrite:
    case RunError::kUnprovedMarkWrite: return kRunBootArgsWrite;
  }
  return kRunHeaderUnreadable;
}

int result_code(WriteError error) {
  switch (error) {
    case WriteError::kNone: return kWriteOk;
    case WriteError::kEraseFailed: return kWriteEraseFailed;
    case WriteError::kOpenFlash: return kWriteOpenFlash;
    case WriteError::kGetInfo: return kWriteGetInfo;
    case WriteError::kUnknownFlash: return kWriteUnknownFlash;
    case WriteError::kOpenInput: return kWriteOpenInput;
    case WriteError::kNoPageBuffer: return kWriteNoPageBuffer;
    case WriteError::kDoesNotFit: return kWriteDoesNotFit;
    case WriteError::kBadBlockQuery: return kWriteBadBlockQuery;
    case WriteError::kInputError: return kWriteInputError;
    case WriteError::kFlashWrite: return kWriteFlashWrite;
    case WriteError::kPartial: return kWritePartial;
  }
  return kWriteEraseFailed;
}

int result_code(VerifyError error) {
  switch (error) {
    case VerifyError::kNone: return kVerifyOk;
    // Several numbers here equal the writer's for the same cause; only kWriterFailure tells them
    // apart, as in 0xA02 against 0x202 for a kernel partition that cannot be opened.
    case VerifyError::kOpenFlash: return kVerifyOpenFlash;
    case VerifyError::kGetInfo: return kVerifyGetInfo;
    case VerifyError::kUnknownFlash: return kVerifyUnknownFlash;
    case VerifyError::kBadBlockQuery: return kVerifyBadBlockQuery;
    case VerifyError::kReadFailed: return kVerifyReadFailed;
    case VerifyError::kPartial: return kVerifyPartial;
    case VerifyError::kCrcMismatch:
    case VerifyError::kNotWholePages: return kVerifyCrcMismatch;
    case VerifyError::kNoPartition: return kVerifyNoPartition;
    case VerifyError::kRecordWrite: return kVerifyRecordWrite;
  }
  return kVerifyCrcMismatch;
}

int result_code(ReleaseError error) {
  switch (error) {
    case ReleaseError::kNone: return 0;
    // Both causes give the same number, so a caller that must tell a timeout from an unreadable
    // mount table needs the enum.
    case ReleaseError::kMountTableUnreadable:
    case ReleaseError::kTimedOut: return kReleaseFailed;
  }
  return kReleaseFailed;
}

int component_bit(ComponentKind component) {
  switch (component) {
    // No bit is set, so a failure of such a component carries its bare code, plus kWriterFailure
    // if the writer failed.
    case ComponentKind::kOther: return 0;
    case ComponentKind::kBootloader: return kBootloaderBit;
    case ComponentKind::kKernel: return kKernelBit;
    case ComponentKind::kRootfs: return kRootfsBit;
    case ComponentKind::kAi: return kAiBit;
  }
  return 0;
}

ComponentKind component_of_slot(UpfwSlot slot) {
  switch (slot) {
    case SLOT_CMD:
    case SLOT_TOOL: return ComponentKind::kOther;
    // Both bootloader slots share one kind, so the final number does not say which of the two
    // failed.
    case SLOT_BLD:
    case SLOT_BLD2: return ComponentKind::kBootloader;
    case SLOT_KER: return ComponentKind::kKernel;
    case SLOT_FS: return ComponentKind::kRootfs;
    case SLOT_AI: return ComponentKind::kAi;
  }
  return ComponentKind::kOther;
}

// Meant for real failures only: kNone would still give kWriterFailure and the component's bit,
// which is not zero. RunOutcome::component_failed filters kNone out before calling.
int component_failure_code(ComponentKind component, WriteError error) {
  return combine_failure(result_code(error), true, component);
}

int component_failure_code(ComponentKind component, VerifyError error) {
  return combine_failure(result_code(error), false, component);
}
