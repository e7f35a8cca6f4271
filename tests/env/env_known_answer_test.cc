// One environment copy laid out by hand, its CRC word from zlib rather than
// from our CRC-32: the store must read what the bootloader would, and write
// what the bootloader would accept.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "env/env.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace {

// A copy is 0x40000 bytes: the CRC-32 of the data area (little-endian), the
// flag byte, then the data area of 0x40000 - 5 bytes: "name=value" entries
// each ended by a zero byte, an empty entry after the last.
constexpr size_t kCopy = 0x40000;
constexpr size_t kData = kCopy - 5;

std::vector<uint8_t> hand_copy(const std::string& entries, uint8_t flag) {
  std::vector<uint8_t> copy(kCopy, 0);
  memcpy(copy.data() + 5, entries.data(), entries.size());
  const uLong crc = crc32(0L, copy.data() + 5, static_cast<uInt>(kData));
  copy[0] = static_cast<uint8_t>(crc);
  copy[1] = static_cast<uint8_t>(crc >> 8);
  copy[2] = static_cast<uint8_t>(crc >> 16);
  copy[3] = static_cast<uint8_t>(crc >> 24);
  copy[4] = flag;
  return copy;
}

// The CRC word a copy on flash carries against zlib's CRC of its data area.
bool zlib_crc_matches(const FakeFlash& f) {
  const uint8_t* p = f.data.data();
  const uLong stored = uLong{p[0]} | uLong{p[1]} << 8 | uLong{p[2]} << 16 | uLong{p[3]} << 24;
  return stored == crc32(0L, p + 5, static_cast<uInt>(kData));
}

class EnvKnownAnswerTest : public PlatformTest {};

// A NAND copy with counter 7 on /dev/mtd1 beside an erased /dev/mtd2 is
// loaded as written; a change then puts on both devices the entries a
// bootloader expects, with zlib's CRC and the counters 8 (other device)
// and 9 (current).
TEST_F(EnvKnownAnswerTest, HandWrittenCopyReadAndWritten) {
  add_env_devices(fake, true);
  const std::string entries = std::string("bootdelay=3\0bootcmd=nand read 0x82000000 ker1\0sn=KA123\0\0", 55);
  const std::vector<uint8_t> copy = hand_copy(entries, 7);
  memcpy(fake.flash("/dev/mtd1")->data.data(), copy.data(), copy.size());
  {
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  }
  EXPECT_FALSE(env_is_default(env));
  ASSERT_NE(hs_getenv(env, "bootcmd"), nullptr);
  EXPECT_STREQ(hs_getenv(env, "bootdelay"), "3");
  EXPECT_STREQ(hs_getenv(env, "bootcmd"), "nand read 0x82000000 ker1");
  EXPECT_STREQ(hs_getenv(env, "sn"), "KA123");
  {
    OutputCapture quiet;
    ASSERT_EQ(hs_setenv(env, "sn", "KB456"), EnvError::kNone);
  }
  const std::string changed = std::string("bootdelay=3\0bootcmd=nand read 0x82000000 ker1\0sn=KB456\0\0", 55);
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    const FakeFlash& f = *fake.flash(dev);
    EXPECT_TRUE(zlib_crc_matches(f)) << dev;
    EXPECT_EQ(std::string(f.data.begin() + 5, f.data.begin() + 5 + static_cast<std::ptrdiff_t>(changed.size())),
              changed)
        << dev;
  }
  EXPECT_EQ(fake.flash("/dev/mtd1")->data[4], 9);
  EXPECT_EQ(fake.flash("/dev/mtd2")->data[4], 8);
}

}  // namespace
