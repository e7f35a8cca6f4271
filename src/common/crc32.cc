#include "common/crc32.h"

#include <zlib.h>

#include <array>

// On a 32-bit core (the camera) every buffer goes to zlib's crc32_z. The
// table code below works on 64-bit words, which such a core holds in
// register pairs, and took 1.4 times zlib's time there (armhf, 64 MiB).
// Variants of it on 32-bit words came within a few per cent of zlib under
// emulation, some faster and some slower, depending on where the loop fell
// in the binary; zlib's braids of 32-bit words are the surer choice. On a
// 64-bit host the table code is faster than zlib on short buffers (about 1.4
// times on the integrity check's 1 KiB chunks: zlib joins its braids byte by
// byte) and zlib is faster from about 16 KiB on, so each gets the lengths it
// is faster on.
//
// The table code runs buffers of two rounds and more (the read-back's pages,
// the package check's chunks) through five independent CRC "braids" so that
// the table lookups of one braid overlap the others' instead of waiting on a
// single register; short runs, the tail and the fold of the braids use
// slice-by-8. All tables are
// built at compile time.
//
// Braids: the data is cut into 8-byte words; word i belongs to braid
// i mod 5. Each braid keeps the 32-bit remainder that its words contribute,
// already carried past the other braids' words, to be xored into the first
// four bytes of its next word. After the last full round the five
// remainders are xored into the next five words, and those are run through
// the plain register in order, which joins the braids into one CRC.

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected IEEE 802.3
constexpr int kBraids = 5;
constexpr int kWordBytes = 8;
constexpr size_t kRoundBytes = static_cast<size_t>(kBraids) * kWordBytes;

// Buffers from this length on go to zlib.
constexpr size_t kZlibFrom = sizeof(void*) >= 8 ? size_t{16} << 10 : 0;

using Table = std::array<uint32_t, 256>;

constexpr Table make_byte_table() {
  Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr Table kByteTable = make_byte_table();

constexpr uint32_t step_zero_byte(uint32_t c) { return (c >> 8) ^ kByteTable[c & 0xFFu]; }

// Slice-by-8: table[k] advances a byte through k further zero bytes.
constexpr std::array<Table, 8> make_slice_tables() {
  std::array<Table, 8> t{};
  t[0] = kByteTable;
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = step_zero_byte(t[k - 1][i]);
  }
  return t;
}

// Braid tables: table[j][b] is the remainder of byte b standing at byte j of
// a word, carried over the zero bytes up to the start of the same braid's
// next word (kRoundBytes - j - 1 of them).
constexpr std::array<Table, kWordBytes> make_braid_tables() {
  std::array<Table, kWordBytes> t{};
  for (size_t j = 0; j < t.size(); ++j) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = kByteTable[b];
      for (size_t z = 0; z < kRoundBytes - j - 1; ++z) c = step_zero_byte(c);
      t[j][b] = c;
    }
  }
  return t;
}

constexpr auto kSliceTables = make_slice_tables();
constexpr auto kBraidTables = make_braid_tables();

// Little-endian load that is safe on any alignment and any host.
inline uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16 |
         static_cast<uint64_t>(p[3]) << 24 | static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

// Byte n (0 = lowest) of x, as a table index.
constexpr size_t byte_of(uint64_t x, int n) { return static_cast<size_t>((x >> (8 * n)) & 0xFFu); }

// The register after eight bytes x (already xored with the register).
inline uint32_t slice8(uint64_t x) {
  return kSliceTables[7][byte_of(x, 0)] ^ kSliceTables[6][byte_of(x, 1)] ^ kSliceTables[5][byte_of(x, 2)] ^
         kSliceTables[4][byte_of(x, 3)] ^ kSliceTables[3][byte_of(x, 4)] ^ kSliceTables[2][byte_of(x, 5)] ^
         kSliceTables[1][byte_of(x, 6)] ^ kSliceTables[0][byte_of(x, 7)];
}

// One braid's remainder after its word x (already xored with the remainder).
inline uint32_t braid8(uint64_t x) {
  return kBraidTables[0][byte_of(x, 0)] ^ kBraidTables[1][byte_of(x, 1)] ^ kBraidTables[2][byte_of(x, 2)] ^
         kBraidTables[3][byte_of(x, 3)] ^ kBraidTables[4][byte_of(x, 4)] ^ kBraidTables[5][byte_of(x, 5)] ^
         kBraidTables[6][byte_of(x, 6)] ^ kBraidTables[7][byte_of(x, 7)];
}

// Plain register update over len bytes.
uint32_t update_serial(uint32_t c, const uint8_t* p, size_t len) {
  while (len >= 8) {
    c = slice8(load_le64(p) ^ c);
    p += 8;
    len -= 8;
  }
  while (len-- > 0) c = (c >> 8) ^ kByteTable[(c ^ *p++) & 0xFFu];
  return c;
}

// Register update over whole rounds: all but the last round braided, the
// last one folding the braids back into the register. rounds >= 2.
uint32_t update_braided(uint32_t c, const uint8_t* p, size_t rounds) {
  uint32_t r0 = c;
  uint32_t r1 = 0;
  uint32_t r2 = 0;
  uint32_t r3 = 0;
  uint32_t r4 = 0;
  for (size_t i = 0; i + 1 < rounds; ++i) {
    const uint64_t w0 = load_le64(p) ^ r0;
    const uint64_t w1 = load_le64(p + 8) ^ r1;
    const uint64_t w2 = load_le64(p + 16) ^ r2;
    const uint64_t w3 = load_le64(p + 24) ^ r3;
    const uint64_t w4 = load_le64(p + 32) ^ r4;
    r0 = braid8(w0);
    r1 = braid8(w1);
    r2 = braid8(w2);
    r3 = braid8(w3);
    r4 = braid8(w4);
    p += kRoundBytes;
  }
  const uint32_t remainders[kBraids] = {r0, r1, r2, r3, r4};
  c = 0;
  for (uint32_t r : remainders) {
    c = slice8(load_le64(p) ^ r ^ c);
    p += kWordBytes;
  }
  return c;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  // zlib answers 0 for a null buffer; an empty piece leaves the CRC as it is.
  if (len == 0) return crc;
  if (len >= kZlibFrom) return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  const size_t rounds = len / kRoundBytes;
  if (rounds >= 2) {
    c = update_braided(c, p, rounds);
    p += rounds * kRoundBytes;
    len -= rounds * kRoundBytes;
  }
  return ~update_serial(c, p, len);
}
