// Arbitrary /proc/mtd contents: the partition devices of the installer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/words.h"
#include "fuzz_support.h"
#include "install/install.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld world;
  world.fake.write_file("/proc/mtd", std::string(reinterpret_cast<const char*>(data), size));
  MtdDevice devices[kPartCount];
  // Filler without a zero byte: an entry that get_mtd_info leaves untouched has no terminator and
  // fails the checks below.
  memset(devices, 0xA5, sizeof devices);
  // Must succeed for every table, an empty one included, with all kPartCount entries filled.
  if (get_mtd_info(world.fake, devices) != MtdError::kNone) abort();
  for (int i = 0; i < kPartCount; ++i) {
    const MtdDevice& d = devices[i];
    // Termination is proved first, since strcmp below would otherwise read past the array.
    if (memchr(d.dev, '\0', sizeof d.dev) == nullptr || memchr(d.name, '\0', sizeof d.name) == nullptr) abort();
    if (strncmp(d.dev, "/dev/", 5) != 0 || strcmp(d.name, kPartNames[i]) != 0) abort();
  }
  return 0;
}
