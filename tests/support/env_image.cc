/*
 * Builds environment copies byte by byte, places them in the fake flash and parses them back. A
 * copy is a little-endian CRC in bytes 0 to 3, a flag in byte 4, then zero-terminated name=value
 * entries.
 */
#include "support/env_image.h"

#include <cstring>

#include "common/crc32.h"
#include "common/words.h"

void add_env_devices(FakePlatform& fake, bool nand) {
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    if (nand) {
      fake.add_nand(dev, 0x100000, 0x20000, 2048, 64);
    } else {
      fake.add_nor(dev, 0x100000, 0x10000);
    }
  }
}

// The vars and their terminators must fit in the kEnvCopySize - 5 bytes of data.
std::vector<uint8_t> make_env_copy(const EnvVars& vars, uint8_t flag) {
  std::vector<uint8_t> copy(kEnvCopySize, 0);
  size_t at = 5;
  for (const auto& [name, value] : vars) {
    std::string entry = name + "=" + value;
    memcpy(copy.data() + at, entry.data(), entry.size());
    // The extra byte skips a zero that is already there and ends the entry.
    at += entry.size() + 1;
  }
  // The CRC starts at byte 5, so the flag can change without a new CRC.
  put_le32(copy.data(), crc32_update(0, copy.data() + 5, kEnvCopySize - 5));
  copy[4] = flag;
  return copy;
}

void put_env_copy(FakePlatform& fake, const std::string& dev, const EnvVars& vars, uint8_t flag) {
  FakeFlash* f = fake.flash(dev);
  auto copy = make_env_copy(vars, flag);
  memcpy(f->data.data(), copy.data(), copy.size());
}

void put_env(FakePlatform& fake, const EnvVars& vars) {
  put_env_copy(fake, "/dev/mtd1", vars, 1);
  put_env_copy(fake, "/dev/mtd2", vars, 0);
}

EnvVars read_env_copy(FakePlatform& fake, const std::string& dev, bool* crc_ok, uint8_t* flag) {
  FakeFlash* f = fake.flash(dev);
  const uint8_t* p = f->data.data();
  const bool ok = get_le32(p) == crc32_update(0, p + 5, kEnvCopySize - 5);
  if (crc_ok) *crc_ok = ok;
  if (flag) *flag = p[4];
  EnvVars vars;
  if (!ok) return vars;
  size_t at = 5;
  // An empty entry ends the list.
  while (at < kEnvCopySize && p[at] != 0) {
    size_t end = at;
    while (end < kEnvCopySize && p[end] != 0) ++end;
    std::string entry(reinterpret_cast<const char*>(p + at), end - at);
    auto eq = entry.find('=');
    // Without '=', the whole entry becomes the name and the value is empty.
    vars.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    at = end + 1;
  }
  return vars;
}
