// Shared set-up for the identity tests: an environment on the fake flash,
// product codes built around the built-in default, and fixture packages.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "env/env.h"
#include "mkupfw.h"
#include "support/env_image.h"
#include "support/test_support.h"

constexpr char kBaseCode[] = "XQR41J7302TB200F0330P00070000000";
constexpr char kPackagePath[] = "/dev/shm/updateFM.bin";

class IdentityTest : public PlatformTest {
 protected:
  // A valid environment with vars on both devices, loaded.
  void load_env(const EnvVars& vars) {
    add_env_devices(fake);
    put_env(fake, vars);
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  }

  // Both devices erased: the built-in default environment is loaded.
  void load_default_env() {
    add_env_devices(fake);
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
    ASSERT_TRUE(env_is_default(env));
  }

  // Erase and program operations made on any flash device so far.
  int flash_changes() const {
    int n = 0;
    for (const std::string& op : fake.flash_log) {
      if (op.rfind("erase", 0) == 0 || op.rfind("write", 0) == 0) ++n;
    }
    return n;
  }

  // chipinfo as stored on a device, or "<none>".
  std::string chipinfo_on_flash(const char* dev = "/dev/mtd1") {
    for (const auto& [name, value] : read_env_copy(fake, dev)) {
      if (name == "chipinfo") return value;
    }
    return "<none>";
  }

  void add_library(const std::string& path) { fake.write_file(path, "elf"); }
};

// The default product code with AI flag digit and variant letters replaced.
inline std::string code_with(char flag, const char* letters) {
  std::string code = kBaseCode;
  code[19] = flag;
  code[26] = letters[0];
  code[27] = letters[1];
  return code;
}

// A package whose only contents that the checks read are the firmware
// version (slot 3), the bootloader date (slot 1) and the AI mask.
inline void write_package(FakePlatform& fake, uint32_t fw_version, uint32_t bld_date, uint64_t ai_mask) {
  MkPackage package;
  package.slots[SLOT_BLD].date = bld_date;
  package.slots[SLOT_FS].version = fw_version;
  package.slots[SLOT_FS].data = std::vector<uint8_t>(16, 0x5A);
  package.ai_mask = ai_mask;
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_EQ(mkupfw_build(package, &bytes, &error), 0) << error;
  fake.write_file(kPackagePath, std::string(bytes.begin(), bytes.end()));
}
