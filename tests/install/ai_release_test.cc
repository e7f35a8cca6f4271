#include <cerrno>
#include <filesystem>

#include "install/install.h"
#include "support/test_support.h"

namespace {

constexpr char kRootMount[] = "ubi0:rootfs / ubifs rw 0 0\n";
constexpr char kAiMount[] = "ubi1:ai /mnt/nand4 ubifs rw 0 0\n";
constexpr char kDetach[] = "ubidetach -d 1 /dev/ubi_ctrl";

const std::vector<std::string> kStopCommands = {
    "lsof | grep nand > /mnt/nand/lsof.txt",
    "killall -9 lpr;",
    "killall -9 lpr_tw",
    "killall -9 lpr_can",
    "killall -9 lpr_chn",
    "killall -9 face",
    "killall -9 avserver",
    kDetach,
};

class AiReleaseTest : public PlatformTest {
 protected:
  int release() {
    OutputCapture capture;
    const int rc = result_code(release_ai_partition(fake));
    out = capture.out();
    err = capture.err();
    return rc;
  }
  std::string out, err;
};

// Nothing mounted on nand4: one pass traced, UBI detached, no wait.
TEST_F(AiReleaseTest, NotMounted) {
  fake.write_file("/proc/mounts", std::string(kRootMount) + "tmpfs /tmp tmpfs rw 0 0\n");

  EXPECT_EQ(release(), 0);

  EXPECT_EQ(out, "====== mnt_dir:[/] ======= \n====== mnt_dir:[/tmp] ======= \n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(fake.commands, std::vector<std::string>{kDetach});
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_TRUE(fake.umounts.empty());
}

// A mount that goes at the first unmount: one 2-second wait, a second pass
// that finds nothing, then the detach.
TEST_F(AiReleaseTest, MountGoesAtFirstUnmount) {
  fake.write_file("/proc/mounts", std::string(kRootMount) + kAiMount);

  EXPECT_EQ(release(), 0);

  EXPECT_EQ(out,
            "====== mnt_dir:[/] ======= \n====== mnt_dir:[/mnt/nand4] ======= \n"
            "====== mnt_dir:[/] ======= \n");
  EXPECT_EQ(fake.umounts, std::vector<std::string>{"/mnt/nand4"});
  EXPECT_EQ(fake.sleeps, std::vector<unsigned>{2});
  EXPECT_EQ(fake.commands, std::vector<std::string>{kDetach});
}

// Every entry whose directory holds "nand4" is a sighting: two stacked
// mounts seen in one pass wait twice.
TEST_F(AiReleaseTest, TwoEntriesInOnePassAreTwoSightings) {
  fake.write_file("/proc/mounts", std::string(kAiMount) + kAiMount);

  EXPECT_EQ(release(), 0);

  EXPECT_EQ(out, "====== mnt_dir:[/mnt/nand4] ======= \n====== mnt_dir:[/mnt/nand4] ======= \n");
  EXPECT_EQ(fake.umounts, (std::vector<std::string>{"/mnt/nand4", "/mnt/nand4"}));
  EXPECT_EQ(fake.sleeps, (std::vector<unsigned>{2, 2}));
}

// Without a /mnt/nand4 folder the sighting still counts but no unmount is
// tried.
TEST_F(AiReleaseTest, NoUnmountWithoutFolder) {
  std::filesystem::remove(fake.host_path("/mnt/nand4"));
  fake.write_file("/proc/mounts", kAiMount);

  EXPECT_EQ(release(), kReleaseFailed);

  EXPECT_TRUE(fake.umounts.empty());
}

// A mount that never goes: fifteen 2-second waits, then on the sixteenth
// sighting the log record 255, the services killed in order, the failure
// text and -17.
TEST_F(AiReleaseTest, MountThatNeverGoes) {
  fake.write_file("/proc/mounts", std::string(kRootMount) + kAiMount);
  fake.umount_busy_count = -1;

  EXPECT_EQ(release(), kReleaseFailed);

  EXPECT_EQ(fake.umounts.size(), 16u);
  // Fifteen polls, then the wait inside stop_services.
  EXPECT_EQ(fake.sleeps, std::vector<unsigned>(16, 2));
  EXPECT_EQ(fake.commands, kStopCommands);
  const std::string log = fake.read_file("/mnt/nand/upfw.log");
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.substr(0, 4), std::string("255\n"));
  EXPECT_EQ(std::string(log.c_str() + 256), "Umount ai part more than 30.");
  const std::string tail = "Umount ai partition more than 30.";
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

// An unreadable mount table: -17 at once, nothing killed, nothing logged.
TEST_F(AiReleaseTest, MountTableUnreadable) {
  fake.setmntent_fail = ENOENT;

  EXPECT_EQ(release(), kReleaseFailed);

  EXPECT_EQ(err, "Open /proc/mounts failed.");
  EXPECT_TRUE(fake.commands.empty());
  EXPECT_FALSE(fake.file_exists("/mnt/nand/upfw.log"));
}

// stop_services saves the open files, kills the services in order, waits
// and detaches.
TEST_F(AiReleaseTest, StopServicesOrder) {
  stop_services(fake);
  EXPECT_EQ(fake.commands, kStopCommands);
  EXPECT_EQ(fake.sleeps, std::vector<unsigned>{2});
}

}  // namespace
