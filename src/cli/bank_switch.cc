// Switching the boot bank by hand: --system.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "common/message.h"
#include "env/env.h"
#include "install/part_record.h"
#include "install/trial_boot.h"
#include "package/signature.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kRebootDelaySeconds = 3;
constexpr char kDefaultBootArgs[] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";

// Puts digit in place of the character behind the marker found at `at` in
// text (appending it when the marker ends the text). False when an appended
// digit would not fit the field.
bool put_bank_digit(const char* text, char* at, size_t marker_length, char digit) {
  char* place = at + marker_length;
  if (*place == '\0') {
    if (static_cast<size_t>(place - text) + 1 >= kBootTextSize) return false;
    place[1] = '\0';
  }
  *place = digit;
  return true;
}

// A boot text longer than its field was cut when the table was read;
// writing it back would lose its tail.
bool boot_text_fits(const EnvStore& env, const char* variable) {
  const char* value = hs_getenv(env, variable);
  return value == nullptr || strlen(value) < kBootTextSize;
}

// A camera that holds to signed bytes: it trusts a key, its key folder
// cannot be read (which refuses every package too), or this build takes
// signed packages only.
bool holds_to_signatures(Platform& p) {
  UpfwKeyRing ring;
  char message[kMessageSize];
  return upfw_load_trusted_keys(p, &ring, message) != SignatureError::kNone || ring.count > 0 ||
         upfw_signatures_required();
}

// A bank whose last installation did not prove every byte it wrote to be a
// signed one (a proof that failed, or a run cut off before its end) is not
// booted by hand on such a camera. The key folder is read only for a bank
// so named: every other switch runs as before.
bool unproved_refused(const EnvStore& env, uint32_t index) {
  if (!bank_unproved(env, static_cast<int>(index)) || !holds_to_signatures(env.platform)) return false;
  fprintf(stderr, "Bank %u holds bytes not proved signed (%s); install a signed package first!\n", index,
          kUnprovedBanks);
  return true;
}

}  // namespace

int set_boot_bank(EnvStore& env, uint32_t index) {
  if (index != 1 && index != 2) return -1;  // only these have a digit to write
  if (unproved_refused(env, index)) return -1;
  PartTable table;
  flprog_get_part_table(env, &table);
  const char digit = static_cast<char>('0' + index);

  char* ker = strstr(table.bootcmd, "ker");
  if (ker == nullptr) {
    fprintf(stderr, "Can't find kernel partition!\n");
    return -1;
  }
  char* fs = strstr(table.bootargs, "=fs");
  if (fs == nullptr) {
    copy_text(table.bootargs, sizeof table.bootargs, kDefaultBootArgs);
    fs = strstr(table.bootargs, "=fs");
  }
  if (!boot_text_fits(env, "bootcmd") || !boot_text_fits(env, "bootargs") ||
      !put_bank_digit(table.bootcmd, ker, 3, digit) || !put_bank_digit(table.bootargs, fs, 3, digit)) {
    fprintf(stderr, "Boot arguments too long to change!\n");
    return -1;
  }
  // A bank chosen by hand ends a pending trial in the same write: no
  // altbootcmd is left to boot, later, a bank nobody chose.
  EnvSetting end[kTrialEndSettings];
  const size_t ending = trial_end_settings(env, end);
  return result_code(boot_args_write_also(env, &table, end, ending));
}

int switch_system(EnvStore& env, uint32_t index) {
  if (index != 1 && index != 2) {
    fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
    return -1;
  }
  // Announcing and rebooting after a failed write would bring the old bank
  // back up while the run reports success.
  if (set_boot_bank(env, index) != 0) return -1;
  printf("\tFilesys will switch to fs%d after reboot!\n", static_cast<int>(index));
  env.platform.sleep(kRebootDelaySeconds);
  return env.platform.system("reboot");
}
