// The firmware installer: MTD discovery, the update run, the NAND writer,
// the read-back verification and the release of the AI partition.
#pragma once

#include <cstdint>

#include "common/scoped.h"
#include "common/words.h"
#include "env/env.h"
#include "install/install_result.h"
#include "install/part_record.h"
#include "package/upfw.h"
#include "platform/mtd.h"

class Platform;
struct ProgressReporter;  // install/progress.h

struct MtdDevice {
  char dev[32];
  char name[32];
};

struct PlanEntry {
  char dev[32];
  char name[32];
  uint32_t offset;
  uint32_t size;
  uint32_t flag;
  uint32_t addr;
  uint32_t version;
  uint32_t date;
};

// Where the writer takes a component's bytes from: the run's package,
// read page by page at the entry's offset, or, when image is set, a copy of
// the component in memory (entry->size bytes from its start) that the
// caller has proved.
struct ComponentSource {
  int package_fd;
  const uint8_t* image;
};

// Result codes of UPFW_run_update (the numbers of RunError, install_result.h).
constexpr int kRunOk = 0;
constexpr int kRunHeaderUnreadable = -1;  // also: memory short for the boot texts or a bootloader
constexpr int kRunPackageCorrupt = -2;
constexpr int kRunNoMtd = -4;  // also: no "=fs" in bootargs, no "ker" in bootcmd
constexpr int kRunNoKernel = -9;
constexpr int kRunBankMismatch = -10;  // also: no root filesystem component
constexpr int kRunBootArgsWrite = 18;
// A failed component gives the writer's or the verification's code, with
// kWriterFailure added for the writer, and the component's bit: 0x100 for
// the bootloaders, 0x200 the kernel, 0x400 the root filesystem, 0x80 the AI
// partition (none for the others). component_failure_code() combines them.
constexpr int kWriterFailure = 0x800;
constexpr int kBootloaderBit = 0x100;
constexpr int kKernelBit = 0x200;
constexpr int kRootfsBit = 0x400;
constexpr int kAiBit = 0x80;

// Result codes of nand_flash_write_file and nand_check_fit (WriteError).
constexpr int kWriteOk = 0;
constexpr int kWriteEraseFailed = 1;
constexpr int kWriteOpenFlash = 2;
constexpr int kWriteGetInfo = 3;
constexpr int kWriteUnknownFlash = 4;
constexpr int kWriteOpenInput = 5;
constexpr int kWriteNoPageBuffer = 6;
constexpr int kWriteDoesNotFit = 7;
constexpr int kWriteBadBlockQuery = 8;
constexpr int kWriteInputError = 9;
constexpr int kWriteFlashWrite = 10;
constexpr int kWritePartial = 11;

// Result codes of nand_flash_verify (VerifyError).
constexpr int kVerifyOk = 0;
constexpr int kVerifyOpenFlash = 2;
constexpr int kVerifyGetInfo = 3;
constexpr int kVerifyUnknownFlash = 4;
constexpr int kVerifyBadBlockQuery = 8;
constexpr int kVerifyReadFailed = 12;
constexpr int kVerifyPartial = 13;
constexpr int kVerifyCrcMismatch = 14;
constexpr int kVerifyNoPartition = 15;
constexpr int kVerifyRecordWrite = 17;

// Result of release_ai_partition when the mount does not go away
// (ReleaseError), and the code it then logs.
constexpr int kReleaseFailed = -17;
constexpr int kReleaseTimeoutLogCode = 255;

// Fills devices (kPartCount entries, in kPartNames order) from /proc/mtd,
// read through p; a partition missing from the table gets the device
// "/dev/". kNone, or kNoPartitionTable when the command pipe cannot be
// opened. Nothing on flash.
[[nodiscard]] MtdError get_mtd_info(Platform& p, MtdDevice* devices);
// The running bank from /proc/cmdline of p: 1, 2, or -1 (unreadable,
// neither). Nothing on flash.
int current_fs_index(Platform& p);
// Installs the run's package (open, its signature already checked) with
// the run's environment and through its platform: proves it, writes and
// reads back every planned component, then moves the boot texts to the
// new bank. kRunOk or a result code above (RunOutcome::code()). Changes on
// flash: the inactive bank's kernel and root filesystem, uboot (when a
// newer bootloader of the board's memory variant comes), the AI partition,
// the partition records and finally bootargs and bootcmd; a refusal before
// the first erase changes nothing. A signed package (its bindings known)
// names the bank it writes in upfw_unproved before the first erase and
// takes it off with the boot texts (part_record.h); a naming write that
// fails ends the run before any erase (18). With progress (on), every
// phase and every page written and read back is reported there. With
// trial_limit (1 to 99; 0: none) the same write also starts a trial of
// that many boots of the new bank (install/trial_boot.h).
[[nodiscard]] RunOutcome UPFW_run_update(EnvStore& env, const UpfwPackage* package,
                                         ProgressReporter* progress = nullptr, uint32_t trial_limit = 0);
