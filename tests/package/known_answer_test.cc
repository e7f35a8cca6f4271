// A package written out byte by byte from the format's layout, not by our
// builder and not with our constants: the reader must decode it field by
// field, "update -l" must list it as written below, and mkupfw must rebuild
// it byte for byte. A field swapped, moved or decoded with the wrong byte
// order in both our encoder and decoder would still agree with itself;
// it cannot agree with these bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "mkupfw.h"
#include "package/upfw.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace {

// The header's bytes that are not zero: (file offset, bytes in hex). Each
// entry is 80 bytes at 80 x slot: offset, size, version, addr, flag, date
// (little-endian 32-bit words), then the 52-byte name at +24 and the CRC-32
// at +76; the 64-bit AI mask at 560.
struct HexRow {
  size_t at;
  const char* hex;
};
const HexRow kHeader[] = {
    // slot 0 "cmd": 0x800, 0x800, 1.0.0.3, 0, 0, 2021/4/22
    {0x000, "00 08 00 00  00 08 00 00  03 00 00 01  00 00 00 00  00 00 00 00  16 04 e5 07"},
    {0x018, "63 6d 64"},
    {0x04c, "80 20 e6 ff"},
    // slot 1 "bld": 0x1000, 0x20000, 1.0.5.2, 0x80800000, 1, 2021/9/27
    {0x050, "00 10 00 00  00 00 02 00  02 05 00 01  00 00 80 80  01 00 00 00  1b 09 e5 07"},
    {0x068, "62 6c 64"},
    {0x09c, "0a 7a 99 56"},
    // slot 2 "ker": 0x21000, 0x800, 45.7.0.79, 0x82000000, 3, 2021/9/27
    {0x0a0, "00 10 02 00  00 08 00 00  4f 00 07 2d  00 00 00 82  03 00 00 00  1b 09 e5 07"},
    {0x0b8, "6b 65 72"},
    {0x0ec, "72 dc 58 d2"},
    // slot 3 "fs": 0x21800, 0x800, 45.7.0.79, 0, 2, 2021/9/28
    {0x0f0, "00 18 02 00  00 08 00 00  4f 00 07 2d  00 00 00 00  02 00 00 00  1c 09 e5 07"},
    {0x108, "66 73"},
    {0x13c, "0a b9 69 11"},
    // slot 4 "tool": no data, 1.0.0.0
    {0x140, "00 00 00 00  00 00 00 00  00 00 00 01"},
    {0x158, "74 6f 6f 6c"},
    // slot 5 "bld2": no data, 1.0.4.2
    {0x190, "00 00 00 00  00 00 00 00  02 04 00 01"},
    {0x1a8, "62 6c 64 32"},
    // slot 6 "ai": 0x22000, 0x800, 0.1.0.2, 0x1000, 0, 2021/10/1
    {0x1e0, "00 20 02 00  00 08 00 00  02 00 01 00  00 10 00 00  00 00 00 00  01 0a e5 07"},
    {0x1f8, "61 69"},
    {0x22c, "32 26 f3 5a"},
    // AI mask 0x8000000000000014
    {0x230, "14 00 00 00  00 00 00 80"},
};

// The components: their bytes, then 0xFF up to the padded length (2048,
// 131072 for the bootloader).
struct Component {
  size_t at;
  const char* text;
  size_t padded;
};
const Component kComponents[] = {
    {0x00800, "#!/bin/sh\necho upfw\n", 0x800}, {0x01000, "U-Boot 2010.06 hi3516dv300\n", 0x20000},
    {0x21000, "uImage kernel 4.9.37\n", 0x800}, {0x21800, "UBI#rootfs\n", 0x800},
    {0x22000, "AI model v2\n", 0x800},
};
constexpr size_t kFileSize = 0x22800;

std::vector<uint8_t> known_package() {
  std::vector<uint8_t> file(kFileSize, 0);
  for (const HexRow& row : kHeader) {
    size_t at = row.at;
    for (const char* p = row.hex; *p != '\0';) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      file.at(at++) = static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16));
      p += 2;
    }
  }
  for (const Component& c : kComponents) {
    const std::string text = c.text;
    for (size_t i = 0; i < c.padded; ++i) file.at(c.at + i) = i < text.size() ? static_cast<uint8_t>(text[i]) : 0xFF;
  }
  return file;
}

constexpr char kPath[] = "/dev/shm/updateFM.bin";

class KnownPackageTest : public PlatformTest {
 protected:
  KnownPackageTest() {
    const std::vector<uint8_t> file = known_package();
    fake.write_file(kPath, std::string(file.begin(), file.end()));
  }
};

// The CRC words of the table are zlib's CRC-32 of the padded components.
TEST_F(KnownPackageTest, TableCrcsAreZlibs) {
  const std::vector<uint8_t> file = known_package();
  const size_t crc_at[] = {0x04c, 0x09c, 0x0ec, 0x13c, 0x22c};
  for (size_t i = 0; i < 5; ++i) {
    const Component& c = kComponents[i];
    const uLong crc = crc32(0L, file.data() + c.at, static_cast<uInt>(c.padded));
    const uint8_t* w = file.data() + crc_at[i];
    EXPECT_EQ(crc, uLong{w[0]} | uLong{w[1]} << 8 | uLong{w[2]} << 16 | uLong{w[3]} << 24) << c.text;
  }
}

