// The installer's results: one enum per family, naming each cause, and one
// result_code() per family that gives the number the entry points return
// (the constants in install.h). Causes that share a number keep names of
// their own. Each result_code() is a switch without a default, so a new
// cause does not build until it has its number.
#pragma once

#include "package/upfw.h"

// Why UPFW_run_update stopped before or after its components.
enum class RunError {
  kNone,
  kHeaderUnreadable,   // image_get_header_info failed
  kBootTextsShort,     // no memory for the boot texts
  kImageShort,         // no memory for a component held in memory
  kPackageCorrupt,     // the package's CRC check failed
  kImageUnreadable,    // a component held in memory could not be read
  kImageMismatch,      // a component held in memory is not the proved one
  kNoMtd,              // /proc/mtd could not be searched
  kNoFsInBootArgs,     // bootargs has no "=fs"
  kNoKerInBootCmd,     // bootcmd has no "ker"
  kNoKernel,           // the package has no kernel
  kBankMismatch,       // bootargs' bank is not the running one
  kNoRootfs,           // the package has no root filesystem
  kBootArgsWrite,      // the new boot texts could not be stored
  kUnprovedMarkWrite,  // the bank about to be written could not be named unproved (number of kBootArgsWrite)
};

// Why nand_flash_write_file or nand_flash_check_fit failed.
enum class WriteError {
  kNone,
  kEraseFailed,
  kOpenFlash,
  kGetInfo,
  kUnknownFlash,
  kOpenInput,
  kNoPageBuffer,
  kDoesNotFit,
  kBadBlockQuery,
  kInputError,
  kFlashWrite,
  kPartial,
};

// Why nand_flash_verify failed, and the run's refusal of a component that
// its read-back could never prove.
enum class VerifyError {
  kNone,
  kOpenFlash,
  kGetInfo,
  kUnknownFlash,
  kBadBlockQuery,
  kReadFailed,
  kPartial,
  kCrcMismatch,
  kNotWholePages,  // refused before the erase with the CRC mismatch's number
  kNoPartition,
  kRecordWrite,
};

// Why release_ai_partition gave up.
enum class ReleaseError {
  kNone,
  kMountTableUnreadable,
  kTimedOut,
};

// The component a failure belongs to; each but kOther has a bit in the
// run's result.
enum class ComponentKind {
  kOther,
  kBootloader,
  kKernel,
  kRootfs,
  kAi,
};

[[nodiscard]] int result_code(RunError error);
[[nodiscard]] int result_code(WriteError error);
[[nodiscard]] int result_code(VerifyError error);
[[nodiscard]] int result_code(ReleaseError error);
[[nodiscard]] int component_bit(ComponentKind component);
[[nodiscard]] ComponentKind component_of_slot(UpfwSlot slot);

// A component's failure as the run reports it: the writer's code with
// kWriterFailure, or the verification's code, and the component's bit.
[[nodiscard]] int component_failure_code(ComponentKind component, WriteError error);
[[nodiscard]] int component_failure_code(ComponentKind component, VerifyError error);

// What a run ends with: success, a cause of its own, or one component's
// failure in the writer or the read-back.
class [[nodiscard]] RunOutcome {
 public:
  // A cause of the run's own converts implicitly: `return RunError::kNoKernel;`.
  RunOutcome(RunError error) : code_(result_code(error)), ok_(error == RunError::kNone), cause_(error) {}
  static RunOutcome component_failed(ComponentKind component, WriteError error) {
    if (error == WriteError::kNone) return RunError::kNone;
    return RunOutcome(component_failure_code(component, error));
  }
  static RunOutcome component_failed(ComponentKind component, VerifyError error) {
    if (error == VerifyError::kNone) return RunError::kNone;
    return RunOutcome(component_failure_code(component, error));
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // The number UPFW_run_update returns.
  [[nodiscard]] int code() const { return code_; }
  // The run's own cause; kNone for success and for a component's failure.
  [[nodiscard]] RunError cause() const { return cause_; }

 private:
  explicit RunOutcome(int failure) : code_(failure), ok_(false), cause_(RunError::kNone) {}
  int code_;
  bool ok_;
  RunError cause_;
};
