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

struct EnvStore {
  EnvDevice devices[2];
  int current;
  uint8_t* image;  // the loaded copy, env_size bytes; crc, flags, data are views into it
  uint8_t* crc;
  uint8_t* flags;
  uint8_t* data;
  EnvFlagScheme flag_scheme;
  bool using_default;  // no valid copy was found; the built-in default is loaded
  // The flag byte that the other device's copy holds on flash: read at load,
  // then the one written there. A change written to the current device must
  // win the next load's selection against it.
  uint8_t other_flag;
};

int env_devices_init();
uint32_t env_data_size();
int hs_env_load();
int hs_env_release();

// Returns a view into the loaded image (valid until the next set), or nullptr.
const char* hs_getenv(const char* name);
int hs_printenv();
int hs_setenv(const char* name, const char* value);

// True while the loaded environment is the built-in default (no valid copy
// on flash). Automatic changes made by the tool itself then stay in memory.
bool env_is_default();
// Sets a variable in memory only (the CRC is recomputed, nothing is
// written); 0 or -1 (not terminated, overflow, not loaded).
int env_set_in_memory(const char* name, const char* value);

// Flash access (read or write both copies).
enum EnvIoMode { ENV_IO_READ = 0, ENV_IO_WRITE = 1 };
int env_device_io(EnvIoMode mode);

// The steps below are the building blocks of loading and env_device_io;
// they are public so that each can be tested on its own. dev and target are
// device indexes (0 or 1), fd an open descriptor of that device, type its
// MTD type.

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
// touches; bytes handled (>= 0) or a negative value.
int env_range_write(int dev, int fd, const uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type);
// 0 good, positive bad, negative when the query fails. Only NAND has bad blocks.
int env_block_is_bad(int fd, uint8_t type, uint64_t position);
// Advances the flag byte, writes image to target and, for the boolean
// scheme when retire_current is true, marks the current device's copy
// obsolete; 0 or negative.
int env_copy_write(int fd_current, int fd_target, int target, bool retire_current);
// Writes the obsolete flag at byte position of device dev; the result of
// the seek or the write.
long env_flag_obsolete(int dev, int fd, uint64_t position);
// The value of entry when it is a "name=value" entry for name, else nullptr.
const char* env_match(const char* name, const char* entry);
