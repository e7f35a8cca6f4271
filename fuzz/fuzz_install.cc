// Arbitrary packages through a whole installation on a fake camera: the
// planning, the NAND writer and the read-back on whatever offsets, sizes
// and versions a header holds.
//
// Random bytes almost never carry the right CRC-32s, and the run stops at
// the integrity check without them; so before the run the harness writes
// into every entry the CRC of the bytes its offset and size name, when the
// file holds them. The header's reserved bytes, which no reader of the tool
// looks at, steer the fake camera:
//   568   bit 0: the camera runs bank 2 (else 1); bit 1: /tmp/ai_update
//         exists; bit 2: the flash ends the run with a power cut
//   569   a bad erase block in every written partition: its index, when
//         below the partition's block count
//   570   /tmp/ai_type holds this number (255: no file)
//   571   power budget (erase and program operations) for bit 2 of 568
//
// After the run the harness boots again (loads the environment afresh) and
// checks the outcome: an environment loads (never the default); bootargs
// and bootcmd name the same bank; the running bank's kernel and root
// filesystem partitions were never erased or programmed; and when the boot
// texts name the other bank, its kernel and root filesystem partitions
// hold exactly the package's components, page by page around bad blocks,
// a last partial page filled with 0xFF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env.h"
#include "fuzz_support.h"
#include "install/install.h"
#include "package/upfw.h"

namespace {

constexpr size_t kSteerBase = 568;

void fix_crcs(std::vector<uint8_t>& file) {
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    uint8_t* entry = file.data() + kUpfwEntrySize * static_cast<size_t>(slot);
    const uint64_t offset = get_le32(entry + kEntryOffsetField);
    const uint64_t size = get_le32(entry + kEntrySizeField);
    if (offset + size > file.size()) continue;
    put_le32(entry + kEntryCrcField, crc32_update(0, file.data() + offset, static_cast<size_t>(size)));
  }
}

void mark_bad_block(FakePlatform& fake, uint8_t block) {
  if (block >= kFuzzPartitionSize / kFuzzEraseBlock) return;
  for (int i : {PART_UBOOT, PART_KER1, PART_KER2, PART_FS1, PART_FS2, PART_AI}) {
    fake.flash("/dev/mtd" + std::to_string(i))->mark_bad(block);
  }
}

// The bank digit after the first marker in text, or 0.
char bank_after(const char* text, const char* marker) {
  const char* at = text == nullptr ? nullptr : strstr(text, marker);
  return at == nullptr ? 0 : at[strlen(marker)];
}

// The partition holds the component at [offset, offset + size) of file,
// written page by page from its start around bad blocks, the last partial
// page filled with 0xFF.
bool holds_component(const FakeFlash& f, const std::vector<uint8_t>& file, uint32_t offset, uint32_t size) {
  if (static_cast<uint64_t>(offset) + size > file.size()) return false;
  uint64_t done = 0;
  uint64_t at = 0;
  while (done < size) {
    if (at + f.writesize > f.size) return false;
    if (f.bad_blocks.count(static_cast<uint32_t>(at / f.erasesize)) != 0) {
      at += f.erasesize;
      continue;
    }
    for (uint32_t i = 0; i < f.writesize; ++i) {
      const uint8_t want = done + i < size ? file[offset + done + i] : 0xFF;
      if (f.data[at + i] != want) return false;
    }
    done += f.writesize;
    at += f.writesize;
  }
  return true;
}

std::string dev_of(int part) { return "/dev/mtd" + std::to_string(part); }

void check_outcome(FakePlatform& fake, const std::vector<uint8_t>& file, int bank) {
  fake.restore_power();
  EnvStore env(fake);
  if (hs_env_load(env) != EnvError::kNone || env_is_default(env)) abort();
  const char fs = bank_after(hs_getenv(env, "bootargs"), "=fs");
  const char ker = bank_after(hs_getenv(env, "bootcmd"), "ker");
  if (fs != ker) abort();
  const int old_ker = bank == 1 ? PART_KER1 : PART_KER2;
  const int old_fs = bank == 1 ? PART_FS1 : PART_FS2;
  for (int part : {old_ker, old_fs}) {
    const FakeFlash& f = *fake.flash(dev_of(part));
    if (f.erase_count != 0 || f.program_count != 0) abort();
  }
  if (fs - '0' == bank) return;
  if (fs - '0' != 3 - bank) abort();
  const uint8_t* ker_entry = file.data() + kUpfwEntrySize * SLOT_KER;
  const uint8_t* fs_entry = file.data() + kUpfwEntrySize * SLOT_FS;
  if (!holds_component(*fake.flash(dev_of(bank == 1 ? PART_KER2 : PART_KER1)), file,
                       get_le32(ker_entry + kEntryOffsetField), get_le32(ker_entry + kEntrySizeField)) ||
      !holds_component(*fake.flash(dev_of(bank == 1 ? PART_FS2 : PART_FS1)), file,
                       get_le32(fs_entry + kEntryOffsetField), get_le32(fs_entry + kEntrySizeField))) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kUpfwHeaderSize) return 0;
  std::vector<uint8_t> file(data, data + size);
  fix_crcs(file);
  const uint8_t* steer = file.data() + kSteerBase;

  FuzzWorld world;
  FakePlatform& fake = world.fake;
  const int bank = (steer[0] & 1) ? 2 : 1;
  EnvVars vars = camera_env();
  if (bank == 2) {
    vars[0].second = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 ip=dhcp root=ubi0:rootfs rw";
    vars[1].second = "nand read 0x82000000 ker2;bootm 0x82000000";
  }
  add_camera(fake, vars, bank, true);
  if (steer[0] & 2) fake.write_file("/tmp/ai_update", "");
  if (steer[2] != 255) fake.write_file("/tmp/ai_type", std::to_string(steer[2]));
  mark_bad_block(fake, steer[1]);
  fake.write_file(kFuzzPackagePath, std::string(file.begin(), file.end()));
  (void)hs_env_load(world.env);
  if (steer[0] & 4) fake.power_budget = steer[3];

  (void)with_package(fake, kFuzzPackagePath,
                     [&world](UpfwPackage* package) { return UPFW_run_update(world.env, package).code(); });
  check_outcome(fake, file, bank);
  return 0;
}
