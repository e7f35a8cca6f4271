// Reads a freshly written partition back with the writer's page and
// bad-block rules, proves its CRC-32 and records what it now holds.
#include <fcntl.h>

#include <cstdio>

#include "common/crc32.h"
#include "install/install.h"
#include "install/nand_common.h"
#include "install/progress.h"
#include "package/signature.h"
#include "platform/mtd.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

// Chains the CRC over every page the writer wrote. *remaining counts the
// component bytes not yet read; it may go below 0 for a component that is
// not a whole number of pages, which then reads on to the partition's end.
// With check, the component's own bytes (not the padding of a last
// partial page) are hashed for the signed-bytes proof as well.
VerifyError read_back(Platform& p, int fd, const MtdInfoUser& info, int64_t* remaining, uint32_t* crc,
                      UpfwBindingCheck* check, ProgressReporter* progress) {
  uint8_t page[kMaxPageSize];
  PageWalk walk = kPageWalkStart;
  while (*remaining != 0 && walk.cursor < info.size) {
    if (nand_skip_bad_blocks(p, fd, info, &walk) != MtdError::kNone) {
      perror("ioctl get bad block");
      return VerifyError::kBadBlockQuery;
    }
    const ssize_t got = p.pread(fd, page, info.writesize, static_cast<off_t>(walk.cursor));
    if (got != static_cast<ssize_t>(info.writesize)) {
      perror("pread mtd");
      return VerifyError::kReadFailed;
    }
    *crc = crc32_update(*crc, page, info.writesize);
    if (*remaining > 0) {
      const size_t own = *remaining < info.writesize ? static_cast<size_t>(*remaining) : info.writesize;
      if (check != nullptr) upfw_binding_check_feed(check, page, own);
      progress_advance(progress, own);
    }
    *remaining -= info.writesize;
    nand_advance_cursor(&walk, info.writesize);
  }
  return VerifyError::kNone;
}

// The partition's pages read back into *crc; *remaining as read_back.
// The device is closed on return.
VerifyError read_device(Platform& p, const PlanEntry* entry, int64_t* remaining, uint32_t* crc, UpfwBindingCheck* check,
                        ProgressReporter* progress) {
  const PlatformFd fd(p, p.open(entry->dev, O_RDWR));
  if (!fd.valid()) {
    perror("open flash");
    return VerifyError::kOpenFlash;
  }
  MtdInfoUser info{};
  if (mtd_get_info(p, fd.get(), &info) != MtdError::kNone) {
    perror("MEMGETINFO");
    return VerifyError::kGetInfo;
  }
  if (!nand_geometry_ok(info)) {
    fputs("Unknown flash (not normal NAND)\n", stderr);
    return VerifyError::kUnknownFlash;
  }
  return read_back(p, fd.get(), info, remaining, crc, check, progress);
}

VerifyError read_partition_crc(Platform& p, const PlanEntry* entry, uint32_t* crc, UpfwBindingCheck* check,
                               ProgressReporter* progress) {
  int64_t remaining = entry->size;
  const VerifyError rc = read_device(p, entry, &remaining, crc, check, progress);
  if (rc == VerifyError::kNone && remaining > 0) {
    fputs("Data was only partially read due to error\n", stderr);
    return VerifyError::kPartial;
  }
  return rc;
}

VerifyError record_partition(EnvStore& env, const PlanEntry* entry, PartTable* table) {
  const int index = part_index(entry->name);
  if (index < 0) {
    fputs("Not valid image, has write img,but no update env!\n", stderr);
    return VerifyError::kNoPartition;
  }
  PartRecord& record = table->records[index];
  copy_text(record.name, sizeof record.name, kPartNames[index]);
  record.size = entry->size;
  record.ver = entry->version;
  record.date = entry->date;
  if (part_record_write(env, &record) != RecordError::kNone) {
    fputs("set firmware info  faild!\n", stderr);
    return VerifyError::kRecordWrite;
  }
  return VerifyError::kNone;
}

}  // namespace

VerifyError nand_flash_verify(EnvStore& env, const PlanEntry* entry, uint32_t crc, PartTable* table,
                              const UpfwBinding* signed_bytes, ProgressReporter* progress) {
  uint32_t computed = 0;
  UpfwBindingCheck check;
  if (signed_bytes != nullptr) upfw_binding_check_start(*signed_bytes, &check);
  const VerifyError rc =
      read_partition_crc(env.platform, entry, &computed, signed_bytes != nullptr ? &check : nullptr, progress);
  if (rc != VerifyError::kNone) return rc;
  printf("image_length = 0x%08x\n", entry->size);
  printf("image_crc = 0x%08x, 0x%08x\n", computed, crc);
  // A signed component whose bytes on flash are not the signed ones is a
  // changed package, as a CRC that does not match is.
  if (computed != crc || (signed_bytes != nullptr && !upfw_binding_check_end(*signed_bytes, &check))) {
    fputs("Check flash data crc failed. \n", stderr);
    return VerifyError::kCrcMismatch;
  }
  if (progress_on(progress)) progress_enter(progress, ProgressPhase::kEnvironment, progress->slot, entry->name);
  return record_partition(env, entry, table);
}