// A component the plan would write, as its report line shows it.
struct PlannedComponent {
  int slot;
  char partition[32];
  char device[32];
  uint32_t size;
  uint32_t page_size;  // 0: the pages were not counted (the plan stopped first)
  uint64_t needed_pages;
  uint64_t good_pages;
  bool installed;  // the partition has a record, with installed_version
  uint32_t installed_version;
  uint32_t new_version;
};
// What a plan found, for a report of its own: the running bank (1, 2, or
// -1), the run's own cause that stops it (kNone when nothing does, or a
// component's step does: then the code tells which), the component the stop
// concerns (its slot, or -1: integrity, fit, whole pages, proof in memory)
// and the components planned so far.
struct PlanReport {
  int running_bank;
  RunError cause;
  int slot;
  int count;
  PlannedComponent components[kUpfwEntryCount];
};

// The components every installation needs, in the order its plan looks
// for them: the root filesystem, then the kernel. The cause the plan stops
// with for the first one the header lacks (kNoRootfs, kNoKernel), or kNone.
// Reads only the header; nothing on flash.
[[nodiscard]] RunError missing_component(const UpfwHeader& header);

// The plan of an installation of the run's package (open, its signature
// already checked): UPFW_run_update's own steps before its first erase
// (package proof, header, records, MTD discovery, target bank, planned
// components, their fit in the good pages, whole pages, the bootloaders'
// and a signed AI image's proof in memory), then a report of each planned
// component on stdout. What UPFW_run_update would have at that point:
// kRunOk when it would go on to write. Nothing on flash, no file written,
// no command run.
[[nodiscard]] RunOutcome UPFW_plan_update(EnvStore& env, const UpfwPackage* package, PlanReport* report = nullptr);

// The writer's page buffer: taken on the run's first write and reused for
// every partition the run writes.
struct WriterPage {
  MallocPtr<uint8_t> bytes;
};
// Erases the entry's partition through p and writes the component into its
// good pages, through page. kNone or the failure's cause. Changes the
// partition entry->dev (and stamps /mnt/nand3/update.txt); the causes with
// codes 2 to 8 come before the erase. Each page's component bytes are
// reported to progress (may be nullptr).
[[nodiscard]] WriteError nand_flash_write_file(Platform& p, const ComponentSource& source, const PlanEntry* entry,
                                               WriterPage* page, ProgressReporter* progress = nullptr);
// What the fit test learned of a partition; zero where it did not get that
// far.
struct PartitionFit {
  uint32_t page_size;
  uint64_t needed_pages;
  uint64_t good_pages;
};
// The writer's checks that come before its erase: the partition's device
// opens, its geometry is accepted and its good pages hold the component.
// kNone, or the cause and messages the writer would give for them (codes
// 2, 3, 4, 7, 8), with what was learned in *fit. Reads flash only.
[[nodiscard]] WriteError nand_check_fit(Platform& p, const PlanEntry* entry, PartitionFit* fit);
// Reads the partition back over the writer's pages (through the
// environment's platform) and compares its CRC-32 with crc; on a match
// stores the entry's record in table and in env. With signed_bytes, the
// component's bytes read back must also be the signed ones (a mismatch is
// reported as a CRC mismatch). kNone or the failure's cause. Changes the
// partition's record variable in both environment copies (on success
// only). Each page's component bytes read back, and the record's write,
// are reported to progress (may be nullptr).
[[nodiscard]] VerifyError nand_flash_verify(EnvStore& env, const PlanEntry* entry, uint32_t crc, PartTable* table,
                                            const UpfwBinding* signed_bytes = nullptr,
                                            ProgressReporter* progress = nullptr);
// Drops the page cache ("echo 3 > /proc/sys/vm/drop_caches", then "sync").
// True, or false when the first command fails (the sync is then not
// run). The run goes on either way. Nothing on flash.
[[nodiscard]] bool clean_memory(Platform& p);
// Unmounts /mnt/nand4 (waiting about 30 s at most) and detaches UBI device
// 1. kNone, or kTimedOut after logging the timeout and stopping the
// services. Nothing on flash.
[[nodiscard]] ReleaseError release_ai_partition(Platform& p);
// Kills the camera services that hold the AI partition and detaches UBI
// device 1. Nothing on flash.
void stop_services(Platform& p);
