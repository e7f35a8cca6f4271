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

struct EnvStore {
  EnvDevice devices[2];
  int current;
  uint8_t* image;  // the loaded copy, env_size bytes; crc, flags, data are views into it
  uint8_t* crc;
  uint8_t* flags;
  uint8_t* data;
  EnvFlagScheme flag_scheme;
  bool using_default;  // no valid copy was found; the built-in default is loaded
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
// Sets a variable in memory only; 0 or -1 (overflow, not loaded).
int env_set_in_memory(const char* name, const char* value);

// Flash access (read or write both copies).
enum EnvIoMode { ENV_IO_READ = 0, ENV_IO_WRITE = 1 };
int env_device_io(EnvIoMode mode);
