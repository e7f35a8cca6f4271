// Arbitrary flash contents on both environment devices: the load, the
// lookups, the listing, the partition table and one variable set.
//
// Input: a control byte, then fields (fuzz_support.h): the start of copy 0,
// the start of copy 1 (CRC word, flag byte, data), a variable name and a
// value. Control bits:
//   0, 1  device 0 / device 1 is NOR flash (else NAND)
//   2, 3  give copy 0 / copy 1 a valid CRC over its data area
//   4     fill each data area behind the given bytes with 0xFF (an
//         environment that is not terminated) instead of zeros
//   5, 6  the first erase block of device 0 / device 1 is bad
//   7     set the variable, then load again and compare
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env.h"
#include "env/env_steps.h"
#include "fuzz_support.h"
#include "install/part_record.h"

namespace {

constexpr uint32_t kDataSize = kEnvCopySize - kEnvDataOffset;

void place_copy(FakePlatform& fake, const char* dev, const std::string& bytes, bool fill_ff, bool fix_crc) {
  FakeFlash* f = fake.flash(dev);
  std::vector<uint8_t> copy(kEnvCopySize, fill_ff ? 0xFF : 0x00);
  memcpy(copy.data(), bytes.data(), bytes.size() < kEnvCopySize ? bytes.size() : kEnvCopySize);
  if (fix_crc) put_le32(copy.data(), crc32_update(0, copy.data() + kEnvDataOffset, kDataSize));
  memcpy(f->data.data(), copy.data(), copy.size());
}

void add_device(FakePlatform& fake, const char* dev, bool nor) {
  if (nor) {
    fake.add_nor(dev, kEnvBlockSize, 0x10000);
  } else {
    fake.add_nand(dev, kEnvBlockSize, 0x20000, 2048, 64);
  }
}

// The second half of each environment block is not the environment's and
// must survive every write.
std::vector<uint8_t> block_tail(FakePlatform& fake, const char* dev) {
  return fake.flash(dev)->bytes(kEnvCopySize, kEnvBlockSize - kEnvCopySize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const auto fields = split_fields(data + 1, size - 1, 4);
  FuzzWorld world;
  FakePlatform& fake = world.fake;
  EnvStore& env = world.env;
  add_device(fake, "/dev/mtd1", control & 0x01);
  add_device(fake, "/dev/mtd2", control & 0x02);
  place_copy(fake, "/dev/mtd1", fields[0], control & 0x10, control & 0x04);
  place_copy(fake, "/dev/mtd2", fields[1], control & 0x10, control & 0x08);
  const bool faults = (control & 0x60) != 0;
  if (control & 0x20) fake.flash("/dev/mtd1")->mark_bad(0);
  if (control & 0x40) fake.flash("/dev/mtd2")->mark_bad(0);

  const int load_rc = result_code(hs_env_load(env));
  if (load_rc != kEnvOk && load_rc != kEnvFailed) abort();
  for (const char* name : {"bootargs", "bootcmd", "chipinfo", "fs1", "", "="}) (void)hs_getenv(env, name);
  const int print_rc = result_code(hs_printenv(env));
  if (print_rc != kEnvOk && print_rc != kEnvFailed) abort();
  PartTable table;
  flprog_get_part_table(env, &table);
  for (const PartRecord& r : table.records) {
    if (memchr(r.name, '\0', sizeof r.name) == nullptr) abort();
  }
  if (memchr(table.bootargs, '\0', sizeof table.bootargs) == nullptr ||
      memchr(table.bootcmd, '\0', sizeof table.bootcmd) == nullptr) {
    abort();
  }
  if (!(control & 0x80)) return 0;

  const std::string name = as_c_text(fields[2]);
  const std::string value = as_c_text(fields[3]);
  const auto tail1 = block_tail(fake, "/dev/mtd1");
  const auto tail2 = block_tail(fake, "/dev/mtd2");
  const int set_rc = result_code(hs_setenv(env, name.c_str(), value.c_str()));
  if (set_rc != kEnvOk && set_rc != kEnvFailed) abort();
  if (block_tail(fake, "/dev/mtd1") != tail1 || block_tail(fake, "/dev/mtd2") != tail2) abort();
  if (set_rc != 0 || faults) return 0;

  // Without flash faults a successful set leaves both devices holding the
  // data area that memory holds, so the next load finds the same.
  const std::vector<uint8_t> in_memory(env.data, env.data + env_data_size(env));
  EnvStore fresh(fake);
  if (hs_env_load(fresh) != EnvError::kNone) abort();
  if (memcmp(fresh.data, in_memory.data(), in_memory.size()) != 0) abort();
  return 0;
}
