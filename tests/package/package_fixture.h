// Fixture packages for the package tests, built with the mkupfw library and
// written at literal paths of the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/words.h"
#include "mkupfw.h"
#include "support/test_support.h"

constexpr char kPackagePath[] = "/dev/shm/updateFM.bin";

// Bytes 0, 1, 2, ... modulo 251, so that a moved or lost byte shows.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i + seed) % 251);
  return v;
}

inline MkSlot slot_with(std::vector<uint8_t> data, uint32_t version, uint32_t date, uint32_t addr = 0,
                        uint32_t flag = 0) {
  MkSlot s;
  s.data = std::move(data);
  s.version = version;
  s.date = date;
  s.addr = addr;
  s.flag = flag;
  return s;
}

// A package as releases make them: every slot named, tool without data,
// bld2 empty. Layout: cmd 0x800+0x800, bld 0x1000+0x20000, ker 0x21000+0x1000,
// fs 0x22000+0x800, ai 0x22800+0x800.
inline MkPackage release_package() {
  MkPackage p;
  p.slots[SLOT_CMD] = slot_with(pattern(1500, 1), 0x01000003, 0x07E50416);
  p.slots[SLOT_BLD] = slot_with(pattern(5000, 2), 0x01020500, 0x07E50301, 0x80800000, 1);
  p.slots[SLOT_KER] = slot_with(pattern(3000, 3), 0x2D07004F, 0x07E5040C, 0x82000000, 0);
  p.slots[SLOT_FS] = slot_with(pattern(2048, 4), 0x2D07004F, 0x07E5041F, 0, 0xFFFFFFFF);
  p.slots[SLOT_TOOL].version = 0x09080706;
  p.slots[SLOT_AI] = slot_with(pattern(1, 5), 0x00000102, 0x07E60101);
  p.ai_mask = 0x11;
  return p;
}

inline std::vector<uint8_t> build_package(const MkPackage& p) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(mkupfw_build(p, &bytes, &error), 0) << error;
  return bytes;
}

// Field access within a built package's header.
inline void set_field(std::vector<uint8_t>& bytes, int slot, size_t field, uint32_t value) {
  put_le32(bytes.data() + kUpfwEntrySize * static_cast<size_t>(slot) + field, value);
}
inline uint32_t field(const std::vector<uint8_t>& bytes, int slot, size_t field_offset) {
  return get_le32(bytes.data() + kUpfwEntrySize * static_cast<size_t>(slot) + field_offset);
}
inline void set_name(std::vector<uint8_t>& bytes, int slot, const std::string& name) {
  uint8_t* p = bytes.data() + kUpfwEntrySize * static_cast<size_t>(slot) + kEntryNameField;
  std::fill(p, p + kUpfwNameSize, 0);
  std::copy(name.begin(), name.end(), p);
}

class PackageTest : public PlatformTest {
 protected:
  void put(const std::vector<uint8_t>& bytes, const std::string& path = kPackagePath) {
    fake.write_file(path, std::string(bytes.begin(), bytes.end()));
  }
  std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string s = fake.read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
};
