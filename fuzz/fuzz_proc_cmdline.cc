// Arbitrary /proc/cmdline contents: the running bank.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "install/install.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld world;
  const std::string cmdline(reinterpret_cast<const char*>(data), size);
  world.fake.write_file("/proc/cmdline", cmdline);
  const int bank = current_fs_index(world.fake);

  // The first 1023 bytes, read as text, decide; fs1 wins over fs2.
  const std::string seen = as_c_text(cmdline.substr(0, 1023));
  const int expected = seen.find("ubi.mtd=fs1") != std::string::npos   ? 1
                       : seen.find("ubi.mtd=fs2") != std::string::npos ? 2
                                                                       : -1;
  if (bank != expected) abort();
  return 0;
}
