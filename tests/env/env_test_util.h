// Helpers shared by the environment store's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env_steps.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace envtest {

constexpr uint32_t kDataSize = kEnvCopySize - 5;

// The entries of env's loaded data area, walked independently of the store.
inline EnvVars loaded_vars(const EnvStore& env) {
  EnvVars vars;
  const uint8_t* p = env.data;
  if (p == nullptr) return vars;
  size_t at = 0;
  while (at < kDataSize && p[at] != 0) {
    size_t end = at;
    while (end < kDataSize && p[end] != 0) ++end;
    std::string entry(reinterpret_cast<const char*>(p + at), end - at);
    const size_t eq = entry.find('=');
    vars.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    at = end + 1;
  }
  return vars;
}

// Writes a copy with the given data area (padded with zeros) and a valid CRC.
inline void put_raw_copy(FakePlatform& fake, const std::string& dev, const std::vector<uint8_t>& data, uint8_t flag) {
  std::vector<uint8_t> copy(kEnvCopySize, 0);
  memcpy(copy.data() + 5, data.data(), std::min<size_t>(data.size(), kDataSize));
  put_le32(copy.data(), crc32_update(0, copy.data() + 5, kDataSize));
  copy[4] = flag;
  memcpy(fake.flash(dev)->data.data(), copy.data(), copy.size());
}

// Spoils a copy's CRC by changing one data byte.
inline void spoil_copy(FakePlatform& fake, const std::string& dev) { fake.flash(dev)->data[100] ^= 0x5A; }

// Fills the bytes behind the copy in the device's first 512 KiB block.
inline void fill_behind(FakePlatform& fake, const std::string& dev, uint8_t seed) {
  auto& data = fake.flash(dev)->data;
  for (uint32_t i = kEnvCopySize; i < kEnvBlockSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
}

inline bool crc_ok(const uint8_t* copy) { return get_le32(copy) == crc32_update(0, copy + 5, kDataSize); }

// Flash operations that changed a device (erase and program), in order.
inline std::vector<std::string> changes(const FakePlatform& fake) {
  std::vector<std::string> out;
  for (const auto& op : fake.flash_log) {
    if (op.rfind("getinfo", 0) != 0) out.push_back(op);
  }
  return out;
}

// What the bootloader boots with, decoded from both devices apart from the
// store's code: the valid copy, the newer one when both are (NAND: the
// higher counter, 255 -> 0 one step forward, a tie to /dev/mtd1; NOR: the
// active flag over the obsolete one, else /dev/mtd1 unless its flag is
// erased and the other's is not). *is_default: neither copy valid.
inline EnvVars boot_vars(FakePlatform& fake, bool nand, bool* is_default = nullptr) {
  bool ok0 = false, ok1 = false;
  uint8_t f0 = 0, f1 = 0;
  const EnvVars v0 = read_env_copy(fake, "/dev/mtd1", &ok0, &f0);
  const EnvVars v1 = read_env_copy(fake, "/dev/mtd2", &ok1, &f1);
  if (is_default != nullptr) *is_default = !ok0 && !ok1;
  if (ok0 != ok1) return ok0 ? v0 : v1;
  if (!ok0) return {};
  bool second = false;
  if (nand) {
    second = (f0 == 255 && f1 == 0) || (!(f0 == 0 && f1 == 255) && f1 > f0);
  } else {
    second = (f0 == 0 && f1 == 1) || (f0 != f1 && !(f0 == 1 && f1 == 0) && f0 != 0xFF && f1 == 0xFF);
  }
  return second ? v1 : v0;
}

}  // namespace envtest
