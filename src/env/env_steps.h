// The environment store's building blocks: its devices and the steps of
// loading and of env_device_io, each testable on its own.
// Only src/env and the tests include this header (scripts/check-layers.sh);
// the other layers reach the store through env/env.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env.h"

// A device opened for one read or write: everything the flash steps need
// to reach it, passed down as one value (the platform the descriptor
// belongs to, the device, the descriptor).
struct EnvFlash {
  Platform& platform;
  EnvDevice device;
  int fd;
};

// Byte layout of one environment copy.
constexpr size_t kEnvCrcOffset = 0;
constexpr size_t kEnvFlagsOffset = 4;
constexpr size_t kEnvDataOffset = 5;

// Flag values of the boolean scheme (NOR).
constexpr uint8_t kEnvFlagActive = 1;
constexpr uint8_t kEnvFlagObsolete = 0;

// Fills env's device table (/dev/mtd1, /dev/mtd2). True, or false with the
// message when a device node cannot be stat()ed. Nothing on flash.
[[nodiscard]] bool env_devices_init(EnvStore& env);
// Bytes of the data area of the current device's copy. Needs the device
// table. Nothing on flash.
uint32_t env_data_size(const EnvStore& env);

// Which copy a load keeps (0 or 1), from the copies' CRC validity and flag
// bytes. Both invalid selects copy 0 (the caller loads the default).
int env_select_copy(EnvFlagScheme scheme, bool valid0, bool valid1, uint8_t f0, uint8_t f1);
// End of the environment's range on device.
uint64_t env_range_top(const EnvDevice& device);

// The steps below read and write through an open device. Only
// env_range_write, env_copy_write and env_flag_obsolete change flash.

// Opens device through p, learns its MTD type (into device->mtd_type) and
// reads its copy into image (env_size bytes), then closes it. False with
// the message when any of these fails.
[[nodiscard]] bool env_read_device(Platform& p, EnvDevice* device, uint8_t* image);
// Learns the device's MTD type (into flash->device) and reads its copy
// into image (env_size bytes). False with the message on failure.
[[nodiscard]] bool env_read_copy(EnvFlash* flash, uint8_t* image);
// Reads count bytes of the range at offset, skipping bad blocks. False
// with the message unless all count bytes were read.
[[nodiscard]] bool env_range_read(const EnvFlash& flash, uint8_t* buf, uint32_t count, uint64_t offset);
// Writes count bytes at offset keeping the rest of every erase block it
// touches (erases and programs those blocks); bytes handled (>= 0) or a
// negative value. *erased, when given, tells whether any block was erased,
// so whether a failure may have taken the old contents with it.
[[nodiscard]] int env_range_write(const EnvFlash& flash, const uint8_t* buf, uint32_t count, uint64_t offset,
                                  bool* erased = nullptr);
// The state of the erase block at position. Only NAND has bad blocks.
enum class EnvBlock { kGood, kBad, kQueryFailed };
[[nodiscard]] EnvBlock env_block_state(const EnvFlash& flash, uint64_t position);
// Writes one copy to the target device: the target's env_size bytes of
// image with flag as its flag byte (image itself is left as it is). True
// when the whole copy was written. *erased as for env_range_write.
[[nodiscard]] bool env_copy_write(const EnvFlash& target, const uint8_t* image, uint8_t flag, bool* erased);
// Writes the obsolete flag at byte position; true when the byte was
// written (a failed seek or write prints its message).
[[nodiscard]] bool env_flag_obsolete(const EnvFlash& flash, uint64_t position);
// The value of entry when it is a "name=value" entry for name, else nullptr.
// Nothing on flash.
const char* env_match(const char* name, const char* entry);
