/*
 * Holds the tool's results as constant tables and answers questions about a result code from them.
 * The run takes the fixed log texts from result_rows() by code; explain_logged_result() goes the
 * other way, from a logged code and its text back to a row. A code without a logged row is split
 * by decode_component_failure() into a component and a step, whose texts are joined into one
 * explanation. Nothing here changes after start or touches the device, so the functions can be
 * called in any order.
 */
#include "cli/results.h"

#include <cstring>

#include "cli/cli.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/trial_boot.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/writer_lock.h"

namespace {

// The phrases below are shared so that rows with the same outcome say it in the same words. This
// one serves as the next_boot text in both kRows and kComponents, so it has to read well in
// either.
constexpr char kRunningBank[] = "the running bank";
constexpr char kNothingWritten[] = "nothing";
// Fits the signature, version floor and trial boot checks because they run before the
// compatibility check, the first one that may store chipinfo. A check moved behind that one would
// need the longer text the compatibility rows use.
constexpr char kLogOnly[] = "the result log only (the step's text); nothing on flash";

// Fields are filled by position: code, step, name, log, log_text, meaning, written, next_boot,
// action. The last four are all plain strings, so two swapped texts still compile. The order of
// the rows matters where steps share a code: explain_logged_result() falls back to the first row
// that is not kFixed, so the signature row must stay before the version floor, compatibility and
// extraction rows. A kFixed text is both written to the log and compared with it later, so after
// an edit a log written earlier no longer matches its row by text.
constexpr ResultRow kRows[] = {
    {kRunOk, ResultStep::kInstallation, "success", ResultLog::kFixed, "update success!",
     "Every planned component was written and read back, and the boot texts moved to the other bank.",
     "the other bank's kernel and root filesystem, uboot (a newer bootloader of the board's memory variant), the AI "
     "partition when planned, the partition records, bootargs and bootcmd, the result log",
     "the new bank", "Reboot when convenient; the new bank starts then."},
    {0, ResultStep::kRun, "done", ResultLog::kNone, nullptr,
     "A run that installs nothing ended without a failure: displays, variable settings, a listing, an extraction, or "
     "a plan that would go on to write.",
     "what the options asked: the variables set, /dev/shm/update for an extraction; no result log",
     "the bank bootargs names (unchanged unless a variable option changed it)", "Nothing."},
    {kParseFailed, ResultStep::kOptions, "option error", ResultLog::kNone, nullptr,
     "An option is unrecognised or ambiguous, lacks its value, or its action failed (a variable that could not be "
     "written, a bank switch refused); --plan beside an option that takes a value.",
     "what the options before the failed one wrote; later options still act; no result log",
     "the bank bootargs names (unchanged unless an option changed it)",
     "Read the message above the usage text and correct the command line."},
    {kParseRebooting, ResultStep::kOptions, "rebooting", ResultLog::kNone, nullptr,
     "The bank switch (-S) wrote the boot texts and the reboot command runs; the exit status is 0.",
     "bootargs and bootcmd", "the bank -S named", "Wait for the camera to come back."},
    {kLockHeld, ResultStep::kWriterLock, "another run writes", ResultLog::kNone, nullptr,
     "Another update run holds the writer lock: an installation or extraction is refused at once, variable options "
     "and the bank switch after five seconds of tries.",
     kNothingWritten, kRunningBank,
     "Wait for the other run to end (its result log and progress document tell how it went), then try again."},
    {kLockUnusable, ResultStep::kWriterLock, "writer lock unusable", ResultLog::kNone, nullptr,
     "The writer lock cannot be made or taken: /run/upfw is a link, not a folder, or writable by others than root, "
     "or /run/upfw/lock is no regular file or cannot be created or locked.",
     kNothingWritten, kRunningBank, "Repair /run/upfw as the message says (a folder of root's, mode 0755)."},
    {kSignatureRefused, ResultStep::kSignature, "signature refused", ResultLog::kOwnText, nullptr,
     "The camera trusts signing keys and the package is not signed by one of them, is not a regular file of root's "
     "that only root may write, or the trusted keys cannot be read.",
     kLogOnly, kRunningBank,
     "Install a package signed with a trusted key (mkupfw --sign), or repair /etc/upfw/keys as the message says."},
    {kVersionFloorRefused, ResultStep::kVersionFloor, "below the version floor", ResultLog::kOwnText, nullptr,
     "The package is older than /etc/upfw/min-version or of another CPU family, or the floor file cannot be read "
     "or is malformed.",
     kLogOnly, kRunningBank, "Install a package at or above the floor."},
    {kPrecheckRefused, ResultStep::kCompatibility, "not for this device", ResultLog::kOwnText, nullptr,
     "The package does not suit the device: no product code, an AI variant the device does not have, or the package "
     "cannot be opened or its header read.",
     "the result log (the check's text); chipinfo may be stored", kRunningBank,
     "Install a package built for this camera's product code and AI variant."},
    {kPrecheckCpuMismatch, ResultStep::kCompatibility, "other CPU family", ResultLog::kOwnText, nullptr,
     "The package's root filesystem is of a CPU family that neither installed bank has.",
     "the result log (the check's text); chipinfo may be stored", kRunningBank,
     "Install a package of this camera's CPU family."},
    {kPrecheckVersionTooOld, ResultStep::kCompatibility, "too old for this device", ResultLog::kOwnText, nullptr,
     "A version rule refused the package: below XX.7.0.77, a bootloader too old for a 1 GiB board, or the imx334 "
     "sensor, lancerCamB or orbitDomeQ needing build 78.",
     "the result log (the check's text); chipinfo may be stored", kRunningBank,
     "Install a newer package; the message names the rule."},
    {kPackageFailed, ResultStep::kListing, "listing failed", ResultLog::kNone, nullptr,
     "The package cannot be opened or read, or is shorter than its header.", "nothing; no result log", kRunningBank,
     "Check the package's path and file."},
    {kAnalysisFailed, ResultStep::kExtraction, "extraction failed", ResultLog::kOwnText, nullptr,
     "The command component cannot be extracted: the package cannot be read, the command's CRC-32 or signed bytes "
     "do not match, or /dev/shm/update cannot be written.",
     "the result log (\"check_img_crc cmd failed\" or \"write /dev/shm/update faild\"); an earlier /dev/shm/update "
     "stays as it was",
     kRunningBank, "Copy the package again and retry."},
    {kRunHeaderUnreadable, ResultStep::kInstallation, "header unreadable", ResultLog::kFixed, "update faild!",
     "The package header cannot be read, or memory ran short for the boot texts or a component held in memory.",
     "the result log; nothing on flash", kRunningBank, "Check the package and retry."},
    {kRunPackageCorrupt, ResultStep::kInstallation, "package corrupt", ResultLog::kFixed,
     "verify update firmware faild!",
     "A component's CRC-32 does not match the header, the package was written after its signature check, or a "
     "component held in memory is not the signed bytes.",
     "the result log; nothing on flash", kRunningBank, "Copy the package to the camera again and retry."},
    {kRunNoMtd, ResultStep::kInstallation, "no partitions", ResultLog::kFixed, "update ptb partition faild!",
     "The MTD table cannot be searched, bootargs names no filesystem bank (an NFS root, say), or bootcmd names no "
     "kernel partition.",
     "the result log; nothing on flash", kRunningBank,
     "Boot the camera from its flash (bootargs with ubi.mtd=fs1 or fs2, bootcmd with ker1 or ker2), then retry."},
    {kRunNoKernel, ResultStep::kInstallation, "no kernel", ResultLog::kFixed, "update kernel partition faild!",
     "The package has no kernel component.", "the result log; nothing on flash", kRunningBank,
     "Install a package with a kernel."},
    {kRunBankMismatch, ResultStep::kInstallation, "bank mismatch", ResultLog::kFixed, "update filesys partition faild!",
     "The package has no root filesystem, or the running bank cannot be told from /proc/cmdline or is not the one "
     "bootargs names (a second installation before the reboot).",
     "the result log; nothing on flash", kRunningBank,
     "Reboot into the bank installed last before installing again; or install a package with a root filesystem."},
    {kRunBootArgsWrite, ResultStep::kInstallation, "boot texts not written", ResultLog::kErrCode, nullptr,
     "Every component was written and read back but the new bootargs and bootcmd could not be written; or, on a "
     "camera with keys, the bank could not be named unproved before its first erase (then nothing was erased).",
     "the other bank's components and their records (none when the naming failed), the result log", kRunningBank,
     "Check the environment devices /dev/mtd1 and /dev/mtd2, then install again."},
    {kReleaseTimeoutLogCode, ResultStep::kAiRelease, "AI partition busy", ResultLog::kFixed,
     "Umount ai part more than 30.",
     "The AI partition did not unmount within about 30 s: the camera services were stopped and the installation goes "
     "on. Its own result replaces this record at its end.",
     "the result log's interim record; the services lpr, lpr_tw, lpr_can, lpr_chn, face and avserver are killed",
     kRunningBank, "Wait for the installation's result; a log that stays at 255 belongs to a run that was killed."},
    {kTrialBootsRefused, ResultStep::kTrialBoot, "trial-boots file unusable", ResultLog::kOwnText, nullptr,
     "/etc/upfw/trial-boots cannot be read, is no regular file, is a link to nothing, or does not hold one number "
     "of boots from 1 to 99.",
     kLogOnly, kRunningBank,
     "Repair /etc/upfw/trial-boots (one number, e.g. 3) or remove it to install without trials."},
    {kTrialPending, ResultStep::kTrialBoot, "trial pending", ResultLog::kOwnText, nullptr,
     "A trial boot of the bank installed last is pending: a new installation would overwrite the bank the camera "
     "falls back to.",
     kLogOnly, "the bank on trial, while its boots last; then the previous bank",
     "Reboot into the new bank and confirm it with --mark-good, or let it fall back and run --mark-good there; then "
     "install."},
    {0, ResultStep::kConfirmation, "confirmed", ResultLog::kNone, nullptr,
     "--mark-good ended the trial of the running bank, or found nothing to confirm (no trial pending, or the new "
     "bank not booted yet); standard output says which.",
     "upgrade_available, bootcount, bootlimit, altbootcmd, upfw_prevargs and upfw_prevcmd taken out when a trial "
     "ended; otherwise nothing",
     "the running bank (or the bank on trial, not booted yet)", "Nothing."},
    {kTrialFellBack, ResultStep::kConfirmation, "trial failed", ResultLog::kOwnText, nullptr,
     "The bank on trial was never confirmed and the bootloader fell back to the previous bank: --mark-good named "
     "the running bank again with its own boot texts and ended the trial.",
     "bootargs, bootcmd and the trial's variables (taken out), the result log", kRunningBank,
     "Find out why the new release did not confirm itself; install again when it is mended."},
    {kTrialNotConfirmed, ResultStep::kConfirmation, "not confirmed", ResultLog::kNone, nullptr,
     "A trial is pending but --mark-good cannot tell the running bank, cannot write the environment, or finds no "
     "saved boot texts of the running bank to finish a fallback with.",
     kNothingWritten, "as before: the trial goes on",
     "Check /proc/cmdline and the environment devices /dev/mtd1 and /dev/mtd2, then run --mark-good again."},
};

// These three describe the partition by how far the step got: kBeforeErase for writer steps that
// fail with the old contents still there, kErased for failures during the writing, kNotProved for
// a read-back that could not finish its comparison.
constexpr char kErased[] = "erased, and written in part";
constexpr char kBeforeErase[] = "as it was (refused before the erase)";
constexpr char kNotProved[] = "written, not proved";

// A row is identified by its code together with the writer flag, so a writer step and a read-back
// step may use the same number without being confused. The codes must not use the component bits
// or kWriterFailure: decoding clears those bits before it looks here, and a step code that
// contained one would no longer be found.
constexpr ComponentStep kSteps[] = {
    {kWriteEraseFailed, true, "erase failed", "The partition could not be erased.", "erased in part"},
    {kWriteOpenFlash, true, "partition not opened", "The partition's MTD device cannot be opened.", kBeforeErase},
    {kWriteGetInfo, true, "geometry unreadable", "The flash geometry cannot be read.", kBeforeErase},
    {kWriteUnknownFlash, true, "unsupported flash", "Not a NAND geometry the writer supports.", kBeforeErase},
    {kWriteOpenInput, true, "package not opened", "The package cannot be read for the component.", kBeforeErase},
    {kWriteNoPageBuffer, true, "no page buffer", "Memory ran short for the page buffer.", kBeforeErase},
    {kWriteDoesNotFit, true, "does not fit", "The component is larger than the partition's good pages.", kBeforeErase},
    {kWriteBadBlockQuery, true, "bad-block query failed", "The bad-block query failed.",
     "as it was when the query failed before the erase, else erased and written in part"},
    {kWriteInputError, true, "package read error", "The package could not be read while writing.", kErased},
    {kWriteFlashWrite, true, "page write failed", "A page write failed.", kErased},
    {kWritePartial, true, "not wholly written", "The partition ended before the component.", kErased},
    {kVerifyOpenFlash, false, "partition not opened", "The partition cannot be opened for the read-back.", kNotProved},
    {kVerifyGetInfo, false, "geometry unreadable", "The flash geometry cannot be read for the read-back.", kNotProved},
    {kVerifyUnknownFlash, false, "unsupported flash", "Not a NAND geometry the read-back supports.", kNotProved},
    {kVerifyBadBlockQuery, false, "bad-block query failed", "The bad-block query failed during the read-back.",
     kNotProved},
    {kVerifyReadFailed, false, "page read failed", "A page read failed.", kNotProved},
    {kVerifyPartial, false, "partition ended", "The partition ended before the component.", kNotProved},
    {kVerifyCrcMismatch, false, "CRC mismatch",
     "What was read back is not the component (CRC-32, or on a camera with keys not the signed bytes); also a "
     "component that is not a whole number of pages, refused before any erase.",
     "written, and wrong"},
    {kVerifyNoPartition, false, "no partition", "The component names no known partition.", kNotProved},
    {kVerifyRecordWrite, false, "record not written", "The partition's record could not be stored in the environment.",
     "written and proved"},
};

// Each bit has to be a single flag apart from kWriterFailure and the step codes, since a combined
// result carries all three in one number. The bootloader and the AI partition have one copy that
// is overwritten in place, while the kernel and root filesystem go to the bank that is not
// running. That is why the advice after a failure depends on the component and not on the step.
constexpr ComponentRow kComponents[] = {
    {kBootloaderBit, "bootloader", "uboot (one copy, written in place)",
     "the running bank, if the bootloader still starts: after an erase it may not",
     "Do not power the camera off: install a package with a good bootloader again at once."},
    {kKernelBit, "kernel", "ker1 or ker2 (the bank that is not running)", kRunningBank,
     "Install again; the running bank is untouched."},
    {kRootfsBit, "root filesystem", "fs1 or fs2 (the bank that is not running)", kRunningBank,
     "Install again; the running bank is untouched."},
    {kAiBit, "AI partition", "ai (one copy, written in place)", kRunningBank,
     "Install again: the AI functions may not start until the AI partition is whole."},
};

}  // namespace

