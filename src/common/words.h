// Version words, date words, little-endian field access and the partition
// name list shared by every subsystem. Pure functions of their arguments:
// nothing here touches a device or flash.
#pragma once

#include <cstddef>
#include <cstdint>

// Version word a.b.c.d, a in the most significant byte.
inline unsigned version_a(uint32_t v) { return v >> 24; }
inline unsigned version_b(uint32_t v) { return (v >> 16) & 0xFFu; }
inline unsigned version_c(uint32_t v) { return (v >> 8) & 0xFFu; }
inline unsigned version_d(uint32_t v) { return v & 0xFFu; }

// Date word year << 16 | month << 8 | day.
inline unsigned date_year(uint32_t d) { return d >> 16; }
inline unsigned date_month(uint32_t d) { return (d >> 8) & 0xFFu; }
inline unsigned date_day(uint32_t d) { return d & 0xFFu; }

// The one formatter of version and date words: "a.b.c.d" and
// "year/month/day" in decimal, into out (size bytes, cut to fit). The sizes
// below hold any word ("255.255.255.255", "65535/255/255"). Nothing on
// flash.
constexpr size_t kVersionTextSize = 16;
constexpr size_t kDateTextSize = 14;
void format_version(char* out, size_t size, uint32_t v);
void format_date(char* out, size_t size, uint32_t d);

// Parses "a.b.c.d" (each 0..255) or "year/month/day" into *out; false,
// *out untouched, when text is not exactly that. Nothing on flash.
[[nodiscard]] bool parse_version(const char* text, uint32_t* out);
[[nodiscard]] bool parse_date(const char* text, uint32_t* out);

// The one reader of unsigned numbers in text: the digits of base (2 to 16,
// either case) at *p, at most max_digits of them, as a 32-bit value; a value
// beyond 32 bits reads as 4294967295, as the camera's 32-bit strtoul()
// converts it (*overflow, when given, tells). Advances *p past the digits
// read. False, with *p and *out unchanged, when there is no digit. Nothing
// on flash.
bool take_number(const char** p, uint32_t base, size_t max_digits, uint32_t* out, bool* overflow = nullptr);

// Explicit little-endian decoding and encoding of header and image fields.
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get_le64(const uint8_t* p) {
  return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The flash partitions, in this order; each name is also the environment
// variable holding that partition's record and its name in /proc/mtd.
constexpr int kPartCount = 11;
enum PartIndex {
  PART_UBOOT = 0,
  PART_ENV1,
  PART_ENV2,
  PART_KER1,
  PART_KER2,
  PART_FS1,
  PART_FS2,
  PART_CFG,
  PART_OEM,
  PART_RSD,
  PART_AI,
};
extern const char* const kPartNames[kPartCount];

// Index of name in kPartNames comparing whole texts, or -1. Nothing on
// flash.
int part_index(const char* name);

// Bounded copy: copies at most size - 1 bytes and always terminates.
// Nothing on flash.
void copy_text(char* dst, size_t size, const char* src);
