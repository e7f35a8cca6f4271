#include <gtest/gtest.h>

#include <cstring>

#include "common/words.h"
#include "package/upfw.h"

namespace {

// Every field is read little-endian from its own offset; the AI mask is 64-bit at 560.
TEST(UpfwHeaderTest, DecodesEachFieldFromItsOffset) {
  uint8_t raw[kUpfwHeaderSize] = {};
  uint8_t* e3 = raw + 3 * kUpfwEntrySize;
  put_le32(e3 + kEntryOffsetField, 0x11223344);
  put_le32(e3 + kEntrySizeField, 0x80000001);
  put_le32(e3 + kEntryVersionField, 0x2D07004F);
  put_le32(e3 + kEntryAddrField, 0xA1A2A3A4);
  put_le32(e3 + kEntryFlagField, 0xF1F2F3F4);
  put_le32(e3 + kEntryDateField, 0x07E50416);
  memcpy(e3 + kEntryNameField, "fs", 2);
  put_le32(e3 + kEntryCrcField, 0xDEADBEEF);
  put_le64(raw + kUpfwAiMaskOffset, 0x8000000000000011ULL);
  raw[kUpfwHeaderSize - 1] = 0xFF;  // reserved: ignored

  UpfwHeader h;
  upfw_header_decode(raw, &h);
  const UpfwEntry& e = h.entries[3];
  EXPECT_EQ(e.offset, 0x11223344u);
  EXPECT_EQ(e.size, 0x80000001u);
  EXPECT_EQ(e.version, 0x2D07004Fu);
  EXPECT_EQ(e.addr, 0xA1A2A3A4u);
  EXPECT_EQ(e.flag, 0xF1F2F3F4u);
  EXPECT_EQ(e.date, 0x07E50416u);
  EXPECT_STREQ(e.name, "fs");
  EXPECT_EQ(e.crc32, 0xDEADBEEFu);
  EXPECT_EQ(h.ai_upfw_val, 0x8000000000000011ULL);
  EXPECT_EQ(h.entries[2].offset, 0u);
  EXPECT_STREQ(h.entries[4].name, "");
}

// A name filling all 52 bytes is cut at the field's end, never read past it.
TEST(UpfwHeaderTest, NameWithoutZeroByteIsCutAtFieldEnd) {
  uint8_t raw[kUpfwHeaderSize] = {};
  memset(raw + kEntryNameField, 'n', kUpfwNameSize);
  put_le32(raw + kEntryCrcField, 0x41414141);  // "AAAA" right after the name
  UpfwHeader h;
  upfw_header_decode(raw, &h);
  EXPECT_EQ(std::string(h.entries[0].name), std::string(kUpfwNameSize, 'n'));
}

// Encoding gives back the same bytes, reserved area and name tails zero.
TEST(UpfwHeaderTest, EncodeRoundTripsDecode) {
  uint8_t raw[kUpfwHeaderSize] = {};
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    uint8_t* e = raw + kUpfwEntrySize * static_cast<size_t>(i);
    for (size_t b = 0; b < kEntryNameField; ++b) e[b] = static_cast<uint8_t>(static_cast<size_t>(i) * 31 + b);
    memcpy(e + kEntryNameField, kSlotNames[i], strlen(kSlotNames[i]));
    put_le32(e + kEntryCrcField, 0x01020304u * static_cast<uint32_t>(i + 1));
  }
  memset(raw + kUpfwEntrySize + kEntryNameField, 'x', kUpfwNameSize);
  put_le64(raw + kUpfwAiMaskOffset, 0x0123456789ABCDEFULL);

  UpfwHeader h;
  upfw_header_decode(raw, &h);
  uint8_t again[kUpfwHeaderSize];
  memset(again, 0xEE, sizeof again);
  upfw_header_encode(&h, again);
  EXPECT_EQ(memcmp(raw, again, sizeof raw), 0);
}

}  // namespace