// The spans view arrays that live as long as the program, so a caller may keep a span, a row's
// address or its text pointers without copying. update_result_message() walks these rows to find
// the installation's log text.
std::span<const ResultRow> result_rows() { return kRows; }
std::span<const ComponentStep> component_steps() { return kSteps; }
std::span<const ComponentRow> component_rows() { return kComponents; }

// Returns string literals, so the pointer stays valid and must not be freed.
const char* result_step_name(ResultStep step) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a step is added to ResultStep.
  switch (step) {
    case ResultStep::kRun: return "any run";
    case ResultStep::kOptions: return "options";
    case ResultStep::kWriterLock: return "writer lock";
    case ResultStep::kSignature: return "signature check";
    case ResultStep::kVersionFloor: return "version floor";
    case ResultStep::kCompatibility: return "compatibility check";
    case ResultStep::kListing: return "listing";
    case ResultStep::kExtraction: return "extraction";
    case ResultStep::kInstallation: return "installation";
    case ResultStep::kAiRelease: return "AI partition release";
    case ResultStep::kTrialBoot: return "trial boot check";
    case ResultStep::kConfirmation: return "confirmation";
  }
  // Reached only by a value that is none of the enumerators, such as a number cast to ResultStep;
  // without a return here that would be undefined behaviour.
  return "installation";
}

