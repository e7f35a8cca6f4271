#include "common/words.h"

#include <gtest/gtest.h>

namespace {

// Version and date words print and parse as a.b.c.d and year/month/day.
TEST(Words, VersionAndDateRoundTrip) {
  char text[32];
  format_version(text, sizeof text, 0x2D07004Fu);
  EXPECT_STREQ(text, "45.7.0.79");
  format_date(text, sizeof text, 0x07E5091Bu);
  EXPECT_STREQ(text, "2021/9/27");
  uint32_t v = 0;
  ASSERT_TRUE(parse_version("45.7.0.79", &v));
  EXPECT_EQ(v, 0x2D07004Fu);
  ASSERT_TRUE(parse_date("2021/4/22", &v));
  EXPECT_EQ(v, 0x07E50416u);
}

// Malformed texts are refused.
TEST(Words, MalformedRefused) {
  uint32_t v = 0;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.0", "1..2.3", "a.b.c.d", "1.2.3.4 "}) {
    EXPECT_FALSE(parse_version(bad, &v)) << bad;
  }
  for (const char* bad : {"", "2021/13/1", "2021/0/1", "2021/1/32", "2021-1-1", "70000/1/1"}) {
    EXPECT_FALSE(parse_date(bad, &v)) << bad;
  }
}

// The partition list is fixed and matched by whole names.
TEST(Words, PartitionNames) {
  EXPECT_EQ(part_index("uboot"), 0);
  EXPECT_EQ(part_index("ai"), 10);
  EXPECT_EQ(part_index("fs"), -1);
  EXPECT_EQ(part_index(""), -1);
  char small[4];
  copy_text(small, sizeof small, "uboot");
  EXPECT_STREQ(small, "ubo");
}

}  // namespace
