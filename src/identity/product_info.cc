// The product code: kept in the boot variable `chipinfo`, read once from the
// identity EEPROM (a dm2016 on I2C bus 2) when the variable is absent.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "env/env.h"
#include "identity/identity.h"
#include "platform/mtd.h"
#include "platform/platform.h"

namespace {

constexpr char kChipinfoVar[] = "chipinfo";
constexpr char kEepromBus[] = "/dev/i2c-2";
constexpr unsigned long kEepromSlave = 0xA0;
constexpr unsigned kEepromCodeFirst = 0;

// Serves for the run when the EEPROM cannot be read. Its AI flag (position
// 19) is clear, so the AI step right after stores it into `chipinfo`.
constexpr char kDefaultProductCode[] = "XQR41J7302TB200F0330P00070000000";
static_assert(sizeof kDefaultProductCode - 1 == kProductCodeLength, "the default code has 32 characters");

// Copies at most kProductCodeLength characters; a shorter text keeps its
// zero byte, a full-length one relies on the caller's cleared buffer, so no
// more than 32 bytes are ever written.
void copy_product_code(char* dst, const char* src) {
  for (size_t i = 0; i < kProductCodeLength; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') return;
  }
}

}  // namespace

int eeprom_open(Platform& p) {
  int fd = p.open(kEepromBus, O_RDWR);
  if (fd < 0) {
    printf("Unable to open i2c bus 2!!!\n");
    return fd;
  }
  // The driver refuses nothing here on this board; a wrong bus shows up as
  // failing reads.
  p.ioctl_value(fd, kI2cSlave, kEepromSlave);
  return fd;
}

IdentityError eeprom_read(Platform& p, int fd, unsigned first, unsigned count, uint8_t* buffer) {
  if (buffer == nullptr) return IdentityError::kNoArgument;
  // One-byte register addresses and one-byte data.
  p.ioctl_value(fd, kI2cAddrWidth, 0);
  p.ioctl_value(fd, kI2cDataWidth, 0);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned address = first + i;
    // The board's driver takes the register address from the buffer byte
    // and puts the data byte read in its place. A read of 0 bytes leaves
    // the address there and is not treated as an error.
    buffer[i] = static_cast<uint8_t>(address & 0xFFu);
    ssize_t result = p.read(fd, &buffer[i], 1);
    if (result < 0) {
      printf("dm2016 read addr 0x%x error. \n", address);
      return IdentityError::kEepromRead;
    }
  }
  return IdentityError::kNone;
}

void eeprom_close(Platform& p, int fd) {
  // A failed open leaves nothing to close.
  if (fd >= 0) p.close(fd);
}

IdentityError chipinfo_store(EnvStore& env, const char* text) {
  if (text == nullptr) return IdentityError::kNoArgument;
  // While the environment is the built-in default (no valid copy on flash),
  // writing it would replace the bootloader's own environment with one that
  // boots from the network: keep the change in memory only.
  const EnvError result =
      env_is_default(env) ? env_set_in_memory(env, kChipinfoVar, text) : hs_setenv(env, kChipinfoVar, text);
  if (result != EnvError::kNone) return IdentityError::kNotStored;
  const char* stored = hs_getenv(env, kChipinfoVar);
  if (stored == nullptr || strcmp(stored, text) != 0) return IdentityError::kReadBackDiffers;
  return IdentityError::kNone;
}

IdentityError product_info_get(EnvStore& env, char* buffer, ChipinfoStore store) {
  if (buffer == nullptr) return IdentityError::kNoArgument;

  const char* stored = hs_getenv(env, kChipinfoVar);
  if (stored != nullptr) {
    copy_product_code(buffer, stored);
    return IdentityError::kNone;
  }

  // The 32 bytes read are always followed by a zero byte.
  uint8_t eeprom_code[kProductCodeLength + 1] = {};
  Platform& p = env.platform;
  int fd = eeprom_open(p);
  const IdentityError result = eeprom_read(p, fd, kEepromCodeFirst, kProductCodeLength, eeprom_code);
  eeprom_close(p, fd);
  if (result != IdentityError::kNone) {
    copy_product_code(buffer, kDefaultProductCode);
    return IdentityError::kNone;
  }

  const char* code = reinterpret_cast<const char*>(eeprom_code);
  // The device's identity is known even when storing it failed; the next
  // run simply reads the EEPROM again.
  if (store == ChipinfoStore::kStore) (void)chipinfo_store(env, code);
  copy_product_code(buffer, code);
  return IdentityError::kNone;
}

int result_code(IdentityError error) {
  switch (error) {
    case IdentityError::kNone: return kIdentityOk;
    case IdentityError::kNoArgument:
    case IdentityError::kNotStored:
    case IdentityError::kReadBackDiffers:
    case IdentityError::kEepromRead:
    case IdentityError::kAiNotServed: return kIdentityFailed;
  }
  return kIdentityFailed;  // only a value outside the enum: never success
}
