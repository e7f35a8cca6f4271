// The compatibility rules on arbitrary product codes, package headers,
// partition records, sensor names and identity EEPROM contents.
//
// Input: a control byte, then fields (fuzz_support.h): the package file,
// the chipinfo value, the fs1, fs2 and uboot records, the contents of
// /tmp/sensor_type and the 32 EEPROM bytes. Control bits:
//   0     chipinfo is in the environment (else the EEPROM is read)
//   1     the EEPROM cannot be read
//   2..5  the AI libraries libvinlpr.so, liblprsdk_ff_arm.so.2.0.2651,
//         libfocus_reclp_lib.so, libmegface.so are present
//   6     /tmp/sensor_type exists
//   7     the environment devices hold no valid copy (default environment)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "env/env.h"
#include "fuzz_support.h"
#include "identity/identity.h"
#include "package/upfw.h"

namespace {

constexpr const char* kLibraries[] = {
    "/opt/app/libs/libvinlpr.so",
    "/opt/app/libs/liblprsdk_ff_arm.so.2.0.2651",
    "/opt/app/libs/libfocus_reclp_lib.so",
    "/opt/app/libs/libmegface.so",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const auto fields = split_fields(data + 1, size - 1, 7);
  const std::string& package = fields[0];
  const std::string chipinfo = as_c_text(fields[1]);

  FuzzWorld world;
  FakePlatform& fake = world.fake;
  if (control & 0x80) {
    add_env_devices(fake);
  } else {
    EnvVars vars = {{"fs1", as_c_text(fields[2])}, {"fs2", as_c_text(fields[3])}, {"uboot", as_c_text(fields[4])}};
    if (control & 0x01) vars.push_back({"chipinfo", chipinfo});
    add_env_flash(fake, vars);
  }
  fake.write_file(kFuzzPackagePath, package);
  for (int i = 0; i < 4; ++i) {
    if (control & (0x04 << i)) fake.write_file(kLibraries[i], "elf");
  }
  if (control & 0x40) fake.write_file("/tmp/sensor_type", fields[5]);
  FakeEeprom& eeprom = fake.add_eeprom();
  memcpy(eeprom.bytes, fields[6].data(), fields[6].size() < 32 ? fields[6].size() : 32);
  if (control & 0x02) eeprom.fail_at_address = 0;

  EnvStore& env = world.env;
  (void)hs_env_load(env);
  char message[kMessageSize];
  memset(message, 0, sizeof message);
  const int rc = with_package(fake, kFuzzPackagePath,
                              [&env, &message](UpfwPackage* p) { return result_code(upfw_precheck(env, p, message)); });
  if (rc != 0 && rc != -1 && rc != -15 && rc != -16) abort();
  if (memchr(message, '\0', sizeof message) == nullptr) abort();

  // The AI rule on its own, on the product code as given, whether or not
  // the package header could be read.
  UpfwHeader header;
  memset(&header, 0, sizeof header);
  if (package.size() >= kUpfwHeaderSize) {
    upfw_header_decode(reinterpret_cast<const uint8_t*>(package.data()), &header);
  }
  char code[64];
  memset(code, 0, sizeof code);
  memcpy(code, chipinfo.data(), chipinfo.size() < 32 ? chipinfo.size() : 32);
  const IdentityError ai_rc = ai_firmware_check(env, &header, code);
  if (ai_rc != IdentityError::kNone && ai_rc != IdentityError::kAiNotServed) abort();
  if (code[32] != '\0') abort();
  return 0;
}
