// Linux MTD and I2C requests as the camera's kernel defines them. The
// numbers are fixed here rather than taken from kernel headers so that the
// byte layout is the same whatever headers a build host has. The requests
// go through Platform::ioctl_ptr/ioctl_value; the two that several layers ask
// (device information, bad-block mark) are written once below.
#pragma once

#include <cstdint>

class Platform;

constexpr unsigned long kMemGetInfo = 0x80204D01UL;
constexpr unsigned long kMemErase = 0x40084D02UL;
constexpr unsigned long kMemLock = 0x40084D05UL;
constexpr unsigned long kMemUnlock = 0x40084D06UL;
constexpr unsigned long kMemGetBadBlock = 0x40084D0BUL;

constexpr uint8_t kMtdNorFlash = 3;
constexpr uint8_t kMtdNandFlash = 4;

// struct mtd_info_user (32 bytes).
struct MtdInfoUser {
  uint8_t type;
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(MtdInfoUser) == 32, "mtd_info_user is 32 bytes");

// struct erase_info_user.
struct EraseInfoUser {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8, "erase_info_user is 8 bytes");

// Why an MTD query failed, each cause by name; result_code() gives kMtdOk,
// or kMtdFailed for every cause: what the request returns on any failure
// (a switch without a default: a new cause does not build until it has
// its number).
constexpr int kMtdOk = 0;
constexpr int kMtdFailed = -1;
enum class MtdError {
  kNone,
  kGetInfo,           // MEMGETINFO failed (errno set)
  kBadBlockQuery,     // MEMGETBADBLOCK failed (errno set)
  kNoPartitionTable,  // /proc/mtd could not be searched
};
[[nodiscard]] int result_code(MtdError error);

// MEMGETINFO on the MTD descriptor fd of p: fills *info. kNone, or kGetInfo
// when the request fails (errno set). Nothing on flash.
[[nodiscard]] MtdError mtd_get_info(Platform& p, int fd, MtdInfoUser* info);

// The mark of one erase block as MEMGETBADBLOCK answers it.
enum class MtdBlock {
  kGood,
  kBad,
  kQueryFailed,  // errno set
};
// MEMGETBADBLOCK for the erase block at offset on fd of p. Nothing on
// flash.
[[nodiscard]] MtdBlock mtd_block_bad(Platform& p, int fd, uint64_t offset);

constexpr unsigned long kI2cSlave = 0x0703UL;
// Requests of the board's I2C driver: register address width, data width.
constexpr unsigned long kI2cAddrWidth = 0x0709UL;
constexpr unsigned long kI2cDataWidth = 0x070AUL;
