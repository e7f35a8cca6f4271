// The boot environment store: the bootloader's variables, kept in two
// redundant copies on /dev/mtd1 and /dev/mtd2. What the other layers use;
// the store's own building blocks are in env/env_steps.h.
#pragma once

#include <cstddef>

// Frees the loaded copy and clears the whole store, devices included, as at
// process start. Nothing on flash.
void env_reset();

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
// write. count 0 does nothing and returns 0. 0, or -1 (set failed, memory
// short for the rollback copy, or write failed, with the message). Changes
// both environment copies on flash.
int env_set_several(const EnvSetting* settings, size_t count);

// True while the loaded environment is the built-in default (no valid copy
// on flash). Automatic changes made by the tool itself then stay in memory.
// Nothing on flash.
bool env_is_default();
// Where the loaded environment came from: the device path of the copy a
// load kept ("/dev/mtd1", "/dev/mtd2"), "default" for the built-in
// default, or nullptr when nothing is loaded. Nothing on flash.
const char* env_loaded_source();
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
