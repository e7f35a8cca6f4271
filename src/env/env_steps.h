// The environment store's building blocks: the store itself, its devices
// and the steps of loading and of env_device_io, each testable on its own.
// Only src/env and the tests include this header (scripts/check-layers.sh);
// the other layers reach the store through env/env.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env.h"

// One environment device: its node, where the copy lies, the erase
// geometry, and the MTD type (known once the device has been read).
struct EnvDevice {
  char path[16];
  uint32_t offset;
  uint32_t env_size;
  uint32_t erase_size;
  uint32_t sectors;
  uint8_t mtd_type;
};

// A device opened for one read or write: everything the flash steps need
// to reach it, passed down as one value.
struct EnvFlash {
  EnvDevice device;
  int fd;
};

enum EnvFlagScheme : int {
  ENV_FLAGS_NONE = 0,
  ENV_FLAGS_BOOLEAN = 1,
  ENV_FLAGS_INCREMENTAL = 2,
};

// Byte layout of one environment copy.
constexpr size_t kEnvCrcOffset = 0;
constexpr size_t kEnvFlagsOffset = 4;
constexpr size_t kEnvDataOffset = 5;

// Flag values of the boolean scheme (NOR).
constexpr uint8_t kEnvFlagActive = 1;
constexpr uint8_t kEnvFlagObsolete = 0;

// What a load would find on one device, as far as the store knows it: no
// valid copy, a valid copy with its flag byte, or, after a write that failed
// once the block was erased, either nothing or a valid copy with that flag
// (a program can fail after the copy itself was complete).
enum EnvHeld : uint8_t {
  ENV_HELD_NONE = 0,
  ENV_HELD_COPY = 1,
  ENV_HELD_MAYBE = 2,
};

struct EnvHolding {
  EnvHeld held;
  uint8_t flag;
  // The copy holds the environment as it was last loaded or reported
  // written: the copy that must survive the next write.
  bool newest;
};

struct EnvStore {
  EnvDevice devices[2];
  int current;
  uint8_t* image;  // the loaded copy, env_size bytes; crc, flags, data are views into it
  uint8_t* crc;
  uint8_t* flags;
  uint8_t* data;
  EnvFlagScheme flag_scheme;
  bool using_default;  // no valid copy was found; the built-in default is loaded
  // What each device holds on flash: read at load, then followed through
  // every write. Every copy written must win the next load's selection
  // against what the other device then holds, and the device that alone
  // holds the newest environment is never the first one erased.
  EnvHolding holding[2];
};

// The store of this process, read-only: the loaded copy and which device
// it came from. Only src/env changes it. Nothing on flash.
const EnvStore& env_store();

// Fills the device table (/dev/mtd1, /dev/mtd2). True, or false with the
// message when a device node cannot be stat()ed. Nothing on flash.
[[nodiscard]] bool env_devices_init();
// Bytes of the data area of the current device's copy. Needs the device
// table. Nothing on flash.
uint32_t env_data_size();

// Which copy a load keeps (0 or 1), from the copies' CRC validity and flag
// bytes. Both invalid selects copy 0 (the caller loads the default).
int env_select_copy(EnvFlagScheme scheme, bool valid0, bool valid1, uint8_t f0, uint8_t f1);
// End of the environment's range on device.
uint64_t env_range_top(const EnvDevice& device);

// The steps below read and write through an open device. Only
// env_range_write, env_copy_write and env_flag_obsolete change flash.

// Opens device, learns its MTD type (into device->mtd_type) and reads its
// copy into image (env_size bytes), then closes it. False with the message
// when any of these fails.
[[nodiscard]] bool env_read_device(EnvDevice* device, uint8_t* image);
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
// Sets the image's flag byte to flag and writes the image to the target
// device. True when the whole copy was written. *erased as for
// env_range_write.
[[nodiscard]] bool env_copy_write(const EnvFlash& target, uint8_t flag, bool* erased);
// Writes the obsolete flag at byte position; true when the byte was
// written (a failed seek or write prints its message).
[[nodiscard]] bool env_flag_obsolete(const EnvFlash& flash, uint64_t position);
// The value of entry when it is a "name=value" entry for name, else nullptr.
// Nothing on flash.
const char* env_match(const char* name, const char* entry);
