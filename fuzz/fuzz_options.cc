// Arbitrary command lines: the whole run of update_main on a fake camera
// (options act at once: variables are set, displays printed, the bank
// switch "reboots" the fake). Words are separated by zero bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxWords = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"update"};
  std::string word;
  for (size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty() && words.size() <= kMaxWords) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  FuzzWorld world;
  add_camera(world.fake, camera_env(), 1, false);
  const int status = update_main(static_cast<int>(words.size()), argv.data());
  if (status < 0 || status > 255) abort();
  return 0;
}