// Going through unsigned gives negative codes a defined bit pattern: -1 becomes 0xFFFFFFFF and
// leaves 255. Higher bits are lost, so a combined result such as 0x812 ends as 0x12 (18) and the
// writer flag 0x800 does not show in the status. The log keeps the full code for that reason.
int result_exit_status(int code) { return static_cast<int>(static_cast<unsigned>(code) & 0xFFU); }

// The pointers lead into the constant tables and stay valid. Either both are set or both are null,
// which explain_logged_result() relies on when it tests just one of them.
ComponentFailure decode_component_failure(int code) {
  // Negative codes have to be turned away before the bit tests: -1 has all its bits set and would
  // seem to name a component and the writer at once. Zero carries no component bit.
  if (code <= 0) return {};
  const bool writer = (code & kWriterFailure) != 0;
  for (const ComponentRow& component : kComponents) {
    if ((code & component.bit) == 0) continue;
    // Removes the component's bit, and the writer flag if it was set, so that the bare step code
    // remains. For kKernelBit | kWriterFailure | kWriteFlashWrite this leaves kWriteFlashWrite.
    // Any other bit stays in and makes the comparison below fail, so a number that merely contains
    // a component's bit is not taken for a failure of it.
    const int step_code = code & ~(component.bit | (writer ? kWriterFailure : 0));
    for (const ComponentStep& step : kSteps) {
      // The flag is compared as well as the code, because the code alone could fit a step of the
      // other kind. If no step fits, the outer loop goes on to the next component whose bit is
      // set.
      if (step.writer == writer && step.code == step_code) return {&component, &step};
    }
  }
  return {};
}

