#include <cstring>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "identity_fixture.h"

namespace {

constexpr char kVinLpr[] = "/opt/app/libs/libvinlpr.so";
constexpr char kLprSdk[] = "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651";
constexpr char kFocus[] = "/opt/app/libs/libfocus_reclp_lib.so";
constexpr char kMegFace[] = "/opt/app/libs/libmegface.so";

class AiVariantTest : public IdentityTest {
 protected:
  // Runs ai_firmware_check on code with the given mask; the code buffer is
  // 64 bytes cleared beyond the text, as the pre-check gives it.
  int check(const std::string& code, uint64_t mask, std::string* after, std::string* out) {
    char buffer[64] = {};
    memcpy(buffer, code.data(), code.size());
    UpfwHeader header = {};
    header.ai_upfw_val = mask;
    OutputCapture capture;
    const int result = result_code(ai_firmware_check(env, &header, buffer));
    *out = capture.out();
    *after = std::string(buffer, 32);
    return result;
  }
};

// The letter rewrite, the store rule and the variant each code ends with:
// a variant accepts its own mask bit only; no variant refuses only bit 4.
TEST_F(AiVariantTest, RewriteStoreAndVariant) {
  struct Case {
    const char* name;
    char flag;
    const char* letters;
    std::vector<const char*> libraries;
    const char* letters_after;
    bool stored;
    int variant;  // -1: none
  };
  const Case cases[] = {
      {"flag set 00 no library", '4', "00", {kMegFace}, "00", false, 4},
      {"flag set 00 vinlpr wins", '5', "00", {kVinLpr, kLprSdk, kFocus}, "1C", true, 1},
      {"flag set 00 lprsdk", '6', "00", {kLprSdk, kFocus}, "1B", true, 2},
      {"flag set 00 focus", '7', "00", {kFocus}, "10", true, 0},
      {"flag set 20", '4', "20", {}, "1C", true, 1},
      {"flag set 30", '4', "30", {}, "1B", true, 2},
      {"flag set 1C kept", '4', "1C", {kVinLpr}, "1C", false, 1},
      {"flag set 1A kept", '4', "1A", {}, "1A", false, 3},
      {"flag set 2A kept", '4', "2A", {}, "2A", false, 6},
      {"flag set unknown", '4', "9Z", {kVinLpr}, "9Z", false, -1},
      {"flag clear 1B stored anyway", '0', "1B", {kVinLpr}, "1B", true, 2},
      {"flag clear 00 no variant", '3', "00", {}, "00", true, -1},
      {"flag clear 10", '8', "10", {}, "10", true, 0},
      {"flag clear megface", '0', "1C", {kMegFace}, "2A", true, 6},
      {"flag clear 20 not rewritten", '1', "20", {}, "20", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* lib : c.libraries) add_library(lib);
    const std::string code = code_with(c.flag, c.letters);
    const std::string expected = code_with(c.flag, c.letters_after);
    std::string after, out;

    // The rewrite and the store, on a loaded environment.
    new_run();
    load_env({{"chipinfo", "old"}});
    check(code, 0, &after, &out);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(out, c.stored ? "====ai_upfw_val=0======\n====update=chipinfo=" + expected + "======\n"
                            : "====ai_upfw_val=0======\n");
    EXPECT_STREQ(hs_getenv(env, "chipinfo"), c.stored ? expected.c_str() : "old");

    // The variant, bit by bit (no environment: stores fail at once).
    new_run();
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(bit);
      const bool served = bit == c.variant || (c.variant < 0 && bit != 4);
      EXPECT_EQ(check(code, uint64_t{1} << bit, &after, &out), served ? 0 : -1);
      EXPECT_EQ(after, expected);
    }
    for (const char* lib : c.libraries) fake.unlink(lib);
  }
}

// Masks with several bits, none and the top bit (printed as a negative
// signed value); a device without variant only refuses bit 4.
TEST_F(AiVariantTest, WholeMasks) {
  struct Case {
    std::string code;
    uint64_t mask;
    int result;
    const char* mask_text;
  };
  const Case cases[] = {
      {code_with('0', "00"), 0, 0, "0"},
      {code_with('0', "00"), 0x10, -1, "16"},
      {code_with('0', "00"), 0xFFFFFFFFFFFFFFEFull, 0, "-17"},
      {code_with('4', "00"), 0, -1, "0"},
      {code_with('4', "00"), 0x1F, 0, "31"},
      {code_with('0', "2A"), 0x8000000000000040ull, 0, "-9223372036854775744"},
      {code_with('0', "2A"), 0x8000000000000000ull, -1, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask_text);
    std::string after, out;
    EXPECT_EQ(check(c.code, c.mask, &after, &out), c.result);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), std::string("====ai_upfw_val=") + c.mask_text + "======\n");
  }
}

// An empty code with libmegface: the letters land beyond the text's end,
// the device counts as variant 6 and the stored text is empty.
TEST_F(AiVariantTest, EmptyCodeWithMegface) {
  load_env({{"bootdelay", "1"}});
  add_library(kMegFace);
  std::string after, out;
  EXPECT_EQ(check("", 0x40, &after, &out), 0);
  EXPECT_EQ(after.substr(26, 2), "2A");
  EXPECT_EQ(after[0], '\0');
  EXPECT_EQ(out, "====ai_upfw_val=64======\n====update=chipinfo=======\n");
  EXPECT_EQ(check("", 0x10, &after, &out), -1);
}

// A failed store is not reported: the trace is printed and the rewritten
// letters decide.
TEST_F(AiVariantTest, FailedStoreStillUsesRewrite) {
  // No environment loaded: every store fails.
  std::string after, out;
  EXPECT_EQ(check(code_with('4', "20"), 0x02, &after, &out), 0);
  EXPECT_EQ(after, code_with('4', "1C"));
  EXPECT_EQ(out, "====ai_upfw_val=2======\n====update=chipinfo=" + code_with('4', "1C") + "======\n");
}

// With the built-in default environment the store stays in memory.
TEST_F(AiVariantTest, DefaultEnvironmentStoresInMemoryOnly) {
  load_default_env();
  const int changes = flash_changes();
  std::string after, out;
  EXPECT_EQ(check(kBaseCode, 0, &after, &out), 0);
  EXPECT_STREQ(hs_getenv(env, "chipinfo"), kBaseCode);
  EXPECT_EQ(flash_changes(), changes);
}

}  // namespace
