/*
 * Checks how a package is laid out, encoded and written to disk. mkupfw_build is tested on
 * in-memory images, whose header entries are read back field by field and whose data is compared
 * with what went in. mkupfw_layout is tested alone with sizes near and beyond 4 GiB, which needs
 * no data of that size. mkupfw_write_file must then put the same bytes as mkupfw_build on disk,
 * and leave no temporary file whether it succeeds or fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "common/words.h"
#include "mkupfw.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Entries sit one after another from the start of the image, so the slot number times the entry
// size finds the entry; words are little-endian.
uint32_t entry_word(const std::vector<uint8_t>& image, int slot, size_t field) {
  return get_le32(image.data() + kUpfwEntrySize * static_cast<size_t>(slot) + field);
}

std::string entry_name(const std::vector<uint8_t>& image, int slot) {
  const char* p =
      reinterpret_cast<const char*>(image.data() + kUpfwEntrySize * static_cast<size_t>(slot) + kEntryNameField);
  // A name that fills its field has no terminating zero, so the length is bounded by the field
  // size.
  return std::string(p, strnlen(p, kUpfwNameSize));
}

// Data back to back from 2048, each padded with 0xFF to its unit; size and crc32 cover the padding.
TEST(MkupfwBuildTest, PlacesAndPadsComponents) {
  struct Case {
    int slot;
    size_t length;  // 0: empty data
    uint32_t offset, size;
  };
  // Each offset is the previous offset plus the previous padded size. One byte in SLOT_BLD takes a
  // whole 0x20000 unit, so SLOT_KER starts at 0x1000 + 0x20000 = 0x21000. 131073 bytes is one over
  // that unit and takes two, 0x40000. The empty slot takes no space and keeps offset 0.
  const Case cases[] = {
      {SLOT_CMD, 1, 0x800, 0x800},      {SLOT_BLD, 1, 0x1000, 0x20000}, {SLOT_KER, 2048, 0x21000, 0x800},
      {SLOT_FS, 2049, 0x21800, 0x1000}, {SLOT_TOOL, 0, 0, 0},           {SLOT_BLD2, 131073, 0x22800, 0x40000},
      {SLOT_AI, 4095, 0x62800, 0x1000},
  };
  MkPackage p;
  // The fill byte differs from slot to slot, so data placed under the wrong entry shows up.
  for (const Case& c : cases) p.slots[c.slot].data = bytes_of(c.length, static_cast<uint8_t>(0x10 + c.slot));
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_EQ(mkupfw_build(p, &image, &error), 0) << error;
  // The image ends with the last component: 0x62800 + 0x1000.
  EXPECT_EQ(image.size(), 0x63800u);
  for (const Case& c : cases) {
    SCOPED_TRACE(kSlotNames[c.slot]);
    EXPECT_EQ(entry_word(image, c.slot, kEntryOffsetField), c.offset);
    EXPECT_EQ(entry_word(image, c.slot, kEntrySizeField), c.size);
    if (c.size == 0) {
      EXPECT_EQ(entry_word(image, c.slot, kEntryCrcField), 0u);
      continue;
    }
    const uint8_t* data = image.data() + c.offset;
    EXPECT_EQ(std::vector<uint8_t>(data, data + c.length), bytes_of(c.length, static_cast<uint8_t>(0x10 + c.slot)));
    // For SLOT_KER the data fills its unit exactly and both sides are empty.
    EXPECT_EQ(std::vector<uint8_t>(data + c.length, data + c.size), bytes_of(c.size - c.length, 0xFF));
    EXPECT_EQ(entry_word(image, c.slot, kEntryCrcField), static_cast<uint32_t>(crc32(0, data, c.size)));
  }
}

// Every slot is named, fields land where the header says, the reserved area stays zero.
TEST(MkupfwBuildTest, WritesEntryFieldsAndNames) {
  MkPackage p;
  p.slots[SLOT_FS].version = 0x2D07004F;
  p.slots[SLOT_FS].date = 0x07E50416;
  p.slots[SLOT_FS].addr = 0x82000000;
  p.slots[SLOT_FS].flag = 0xFFFFFFFF;
  p.slots[SLOT_AI].name = "";
  // Exactly 52 characters is the longest name accepted, stored without a terminator.
  p.slots[SLOT_TOOL].name = std::string(kUpfwNameSize, 't');
  // Bits are set in both 32-bit halves, including the topmost, so a mask cut to 32 bits or written
  // in the wrong order is noticed.
  p.ai_mask = 0x8000000000000011ULL;
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_EQ(mkupfw_build(p, &image, &error), 0) << error;
  // No slot has data, so the image is the header alone, yet the fields set above must still be
  // written.
  ASSERT_EQ(image.size(), kUpfwHeaderSize);
  for (int i : {SLOT_CMD, SLOT_BLD, SLOT_KER, SLOT_FS, SLOT_BLD2}) EXPECT_EQ(entry_name(image, i), kSlotNames[i]);
  EXPECT_EQ(entry_name(image, SLOT_TOOL), std::string(kUpfwNameSize, 't'));
  EXPECT_EQ(entry_name(image, SLOT_AI), "");
  EXPECT_EQ(entry_word(image, SLOT_FS, kEntryVersionField), 0x2D07004Fu);
  EXPECT_EQ(entry_word(image, SLOT_FS, kEntryDateField), 0x07E50416u);
  EXPECT_EQ(entry_word(image, SLOT_FS, kEntryAddrField), 0x82000000u);
  EXPECT_EQ(entry_word(image, SLOT_FS, kEntryFlagField), 0xFFFFFFFFu);
  EXPECT_EQ(get_le64(image.data() + kUpfwAiMaskOffset), 0x8000000000000011ULL);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + kUpfwAiMaskOffset + 8, image.end()),
            bytes_of(kUpfwHeaderSize - kUpfwAiMaskOffset - 8, 0));
}

// A name longer than the field is refused.
TEST(MkupfwBuildTest, RefusesOverlongName) {
  MkPackage p;
  p.slots[SLOT_KER].name = std::string(kUpfwNameSize + 1, 'k');
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_EQ(mkupfw_build(p, &image, &error), -1);
  EXPECT_EQ(error, "slot ker: name longer than 52 bytes");
}

// Components must end below 4 GiB so offset, size and their sum fit 32 bits.
TEST(MkupfwLayoutTest, RefusesPackagesBeyond32Bits) {
  struct Case {
    const char* what;
    uint64_t ker, fs;
    int rc;
    uint32_t fs_offset, fs_size;
  };
  // In the first case the header's 2048 bytes and ker put fs at 0xFFFFE000, and it ends at
  // 0xFFFFF800. One byte more pads to 0x2000 and ends at exactly 4 GiB, which is refused. 1 << 40
  // has all low 32 bits zero, so cutting it short would look like an empty slot. UINT64_MAX would
  // wrap to a small number if rounded up by adding first.
  const Case cases[] = {
      {"fs ends at the last page below 4 GiB", 0xFFFFE000 - 2048, 0x1800, 0, 0xFFFFE000, 0x1800},
      {"ker too large to pad", 0xFFFFF801, 0, -1, 0, 0},
      {"fs ends at 4 GiB", 0xFFFFE000 - 2048, 0x1801, -1, 0, 0},
      {"fs beyond 32 bits", 1, 1ULL << 40, -1, 0, 0},
      {"fs of 2^64 - 1", 1, UINT64_MAX, -1, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t sizes[kUpfwEntryCount] = {};
    sizes[SLOT_KER] = c.ker;
    sizes[SLOT_FS] = c.fs;
    uint32_t offsets[kUpfwEntryCount], padded[kUpfwEntryCount];
    std::string error;
    EXPECT_EQ(mkupfw_layout(sizes, offsets, padded, &error), c.rc) << c.what;
    // The output arrays start uninitialized and are read only after success.
    if (c.rc == 0) {
      EXPECT_EQ(offsets[SLOT_FS], c.fs_offset) << c.what;
      EXPECT_EQ(padded[SLOT_FS], c.fs_size) << c.what;
    } else {
      // The message names the slot that doesn't fit; only the case without fs data fails at ker.
      const std::string slot = c.fs == 0 ? "ker" : "fs";
      EXPECT_EQ(error, "slot " + slot + ": the package would not fit the 32-bit offset and size fields") << c.what;
    }
  }
}

class MkupfwWriteTest : public PlatformTest {
 protected:
  // Lists the whole folder, so a leftover temporary file is seen whatever its name. Sorting makes
  // the result independent of directory order.
  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The same package gives the same bytes, replacing an older file whole, mode 0644.
TEST_F(MkupfwWriteTest, WritesDeterministicFile) {
  MkPackage p;
  p.slots[SLOT_KER].data = bytes_of(5000, 0x5A);
  p.slots[SLOT_KER].version = 0x01020304;
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_EQ(mkupfw_build(p, &image, &error), 0);
  const std::string dir = fake.host_path("/out");
  fs::create_directories(dir);
  // The older file is longer than the new package, 2048 + 6144 = 8192 bytes, so writing over it
  // without dropping the rest would leave a tail of x.
  fake.write_file("/out/pkg.bin", std::string(100000, 'x'));
  // The second round replaces the tool's own output and must give the same bytes again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mkupfw_write_file(p, dir + "/pkg.bin", &error), 0) << error;
    const std::string written = fake.read_file("/out/pkg.bin");
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), image);
  }
  struct stat st;
  ASSERT_EQ(::stat((dir + "/pkg.bin").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-ID and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"pkg.bin"});
}

// Failures leave no file behind and say why.
TEST_F(MkupfwWriteTest, FailureLeavesNothingBehind) {
  MkPackage p;
  std::string error;
  // The parent folder is missing, so the very first step, creating the temporary file, fails.
  EXPECT_EQ(mkupfw_write_file(p, fake.host_path("/missing/pkg.bin"), &error), -1);
  EXPECT_EQ(error,
            "cannot create a temporary file for " + fake.host_path("/missing/pkg.bin") + ": No such file or directory");

  const std::string dir = fake.host_path("/out");
  fs::create_directories(dir + "/pkg.bin");  // a folder where the file should go
  // Here the temporary file already exists when the rename fails, so it has to be removed; the
  // listing below shows only the folder.
  EXPECT_EQ(mkupfw_write_file(p, dir + "/pkg.bin", &error), -1);
  EXPECT_EQ(error, "cannot rename the temporary file to " + dir + "/pkg.bin: Is a directory");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"pkg.bin"});

  // 60 characters exceed the 52-byte field, so the package itself is refused and other.bin must
  // not appear.
  p.slots[SLOT_KER].name = std::string(60, 'k');
  EXPECT_EQ(mkupfw_write_file(p, dir + "/other.bin", &error), -1);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"pkg.bin"});
}

}  // namespace
