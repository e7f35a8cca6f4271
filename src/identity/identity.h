// Product identity and the compatibility checks made before a package is
// installed or extracted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env.h"
#include "package/upfw.h"

// A product code has up to 32 characters; buffers given to
// product_info_get hold at least one more byte and are cleared by the caller.
constexpr size_t kProductCodeLength = 32;

// Whether the identity steps may keep what they learn in `chipinfo`: an
// installation stores, a plan only looks.
enum class ChipinfoStore { kStore, kKeepAsIs };

// What an identity step ended with, each cause by name; result_code() gives
// kIdentityOk, or kIdentityFailed for every cause (a switch without a
// default: a new cause does not build until it has its number).
constexpr int kIdentityOk = 0;
constexpr int kIdentityFailed = -1;
enum class IdentityError {
  kNone,
  kNoArgument,       // a null buffer, text, header or code
  kNotStored,        // chipinfo could not be set
  kReadBackDiffers,  // chipinfo read back is absent or not the text set
  kEepromRead,       // a register of the identity EEPROM could not be read
  kAiNotServed,      // the package's AI mask does not serve the device's AI variant
};
[[nodiscard]] int result_code(IdentityError error);

// The product code into buffer: the `chipinfo` variable, else the 32 bytes
// of the identity EEPROM (then stored as `chipinfo`), else the built-in
// default when the EEPROM cannot be read. kNone, or kNoArgument for a null
// buffer.
// Changes `chipinfo` in both environment copies when it came from the
// EEPROM (in memory only while the environment is the default); with
// kKeepAsIs nothing is stored.
[[nodiscard]] IdentityError product_info_get(EnvStore& env, char* buffer, ChipinfoStore store = ChipinfoStore::kStore);
// Sets `chipinfo` to text and reads it back. kNone, or the cause (null
// text, the set failed, or the read-back differs). Changes `chipinfo` in both environment
// copies, or in memory only while the environment is the built-in default.
[[nodiscard]] IdentityError chipinfo_store(EnvStore& env, const char* text);
// The identity EEPROM on /dev/i2c-2 of p, its slave address set. The descriptor,
// or the negative result of the open (with the message). Nothing on flash.
[[nodiscard]] int eeprom_open(Platform& p);
// Reads count bytes from register first on into buffer, one request each.
// kNone, kEepromRead at the first failed read (with the message), or
// kNoArgument for a null buffer. Nothing on flash.
[[nodiscard]] IdentityError eeprom_read(Platform& p, int fd, unsigned first, unsigned count, uint8_t* buffer);
// Closes fd when the open succeeded. Nothing on flash.
void eeprom_close(Platform& p, int fd);

// Rewrites the AI letters of code (kProductCodeLength characters) from
// the libraries the camera has, and stores the code when it changed, or
// always when its AI flag is clear. Changes `chipinfo` as chipinfo_store;
// with kKeepAsIs only code changes.
void ai_variant_adjust(EnvStore& env, char* code, ChipinfoStore store = ChipinfoStore::kStore);
// Adjusts code as ai_variant_adjust, then decides whether the package's AI
// mask serves the device's AI variant. kNone when it does, kAiNotServed
// when not, kNoArgument for a null argument. Changes `chipinfo` as
// ai_variant_adjust.
[[nodiscard]] IdentityError ai_firmware_check(EnvStore& env, const UpfwHeader* header, char* code,
                                              ChipinfoStore store = ChipinfoStore::kStore);

// A camera whose installed bootloader is for the 1 GiB board refuses a
// package whose slot 1 ("bld") is dated on or before this day (2021-04-22),
// whether or not that slot carries data. mkupfw's inspector warns by it too.
constexpr uint32_t kLastRefusedBootloaderDate = 0x07E50416;

// Results of upfw_precheck.
constexpr int kPrecheckPassed = 0;
constexpr int kPrecheckRefused = -1;
constexpr int kPrecheckCpuMismatch = -15;
constexpr int kPrecheckVersionTooOld = -16;

// Why upfw_precheck refused, each cause by name; result_code() gives the
// number above (a switch without a default: a new cause does not build
// until it has one).
enum class PrecheckError {
  kNone,
  kNoArguments,        // no package, path or message buffer
  kOpenFailed,         // the package did not open
  kHeaderUnreadable,   // no whole header
  kNoChipinfo,         // no product code
  kAiMismatch,         // the AI mask does not serve the device
  kCpuMismatch,        // no installed bank of the package's CPU family
  kVersionTooOld,      // below XX.7.0.77
  kBootloaderDegrade,  // a 1 GiB board's bootloader too old
  kImx334TooOld,       // the imx334 sensor needs build 78
  kLancerCamBTooOld,   // lancerCamB needs build 78
  kOrbitDomeQTooOld,   // orbitDomeQ needs build 78
};
[[nodiscard]] int result_code(PrecheckError error);

// Whether the package suits this device (product, AI variant, CPU family,
// firmware and bootloader age, sensor and model). kNone, or the cause of
// the refusal (result_code() gives its number, a plan names its rule) with
// its text in message (the run's kMessageSize-byte buffer, also printed
// with perror). The package is read through its
// descriptor; the libraries, the sensor file and the EEPROM through the
// environment's platform. Changes only
// `chipinfo` (as ai_firmware_check) on flash, and nothing with kKeepAsIs:
// the verdict is the same either way.
[[nodiscard]] PrecheckError upfw_precheck(EnvStore& env, const UpfwPackage* package, char* message,
                                          ChipinfoStore store = ChipinfoStore::kStore);
// The rules of the pre-check that hold on every camera, whatever its
// product code, AI variant, installed banks, memory and sensor: the
// firmware version (slot "fs") of at least XX.7.0.77. kNone, or the cause
// the pre-check refuses with. Reads only the header; nothing on flash.
[[nodiscard]] PrecheckError precheck_every_device(const UpfwHeader& header);
// The rule or step behind a cause, in a few words ("CPU family"); "" for
// kNone. Nothing on flash.
[[nodiscard]] const char* precheck_rule(PrecheckError error);
