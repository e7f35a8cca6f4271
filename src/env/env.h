// The boot environment store: the bootloader's variables, kept in two
// redundant copies on /dev/mtd1 and /dev/mtd2.
#pragma once

#include <cstddef>
#include <cstdint>

struct EnvDevice {
  char path[16];
  uint32_t offset;
  uint32_t env_size;
  uint32_t erase_size;
  uint32_t sectors;
  uint8_t mtd_type;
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
// Frees the loaded copy and clears the whole store, devices included, as at
// process start. Nothing on flash.
void env_reset();

// Fills the device table (/dev/mtd1, /dev/mtd2). 0, or -1 with the message
// when a device node cannot be stat()ed. Nothing on flash.
int env_devices_init();
// Bytes of the data area of the current device's copy. Needs the device
// table. Nothing on flash.
uint32_t env_data_size();
// Reads both copies and keeps the one the bootloader would boot with, or
// the built-in default when neither is valid (with the warning). 0, or -1
// with the message (the store is then not loaded). Reads flash only.
int hs_env_load();
// Frees the loaded copy; the store is no longer loaded. Always 0. Nothing
// on flash.
int hs_env_release();

// The value of the first entry for name in the loaded copy: a view valid
// until the next change, or nullptr (absent, not loaded, not terminated).
// Nothing on flash.
const char* hs_getenv(const char* name);
// Prints every entry of the loaded copy on its own line. 0, or -1 when
// nothing is loaded or the data area is not terminated. Nothing on flash.
int hs_printenv();
// Sets name to value in memory and writes the environment to both devices
// (the other one first). 0, or -1 with the message when the value does not
// fit, memory is short for the rollback copy, or neither device took the
// write; memory then holds what it held before. Changes both environment
// copies on flash.
int hs_setenv(const char* name, const char* value);

// One variable of a change of several.
struct EnvSetting {
  const char* name;
  const char* value;
};
// Sets every variable of settings in memory, in order, and then writes the
// environment once, as hs_setenv does: flash holds all old values or all new
// ones. When any set fails, memory is taken back to what it held before the
// call and nothing is written; so it is when neither device took the
// write. count 0 does nothing and returns 0. 0, or -1 (set failed, memory
// short for the rollback copy, or write failed, with the message). Changes
// both environment copies on flash.
int env_set_several(const EnvSetting* settings, size_t count);

// True while the loaded environment is the built-in default (no valid copy
// on flash). Automatic changes made by the tool itself then stay in memory.
// Nothing on flash.
bool env_is_default();
// Sets a variable in memory only (the CRC is recomputed, nothing is
// written); 0 or -1 (not terminated, overflow, not loaded). Nothing on
// flash.
int env_set_in_memory(const char* name, const char* value);

// Flash access: reads the current device's copy into the loaded image, or
// writes the loaded image to both devices. 0 or -1 with the message; a
// write is 0 when the copy that a load would now select took it.
// ENV_IO_WRITE changes both environment copies on flash.
enum EnvIoMode { ENV_IO_READ = 0, ENV_IO_WRITE = 1 };
int env_device_io(EnvIoMode mode);

// The steps below are the building blocks of loading and env_device_io;
// they are public so that each can be tested on its own. dev and target are
// device indexes (0 or 1), fd an open descriptor of that device, type its
// MTD type. Only env_range_write, env_copy_write and env_flag_obsolete
// change flash.

// Which copy a load keeps (0 or 1), from the copies' CRC validity and flag
// bytes. Both invalid selects copy 0 (the caller loads the default).
int env_select_copy(EnvFlagScheme scheme, bool valid0, bool valid1, uint8_t f0, uint8_t f1);
// End of the environment's range on device dev.
uint64_t env_range_top(int dev);
// Reads device `current`'s copy into image; 0 or -1.
int env_read_copy(int fd);
// Reads count bytes of the range at offset, skipping bad blocks; count or -1.
int env_range_read(int dev, int fd, uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type);
// Writes count bytes at offset keeping the rest of every erase block it
// touches (erases and programs those blocks of device dev); bytes handled
// (>= 0) or a negative value. *erased, when given, tells whether any block
// was erased, so whether a failure may have taken the old contents with it.
int env_range_write(int dev, int fd, const uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type,
                    bool* erased = nullptr);
// 0 good, positive bad, negative when the query fails. Only NAND has bad blocks.
int env_block_is_bad(int fd, uint8_t type, uint64_t position);
// Sets the image's flag byte to flag and writes the image to device target;
// 0 or negative. *erased as for env_range_write.
int env_copy_write(int fd_target, int target, uint8_t flag, bool* erased);
// Writes the obsolete flag at byte position of device dev; the result of
// the seek or the write.
long env_flag_obsolete(int dev, int fd, uint64_t position);
// The value of entry when it is a "name=value" entry for name, else nullptr.
// Nothing on flash.
const char* env_match(const char* name, const char* entry);
