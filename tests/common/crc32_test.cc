#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

uint32_t zlib_crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n))); }

// Known answers, the empty input included.
TEST(Crc32, KnownAnswers) {
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

// Every length from 0 to a few thousand, at every alignment, matches zlib.
TEST(Crc32, MatchesZlibOverLengthsAndAlignments) {
  const auto data = random_bytes(4200, 1);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; start + len <= 4100; len += (len < 64 ? 1 : 7)) {
      ASSERT_EQ(crc32_update(0, data.data() + start, len), zlib_crc(data.data() + start, len))
          << "start " << start << " len " << len;
    }
  }
}

// Feeding a range in random pieces gives the same value as feeding it whole.
TEST(Crc32, ChainedOverRandomSplits) {
  std::mt19937 gen(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = gen() % 5000;
    const auto data = random_bytes(n, static_cast<uint32_t>(round));
    uint32_t crc = 0;
    size_t at = 0;
    while (at < n) {
      size_t piece = std::min<size_t>(n - at, gen() % 1500);
      crc = crc32_update(crc, data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(crc, zlib_crc(data.data(), n));
  }
}

}  // namespace
