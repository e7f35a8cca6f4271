#include "platform/mtd.h"

#include "platform/platform.h"

int result_code(MtdError error) {
  switch (error) {
    case MtdError::kNone: return kMtdOk;
    case MtdError::kGetInfo:
    case MtdError::kBadBlockQuery:
    case MtdError::kNoPartitionTable: return kMtdFailed;
  }
  return kMtdFailed;  // only a value outside the enum: never success
}

MtdError mtd_get_info(Platform& p, int fd, MtdInfoUser* info) {
  return p.ioctl_ptr(fd, kMemGetInfo, info) < 0 ? MtdError::kGetInfo : MtdError::kNone;
}

MtdBlock mtd_block_bad(Platform& p, int fd, uint64_t offset) {
  // MEMGETBADBLOCK takes the address of a 64-bit (loff_t) offset.
  int64_t loff = static_cast<int64_t>(offset);
  const int answer = p.ioctl_ptr(fd, kMemGetBadBlock, &loff);
  if (answer < 0) return MtdBlock::kQueryFailed;
  return answer == 0 ? MtdBlock::kGood : MtdBlock::kBad;
}