// The reader decodes every field to the value the bytes hold, and the check
// proves every component.
TEST_F(KnownPackageTest, ReaderDecodesEveryField) {
  UpfwHeader h{};
  ASSERT_EQ(
      with_package(fake, kPath, [&h](UpfwPackage* package) { return result_code(image_get_header_info(package, &h)); }),
      0);
  struct Row {
    const char* name;
    uint32_t offset, size, version, addr, flag, date, crc;
  };
  const Row want[7] = {
      {"cmd", 0x800, 0x800, 0x01000003, 0, 0, 0x07E50416, 0xFFE62080},
      {"bld", 0x1000, 0x20000, 0x01000502, 0x80800000, 1, 0x07E5091B, 0x56997A0A},
      {"ker", 0x21000, 0x800, 0x2D07004F, 0x82000000, 3, 0x07E5091B, 0xD258DC72},
      {"fs", 0x21800, 0x800, 0x2D07004F, 0, 2, 0x07E5091C, 0x1169B90A},
      {"tool", 0, 0, 0x01000000, 0, 0, 0, 0},
      {"bld2", 0, 0, 0x01000402, 0, 0, 0, 0},
      {"ai", 0x22000, 0x800, 0x00010002, 0x1000, 0, 0x07E50A01, 0x5AF32632},
  };
  for (int i = 0; i < 7; ++i) {
    const UpfwEntry& e = h.entries[i];
    const Row& w = want[i];
    EXPECT_STREQ(e.name, w.name) << i;
    EXPECT_EQ(e.offset, w.offset) << w.name;
    EXPECT_EQ(e.size, w.size) << w.name;
    EXPECT_EQ(e.version, w.version) << w.name;
    EXPECT_EQ(e.addr, w.addr) << w.name;
    EXPECT_EQ(e.flag, w.flag) << w.name;
    EXPECT_EQ(e.date, w.date) << w.name;
    EXPECT_EQ(e.crc32, w.crc) << w.name;
  }
  EXPECT_EQ(h.ai_upfw_val, 0x8000000000000014u);
  OutputCapture quiet;
  EXPECT_EQ(with_package(fake, kPath, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
            0);
}

// "update -l" lists the package as its bytes say.
TEST_F(KnownPackageTest, ListedByUpdate) {
  add_env_devices(fake);
  put_env(fake, {{"bootdelay", "1"}});
  Args args({"update", "-l", kPath});
  std::string out, err;
  int status = -1;
  {
    OutputCapture cap;
    status = update_main(fake, args.argc(), args.argv());
    out = cap.out();
    err = cap.err();
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out,
            "List upfw /dev/shm/updateFM.bin infomation.\n"
            "Image info: \n"
            "cmd: \n"
            "offset  = 0x00000800\n"
            "size    = 2 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2021/4/22\n"
            "crc32   = 0xFFE62080\n"
            "version = 1.0.0.3\n"
            "bld: \n"
            "offset  = 0x00001000\n"
            "size    = 128 K\n"
            "addr    = 0x80800000\n"
            "flag    = 0x00000001\n"
            "date    = 2021/9/27\n"
            "crc32   = 0x56997A0A\n"
            "version = 1.0.5.2\n"
            "ker: \n"
            "offset  = 0x00021000\n"
            "size    = 2 K\n"
            "addr    = 0x82000000\n"
            "flag    = 0x00000003\n"
            "date    = 2021/9/27\n"
            "crc32   = 0xD258DC72\n"
            "version = 45.7.0.79\n"
            "fs: \n"
            "offset  = 0x00021800\n"
            "size    = 2 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000002\n"
            "date    = 2021/9/28\n"
            "crc32   = 0x1169B90A\n"
            "version = 45.7.0.79\n"
            "tool: \n"
            "version = 1.0.0.0\n"
            "bld2: \n"
            "version = 1.0.4.2\n"
            "ai: \n"
            "offset  = 0x00022000\n"
            "size    = 2 K\n"
            "addr    = 0x00001000\n"
            "flag    = 0x00000000\n"
            "date    = 2021/10/1\n"
            "crc32   = 0x5AF32632\n"
            "version = 0.1.0.2\n");
}

// mkupfw, given the components and what the table says of them, writes
// the same bytes.
TEST_F(KnownPackageTest, RebuiltByMkupfw) {
  const char* files[] = {"cmd.bin", "bld.bin", "ker.bin", "fs.bin", "ai.bin"};
  for (size_t i = 0; i < 5; ++i) fake.write_file(std::string("/src/") + files[i], kComponents[i].text);
  auto src = [&](const char* name) { return fake.host_path(std::string("/src/") + name); };
  const std::string out = fake.host_path("/src/rebuilt.bin");
  Args args({"mkupfw", "-o", out, "-m", "0x8000000000000014", "-s",
             "cmd=" + src("cmd.bin") + ",version=1.0.0.3,date=2021/4/22", "-s",
             "bld=" + src("bld.bin") + ",version=1.0.5.2,date=2021/9/27,addr=0x80800000,flag=1", "-s",
             "ker=" + src("ker.bin") + ",version=45.7.0.79,date=2021/9/27,addr=0x82000000,flag=3", "-s",
             "fs=" + src("fs.bin") + ",version=45.7.0.79,date=2021/9/28,flag=2", "-s", "tool,version=1.0.0.0", "-s",
             "bld2,version=1.0.4.2", "-s", "ai=" + src("ai.bin") + ",version=0.1.0.2,date=2021/10/1,addr=0x1000"});
  int rc = -1;
  std::string err;
  {
    OutputCapture cap;
    rc = mkupfw_main(args.argc(), args.argv());
    err = cap.err();
  }
  ASSERT_EQ(rc, 0) << err;
  const std::string rebuilt = fake.read_file("/src/rebuilt.bin");
  const std::vector<uint8_t> want = known_package();
  ASSERT_EQ(rebuilt.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(rebuilt[i]), want[i]) << "byte 0x" << std::hex << i;
  }
}

}  // namespace
