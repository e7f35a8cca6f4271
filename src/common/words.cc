/*
 * Converts version and date words to text and back, and supplies bounded number reading, name
 * lookup and copying. The parsers take a text apart from left to right with read_number, which
 * moves their pointer past each number, and store a result only after the whole text has matched.
 */
#include "common/words.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kPartNames[kPartCount] = {
    "uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd", "ai",
};

void format_version(char* out, size_t size, uint32_t v) {
  snprintf(out, size, "%u.%u.%u.%u", version_a(v), version_b(v), version_c(v), version_d(v));
}

void format_date(char* out, size_t size, uint32_t d) {
  snprintf(out, size, "%u/%u/%u", date_year(d), date_month(d), date_day(d));
}

namespace {

// The value of c as a digit of any base up to 36; 99 for no digit.
uint32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
  return 99;
}

// Reads a decimal number of at most max; advances *p. -1 when no digit.
long read_number(const char** p, long max) {
  const char* s = *p;
  if (*s < '0' || *s > '9') return -1;
  long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s - '0');
    // Tested after each digit, so v cannot overflow however long the text is: with max 255, "256"
    // fails at its third digit. Leading zeros are accepted.
    if (v > max) return -1;
    ++s;
  }
  *p = s;
  return v;
}

}  // namespace

bool parse_version(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* p = text;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    long n = read_number(&p, 255);
    if (n < 0) return false;
    v = v << 8 | static_cast<uint32_t>(n);
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  *out = v;
  return true;
}

bool parse_date(const char* text, uint32_t* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* p = text;
  long y = read_number(&p, 65535);
  if (y < 0 || *p++ != '/') return false;
  long m = read_number(&p, 12);
  if (m < 1 || *p++ != '/') return false;
  long d = read_number(&p, 31);
  if (d < 1 || *p != '\0') return false;
  *out = static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(m) << 8 | static_cast<uint32_t>(d);
  return true;
}

bool take_number(const char** p, uint32_t base, size_t max_digits, uint32_t* out, bool* overflow) {
  const char* s = *p;
  uint32_t value = 0;
  bool beyond = false;
  size_t n = 0;
  for (; n < max_digits && digit_value(s[n]) < base; ++n) {
    const uint32_t digit = digit_value(s[n]);
    // Tests before multiplying, as the product could wrap. In base 10, 429496729 followed by 5
    // still fits, but followed by 6 the bound is 429496728 and beyond is set. The loop goes on, so
    // *p still passes the remaining digits.
    if (value > (UINT32_MAX - digit) / base) beyond = true;
    if (!beyond) value = value * base + digit;
  }
  if (n == 0) return false;
  *p = s + n;
  *out = beyond ? UINT32_MAX : value;
  if (overflow != nullptr) *overflow = beyond;
  return true;
}

int part_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kPartCount; ++i) {
    if (strcmp(name, kPartNames[i]) == 0) return i;
  }
  return -1;
}

void copy_text(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = 0;
  // A null src copies nothing and leaves an empty text.
  if (src != nullptr) {
    while (n + 1 < size && src[n] != '\0') ++n;
    memcpy(dst, src, n);
  }
  dst[n] = '\0';
}
