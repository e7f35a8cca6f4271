// Arbitrary /proc/mounts contents: the release of the AI partition. The
// first byte says how many unmounts the fake refuses as busy (255: all).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "install/install.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzWorld world;
  world.fake.umount_busy_count = data[0] == 255 ? -1 : data[0];
  world.fake.write_file("/proc/mounts", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const int rc = result_code(release_ai_partition(world.fake));
  if (rc != 0 && rc != -17) abort();
  // Fifteen waits of 2 seconds at most, and one more in stop_services.
  if (world.fake.sleeps.size() > 16) abort();
  for (unsigned s : world.fake.sleeps) {
    if (s != 2) abort();
  }
  return 0;
}
