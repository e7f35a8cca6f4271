// Seeding the two environment devices of the fake platform directly, so a
// test can start from any environment on flash.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"

using EnvVars = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kEnvCopySize = 0x40000;
constexpr uint32_t kEnvBlockSize = 0x80000;

// Registers /dev/mtd1 and /dev/mtd2 as NAND (or NOR) devices of 1 MiB with
// 128 KiB erase blocks, erased.
void add_env_devices(FakePlatform& fake, bool nand = true);

// The 0x40000 bytes of one environment copy: CRC, flag byte and data area
// holding vars in order, the rest of the data area zero.
std::vector<uint8_t> make_env_copy(const EnvVars& vars, uint8_t flag);

// Writes that copy at offset 0 of the device, as if the bootloader had.
void put_env_copy(FakePlatform& fake, const std::string& dev, const EnvVars& vars, uint8_t flag);

// Writes the same valid copy to both devices, /dev/mtd1 with flag byte 1
// and /dev/mtd2 with 0, so a load selects /dev/mtd1 under either flag
// scheme.
void put_env(FakePlatform& fake, const EnvVars& vars);

// The variables of a device's copy as stored, or empty when its CRC is bad.
EnvVars read_env_copy(FakePlatform& fake, const std::string& dev, bool* crc_ok = nullptr, uint8_t* flag = nullptr);
