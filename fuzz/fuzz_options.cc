// Arbitrary command lines: the whole run of update_main on a fake camera
// (options act at once: variables are set, displays printed, the bank
// switch "reboots" the fake). Words are separated by zero bytes.
//
// An input whose first byte is 0xFF is one setter instead: the second byte
// picks a setter option, the bytes after it (to the first zero byte) are
// its value, given as "--option=value". A run that reports success must
// leave flash holding an environment that loads, with exactly that value
// in the option's variable and every other variable as it was; a run that
// fails must leave both environment devices as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "env/env.h"
#include "env/env_steps.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxWords = 64;
constexpr uint8_t kSetterMode = 0xFF;

// Setters whose variable receives the value itself; the boot texts are
// kept to their 512-character field.
struct Setter {
  const char* option;
  const char* variable;
  size_t max_len;
};
constexpr Setter kSetters[] = {
    {"serverip", "serverip", 0},   {"eth0_mac", "ethaddr", 0},  {"eth0_ip", "ipaddr", 0},
    {"eth0_mask", "netmask", 0},   {"eth0_gw", "gateway", 0},   {"wifi0_mac", "wifimac", 0},
    {"wifi0_ip", "wifiip", 0},     {"wifi0_mask", "wifinm", 0}, {"wifi0_gw", "wifigw", 0},
    {"bootargs", "bootargs", 512}, {"bootcmd", "bootcmd", 512}, {"cmdline", "bootargs", 512},
};
constexpr size_t kSetterCount = sizeof kSetters / sizeof kSetters[0];

// The variables of the environment a fresh load finds, in order; empty
// when the load fails or falls back to the default.
EnvVars load_vars(FakePlatform& fake) {
  EnvStore env(fake);
  EnvVars vars;
  if (hs_env_load(env) != EnvError::kNone || env_is_default(env)) return vars;
  const uint8_t* p = env.data;
  const size_t size = env_data_size(env);
  size_t at = 0;
  while (at < size && p[at] != 0) {
    size_t end = at;
    while (end < size && p[end] != 0) ++end;
    const std::string entry(reinterpret_cast<const char*>(p + at), end - at);
    const size_t eq = entry.find('=');
    vars.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    at = end + 1;
  }
  return vars;
}

void check_setter(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const Setter& setter = kSetters[data[1] % kSetterCount];
  const std::string value = as_c_text(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  std::string word = std::string("--") + setter.option + "=" + value;
  std::vector<char*> argv = {const_cast<char*>("update"), word.data(), nullptr};

  FuzzWorld world;
  FakePlatform& fake = world.fake;
  const EnvVars env = camera_env();
  add_camera(fake, env, 1, false);
  const std::vector<uint8_t> before[2] = {fake.flash("/dev/mtd1")->data, fake.flash("/dev/mtd2")->data};
  const int status = update_main(fake, 2, argv.data());
  if (status != 0) {
    if (fake.flash("/dev/mtd1")->data != before[0] || fake.flash("/dev/mtd2")->data != before[1]) abort();
    return;
  }
  // The set moves the variable to the end of the environment.
  EnvVars expected;
  for (const auto& v : env) {
    if (v.first != setter.variable) expected.push_back(v);
  }
  expected.emplace_back(setter.variable, setter.max_len != 0 ? value.substr(0, setter.max_len) : value);
  if (load_vars(fake) != expected) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == kSetterMode) {
    check_setter(data, size);
    return 0;
  }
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
  (void)update_main(world.fake, static_cast<int>(words.size()), argv.data());
  return 0;
}
