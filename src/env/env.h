// The boot environment: the bootloader's variables, kept in two redundant
// copies on /dev/mtd1 and /dev/mtd2. The run creates one EnvStore with the
// platform it uses and passes it by reference to every step that reads or
// writes the environment. What the other layers use; the store's own
// building blocks are in env/env_steps.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class Platform;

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

enum EnvFlagScheme : int {
  ENV_FLAGS_NONE = 0,
  ENV_FLAGS_BOOLEAN = 1,
  ENV_FLAGS_INCREMENTAL = 2,
};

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

// A buffer freed when its owner goes out of scope. Taken with malloc, which
// never throws and leaves ENOMEM in errno for the message of a shortage.
struct EnvFreeBytes {
  void operator()(uint8_t* bytes) const { free(bytes); }
};
using EnvBuffer = std::unique_ptr<uint8_t[], EnvFreeBytes>;

// The boot environment of one run: the device table, the loaded copy and
// what each device holds. Created empty (nothing loaded) with the platform
// every one of its reads and writes goes through; only src/env changes its
// fields. Not copyable: every step works on the run's one environment.
struct EnvStore {
  explicit EnvStore(Platform& p) : platform(p) {}
  EnvStore(const EnvStore&) = delete;
  EnvStore& operator=(const EnvStore&) = delete;

  Platform& platform;
  EnvDevice devices[2] = {};
  int current = 0;
  EnvBuffer loaded;          // owns the loaded copy that image shows
  uint8_t* image = nullptr;  // the loaded copy, env_size bytes; crc, flags, data are views into it
  uint8_t* crc = nullptr;
  uint8_t* flags = nullptr;
  uint8_t* data = nullptr;
  EnvFlagScheme flag_scheme = ENV_FLAGS_NONE;
  bool using_default = false;  // no valid copy was found; the built-in default is loaded
  // What each device holds on flash: read at load, then followed through
  // every write. Every copy written must win the next load's selection
  // against what the other device then holds, and the device that alone
  // holds the newest environment is never the first one erased.
  EnvHolding holding[2] = {};
};

// What an operation of the store ended with, each cause by name (the
// message printed where it failed); result_code() gives kEnvOk, or
// kEnvFailed for every cause (a switch without a default: a new cause does
// not build until it has its number).
constexpr int kEnvOk = 0;
constexpr int kEnvFailed = -1;
enum class EnvError {
  kNone,
  kNoDevices,          // a device node cannot be examined
  kCopyUnreadable,     // a device's copy cannot be read
  kIncompatibleFlash,  // the two devices' flash types make no pair
  kNotLoaded,          // nothing is loaded
  kNoNameOrValue,      // a set without a name or without a value
  kNotTerminated,      // the loaded data area is not terminated
  kOverflow,           // the new entry does not fit the data area
  kNoRollbackMemory,   // no memory for the copy a failed change is taken back to
  kDeviceUnopened,     // the current device cannot be opened for the write
  kNotWritten,         // the copy a load would now select did not take the write
};
[[nodiscard]] int result_code(EnvError error);

// Reads both copies and keeps the one the bootloader would boot with, or
// the built-in default when neither is valid (with the warning). kNone, or
// the cause with the message (the store is then not loaded). Reads flash
// only. A run goes on without an environment: callers may leave the result.
EnvError hs_env_load(EnvStore& env);
// Frees the loaded copy; the store is no longer loaded. Nothing on flash.
void hs_env_release(EnvStore& env);

// The value of the first entry for name in the loaded copy: a view valid
// until the next change, or nullptr (absent, not loaded, not terminated).
// Nothing on flash.
const char* hs_getenv(const EnvStore& env, const char* name);
// Prints every entry of the loaded copy on its own line. kNone, or
// kNotLoaded or kNotTerminated. Nothing on flash.
[[nodiscard]] EnvError hs_printenv(const EnvStore& env);
// Sets name to value in memory and writes the environment to both devices
// (the other one first). kNone, or the cause with the message when the
// value does not fit, memory is short for the rollback copy, or neither
// device took the write; memory then holds what it held before. Changes
// both environment copies on flash.
[[nodiscard]] EnvError hs_setenv(EnvStore& env, const char* name, const char* value);

// One variable of a change of several: its new value, or nullptr to take
// the variable out of the environment (nothing to do when it is absent).
struct EnvSetting {
  const char* name;
  const char* value;
};
// Sets (or takes out) every variable of settings in memory, in order, and
// then writes the environment once, as hs_setenv does: flash holds all old
// values or all new ones. When any set fails, memory is taken back to what it held before the
// call and nothing is written; so it is when neither device took the
// write. count 0 does nothing and returns kNone. kNone, or the cause (a set
// failed, memory short for the rollback copy, or the write failed, with the
// message). Changes both environment copies on flash.
[[nodiscard]] EnvError env_set_several(EnvStore& env, const EnvSetting* settings, size_t count);

// True while the loaded environment is the built-in default (no valid copy
// on flash). Automatic changes made by the tool itself then stay in memory.
// Nothing on flash.
bool env_is_default(const EnvStore& env);
// Where the loaded environment came from: the device path of the copy a
// load kept ("/dev/mtd1", "/dev/mtd2"), "default" for the built-in
// default, or nullptr when nothing is loaded. Nothing on flash.
const char* env_loaded_source(const EnvStore& env);
// Sets a variable in memory only (the CRC is recomputed, nothing is
// written); kNone or the cause (not loaded, not terminated, overflow).
// Nothing on flash.
[[nodiscard]] EnvError env_set_in_memory(EnvStore& env, const char* name, const char* value);

// Flash access: reads the current device's copy into the loaded image, or
// writes the loaded image to both devices. kNone or the cause with the
// message; a write is kNone when the copy that a load would now select took
// it. ENV_IO_WRITE changes both environment copies on flash.
enum EnvIoMode { ENV_IO_READ = 0, ENV_IO_WRITE = 1 };
[[nodiscard]] EnvError env_device_io(EnvStore& env, EnvIoMode mode);
