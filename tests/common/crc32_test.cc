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

// An empty piece leaves the CRC as it is, also from a null buffer (an empty
// vector's data()).
TEST(Crc32, EmptyPieceKeepsTheValue) {
  EXPECT_EQ(crc32_update(0xCBF43926u, nullptr, 0), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0xCBF43926u, "x", 0), 0xCBF43926u);
}

// Long pieces go to zlib, short ones to the tables on a 64-bit host: pieces
// on both sides of the 16 KiB hand-over, at odd alignments, chain into
// zlib's value of the whole.
TEST(Crc32, ChainedAcrossTheHandOverToZlib) {
  const auto data = random_bytes(70000, 3);
  const std::vector<std::vector<size_t>> splits = {
      {16383, 16384, 16385, 3},
      {1, 16384, 7, 32768, 1000},
      {40000, 5, 16383},
      {3, 65536},
  };
  for (const auto& pieces : splits) {
    for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
      uint32_t crc = 0;
      size_t at = start;
      for (size_t piece : pieces) {
        crc = crc32_update(crc, data.data() + at, piece);
        at += piece;
      }
      ASSERT_EQ(crc, zlib_crc(data.data() + start, at - start)) << "start " << start << " first piece " << pieces[0];
    }
  }
}

}  // namespace
