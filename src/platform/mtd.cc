#include "platform/mtd.h"

#include "platform/platform.h"

int mtd_get_info(Platform& p, int fd, MtdInfoUser* info) { return p.ioctl_ptr(fd, kMemGetInfo, info); }

int mtd_block_bad(Platform& p, int fd, uint64_t offset) {
  // MEMGETBADBLOCK takes the address of a 64-bit (loff_t) offset.
  int64_t loff = static_cast<int64_t>(offset);
  return p.ioctl_ptr(fd, kMemGetBadBlock, &loff);
}
