// Shared pieces of the fuzz targets: quiet output, a fresh fake camera for
// every input, and the field framing that splits one input into several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env/env.h"
#include "fakes/fake_platform.h"
#include "package/upfw.h"
#include "support/env_image.h"

// The tool writes its traces and diagnostics through the C streams stdout
// and stderr. Pointing those two streams at /dev/null keeps the fuzzers
// quiet while libFuzzer (which kept its own handle on the original stderr)
// and the sanitizer reports (written to descriptor 2) still reach the
// terminal. Call once, from LLVMFuzzerInitialize.
void fuzz_quiet_output();

// One input's world: a fresh fake platform and a run's environment on it
// (nothing loaded); the destructor frees what the run allocated and removes
// the fake's folder, so every input starts from the same state and runs
// are reproducible.
struct FuzzWorld {
  FuzzWorld() = default;
  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;
  FakePlatform fake;
  EnvStore env{fake};
};

// Runs step (a callable taking UpfwPackage*) on the package at path,
// opened through p as a run opens it; returns what step returns.
template <typename Step>
auto with_package(Platform& p, const char* path, Step step) {
  UpfwPackage package(p);
  (void)upfw_package_open(path, &package);
  return step(&package);
}

// Field framing: a field is a 16-bit little-endian length and that many
// bytes; a length running past the input's end takes what is left. Missing
// fields read as empty.
std::vector<std::string> split_fields(const uint8_t* data, size_t size, size_t count);
std::string join_fields(const std::vector<std::string>& fields);

// Text up to the first zero byte.
std::string as_c_text(const std::string& bytes);

// The boot environment of a camera running bank 1.
EnvVars camera_env();

// The environment devices /dev/mtd1 and /dev/mtd2 as NAND devices of one
// 512 KiB environment block each (the least the store reads), both holding
// the same valid copy of vars (flag 1 and 0), so /dev/mtd1 is selected.
// Copies are cached by content: most inputs use the same environment.
void add_env_flash(FakePlatform& fake, const EnvVars& vars);

// The camera on the fake: the environment devices holding env, /proc/mtd
// naming mtd0 to mtd10, /proc/cmdline booted from bank and, with
// partitions, the partitions that the installer writes as small NAND
// devices (2 KiB pages, 16 KiB erase blocks).
constexpr uint32_t kFuzzPartitionSize = 256 * 1024;
constexpr uint32_t kFuzzEraseBlock = 16 * 1024;
void add_camera(FakePlatform& fake, const EnvVars& env, int bank, bool partitions);

// Path at which the targets place a package.
constexpr char kFuzzPackagePath[] = "/dev/shm/updateFM.bin";
