// Frees the AI partition before the flash is rewritten: /mnt/nand4 is
// unmounted and UBI device 1 detached. Camera services that keep files
// open there are killed only when the mount will not go away.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "install/install.h"
#include "install/result_log.h"
#include "platform/platform.h"

namespace {

constexpr char kAiMount[] = "/mnt/nand4";
constexpr char kAiMountTag[] = "nand4";
// Sightings after which the wait gives up; with 2 s between them about 30 s.
constexpr int kMaxSightings = 15;
constexpr unsigned kPollSeconds = 2;
constexpr char kUbiDetach[] = "ubidetach -d 1 /dev/ubi_ctrl";

constexpr const char* kServices[] = {"lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver"};

void give_up_waiting(Platform& p) {
  upfw_log_result(p, kReleaseTimeoutLogCode, "Umount ai part more than 30.");
  stop_services(p);
  fputs("Umount ai partition more than 30.", stderr);
}

enum class MountPass { kNoneSeen, kSeen, kWaitOver };

// One pass over the mount table: whether a mount of the AI partition was
// seen, or the wait is over.
MountPass mount_pass(Platform& p, FILE* table, int* sightings) {
  bool seen = false;
  while (struct mntent* entry = p.getmntent(table)) {
    printf("====== mnt_dir:[%s] ======= \n", entry->mnt_dir);
    if (strstr(entry->mnt_dir, kAiMountTag) == nullptr) continue;
    if (p.access(kAiMount, F_OK) == 0) (void)p.umount(kAiMount);
    seen = true;
    if (++*sightings > kMaxSightings) return MountPass::kWaitOver;
    p.sleep(kPollSeconds);
  }
  return seen ? MountPass::kSeen : MountPass::kNoneSeen;
}

}  // namespace

ReleaseError release_ai_partition(Platform& p) {
  int sightings = 0;
  for (;;) {
    FILE* table = p.setmntent("/proc/mounts", "r");
    if (table == nullptr) {
      fputs("Open /proc/mounts failed.", stderr);
      return ReleaseError::kMountTableUnreadable;
    }
    const MountPass pass = mount_pass(p, table, &sightings);
    p.endmntent(table);
    if (pass == MountPass::kWaitOver) {
      give_up_waiting(p);
      return ReleaseError::kTimedOut;
    }
    if (pass == MountPass::kNoneSeen) break;
  }
  (void)p.system(kUbiDetach);
  return ReleaseError::kNone;
}

void stop_services(Platform& p) {
  (void)p.system("lsof | grep nand > /mnt/nand/lsof.txt");
  char command[64];
  for (size_t i = 0; i < sizeof kServices / sizeof kServices[0]; ++i) {
    // The first command carries a trailing semicolon; the shell ignores it.
    snprintf(command, sizeof command, i == 0 ? "killall -9 %s;" : "killall -9 %s", kServices[i]);
    (void)p.system(command);
  }
  p.sleep(kPollSeconds);
  (void)p.system(kUbiDetach);
}
