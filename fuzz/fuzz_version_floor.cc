// Arbitrary /etc/upfw/min-version contents: the version floor file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/message.h"
#include "common/words.h"
#include "fuzz_support.h"
#include "identity/version_floor.h"

namespace {

// The accepted form, decided a second way: the text without one trailing
// line end is four dot-separated fields of one to three digits, none with
// a leading zero, each at most 255.
bool well_formed(std::string text, uint32_t* word) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  uint32_t v = 0;
  size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const size_t dot = field < 3 ? text.find('.', start) : text.size();
    if (dot == std::string::npos) return false;
    const std::string digits = text.substr(start, dot - start);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    unsigned n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return false;
    v = v << 8 | n;
    start = dot + 1;
  }
  *word = v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t expected = 0;
  const bool accept = well_formed(text, &expected);

  // The parser on exactly these bytes (a copy of their own, so that a read
  // past them is caught).
  char* copy = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(copy, data, size);
  uint32_t word = 0xDEADBEEF;
  const VersionFloorError rc = version_floor_parse(copy, size, &word);
  free(copy);
  if (rc != VersionFloorError::kNone && rc != VersionFloorError::kMalformed) abort();
  if ((rc == VersionFloorError::kNone) != accept || (accept && word != expected)) abort();
  if (accept) {
    // Exactly one spelling per word: the text is its formatted version.
    char formatted[kVersionTextSize];
    format_version(formatted, sizeof formatted, word);
    if (text != formatted && text != std::string(formatted) + "\n") abort();
  }

  // The same bytes as the camera's file.
  FuzzWorld world;
  world.fake.write_file(kVersionFloorPath, text);
  bool present = false;
  uint32_t floor = 0;
  char message[kMessageSize];
  const VersionFloorError loaded = version_floor_load(world.fake, &present, &floor, message);
  if (accept) {
    if (loaded != VersionFloorError::kNone || !present || floor != expected) abort();
  } else {
    if (loaded != VersionFloorError::kMalformed || present || strnlen(message, kMessageSize) == kMessageSize) abort();
  }
  return 0;
}
