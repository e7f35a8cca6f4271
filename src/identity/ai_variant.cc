// The device's AI software variant, written in the product code, and the
// package's AI mask that must serve it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "identity/identity.h"
#include "platform/platform.h"

namespace {

// Positions in the product code.
constexpr size_t kAiFlagPos = 19;
constexpr size_t kAiLetterPos = 26;  // two letters: 26 and 27

// The AI flag is bit 2 of the digit's value; a zero byte (short code) reads
// as a clear flag.
constexpr int kAiFlagBit = 4;

// Bit 4 of the mask also marks packages that devices without AI must refuse.
constexpr uint64_t kMaskNeedsAi = 0x10;

constexpr int kNoAiVariant = -1;

constexpr char kLibVinLpr[] = "/opt/app/libs/libvinlpr.so";
constexpr char kLibLprSdk[] = "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651";
constexpr char kLibFocusReclp[] = "/opt/app/libs/libfocus_reclp_lib.so";
constexpr char kLibMegFace[] = "/opt/app/libs/libmegface.so";

bool ai_flag_set(const char* code) {
  // Taken from the unsigned byte so that the result does not depend on
  // whether char is signed; the bit tested is the same either way.
  int digit = static_cast<int>(static_cast<unsigned char>(code[kAiFlagPos])) - '0';
  return (digit & kAiFlagBit) != 0;
}

bool letters_are(const char* code, const char* letters) {
  return code[kAiLetterPos] == letters[0] && code[kAiLetterPos + 1] == letters[1];
}

void set_letters(char* code, const char* letters) {
  code[kAiLetterPos] = letters[0];
  code[kAiLetterPos + 1] = letters[1];
}

bool library_present(Platform& p, const char* path) { return p.access(path, F_OK) == 0; }

// AI flag set: the letters "20" and "30" of older codes, and "00" on a
// device whose AI libraries tell the variant, get their current letters.
// Returns true when the letters were rewritten.
bool rewrite_ai_letters(Platform& p, char* code) {
  if (letters_are(code, "20")) {
    set_letters(code, "1C");
    return true;
  }
  if (letters_are(code, "30")) {
    set_letters(code, "1B");
    return true;
  }
  if (!letters_are(code, "00")) return false;
  if (library_present(p, kLibVinLpr)) {
    set_letters(code, "1C");
  } else if (library_present(p, kLibLprSdk)) {
    set_letters(code, "1B");
  } else if (library_present(p, kLibFocusReclp)) {
    set_letters(code, "10");
  } else {
    return false;
  }
  return true;
}

// The variant number whose bit in the package's AI mask serves the device,
// or kNoAiVariant.
int ai_variant_of(const char* code) {
  struct Row {
    const char* letters;
    int variant;
  };
  static constexpr Row kRows[] = {{"10", 0}, {"1C", 1}, {"1B", 2}, {"1A", 3}, {"2A", 6}};
  if (letters_are(code, "00") && ai_flag_set(code)) return 4;
  for (const Row& row : kRows) {
    if (letters_are(code, row.letters)) return row.variant;
  }
  return kNoAiVariant;
}

}  // namespace

void ai_variant_adjust(EnvStore& env, char* code, ChipinfoStore store) {
  if (code == nullptr) return;
  bool changed;
  if (ai_flag_set(code)) {
    changed = rewrite_ai_letters(env.platform, code);
  } else {
    if (library_present(env.platform, kLibMegFace)) set_letters(code, "2A");
    // Devices without the AI flag are stored on every call, changed or not.
    changed = true;
  }
  if (!changed || store == ChipinfoStore::kKeepAsIs) return;
  // A failed store is not fatal: the check goes on with the letters as
  // rewritten here.
  (void)chipinfo_store(env, code);
  printf("====update=chipinfo=%s======\n", code);
}

IdentityError ai_firmware_check(EnvStore& env, const UpfwHeader* header, char* code, ChipinfoStore store) {
  if (header == nullptr || code == nullptr) return IdentityError::kNoArgument;
  const uint64_t mask = header->ai_upfw_val;
  printf("====ai_upfw_val=%lld======\n", static_cast<long long>(mask));
  ai_variant_adjust(env, code, store);
  const int variant = ai_variant_of(code);
  const bool served = variant == kNoAiVariant ? (mask & kMaskNeedsAi) == 0 : ((mask >> variant) & 1u) != 0;
  return served ? IdentityError::kNone : IdentityError::kAiNotServed;
}