// Looks for a row first and splits the code only when there is none. The result owns copies of the
// texts, so it does not depend on message after the call.
ResultExplanation explain_logged_result(int code, const char* message) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty text. That
  // equals no fixed text, as those end in a newline, and the choice is then made by code alone.
  const std::string text = message == nullptr ? "" : message;
  const ResultRow* found = nullptr;
  for (const ResultRow& r : kRows) {
    // Rows marked kNone leave no log, so a logged code cannot come from them. Without this test a
    // failed listing could be offered for a record that another step wrote.
    if (r.code != code || r.log == ResultLog::kNone) continue;
    // The newline is added because update_result_message() writes the text with one. The log kind
    // is tested first, since log_text is null in the other rows.
    if (r.log == ResultLog::kFixed && text == std::string(r.log_text) + "\n") {
      // An exact text settles which step wrote the record, so it replaces an earlier candidate and
      // ends the search.
      found = &r;
      break;
    }
    // Keeps the first row with this code, except that a row with variable text displaces a fixed
    // one whose text did not match. Take -1, shared by the compatibility check and the unreadable
    // header: "update faild!" with its newline picks the header row above, while any other text
    // stays with the refusal found earlier, because a fixed row cannot displace it.
    if (found == nullptr || (found->log == ResultLog::kFixed && r.log != ResultLog::kFixed)) found = &r;
  }
  if (found != nullptr) {
    return {true,           result_step_name(found->step),
            found->name,    found->meaning,
            found->written, found->next_boot,
            found->action,  true};
  }
  // Comes after the table so that a positive code with a row of its own is explained by that row
  // and not split into bits.
  const ComponentFailure f = decode_component_failure(code);
  if (f.component == nullptr) return {false, "", "", "", "", "", "", true};
  // Combined codes arise while components are written or read back, hence the installation step.
  // The step supplies the meaning and the partition's state, the component supplies the next boot
  // and the advice. A failed kernel page write reads "kernel: page write failed", with "ker1 or
  // ker2 (the bank that is not running): erased, and written in part" as what was written.
  return {true,
          result_step_name(ResultStep::kInstallation),
          std::string(f.component->name) + ": " + f.step->name,
          f.step->meaning,
          std::string(f.component->partitions) + ": " + f.step->partition_state,
          f.component->next_boot,
          f.component->action,
          f.component->bit != kBootloaderBit};
}
