#include <cerrno>

#include "install/install.h"
#include "support/test_support.h"

namespace {

constexpr char kMtdTable[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00020000 \"uboot\"\n"
    "mtd1: 00100000 00020000 \"env1\"\n"
    "mtd2: 00100000 00020000 \"env2\"\n"
    "mtd3: 00800000 00020000 \"ker1\"\n"
    "mtd4: 00800000 00020000 \"ker2\"\n"
    "mtd5: 02000000 00020000 \"fs1\"\n"
    "mtd6: 02000000 00020000 \"fs2\"\n"
    "mtd7: 00400000 00020000 \"cfg\"\n"
    "mtd8: 00400000 00020000 \"oem\"\n"
    "mtd10: 01000000 00020000 \"ai\"\n";

class MtdDiscoveryTest : public PlatformTest {
 protected:
  MtdDevice devices[kPartCount];
};

// Every partition name is searched through the grep pipe and mapped to its
// device; two-digit numbers survive and a missing name gives "/dev/".
TEST_F(MtdDiscoveryTest, MapsEveryPartitionToItsDevice) {
  fake.write_file("/proc/mtd", kMtdTable);

  ASSERT_EQ(get_mtd_info(fake, devices), MtdError::kNone);

  const char* expected[kPartCount] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5",
                                      "/dev/mtd6", "/dev/mtd7", "/dev/mtd8", "/dev/",     "/dev/mtd10"};
  std::vector<std::string> commands;
  for (int i = 0; i < kPartCount; ++i) {
    EXPECT_STREQ(devices[i].dev, expected[i]) << kPartNames[i];
    EXPECT_STREQ(devices[i].name, kPartNames[i]);
    commands.push_back(std::string("cat /proc/mtd | grep ") + kPartNames[i] + " \n");
  }
  EXPECT_EQ(fake.commands, commands);
}

// The first line holding the name anywhere gives the device.
TEST_F(MtdDiscoveryTest, FirstMatchingLineWins) {
  fake.write_file("/proc/mtd",
                  "dev:    size   erasesize  name\n"
                  "mtd12: 00100000 00020000 \"xfs1old\"\n"
                  "mtd5: 02000000 00020000 \"fs1\"\n");

  ASSERT_EQ(get_mtd_info(fake, devices), MtdError::kNone);

  EXPECT_STREQ(devices[PART_FS1].dev, "/dev/mtd12");
}

// A device name too long for the path gives no device rather than a cut
// one that could name another partition's device.
TEST_F(MtdDiscoveryTest, OverlongDeviceNameGivesNoDevice) {
  fake.write_file("/proc/mtd",
                  "mtd_abcdefghijklmnopqrstuvw: 00100000 00020000 \"uboot\"\n"
                  "mtd_abcdefghijklmnopqrstuv: 00100000 00020000 \"env1\"\n");

  ASSERT_EQ(get_mtd_info(fake, devices), MtdError::kNone);

  EXPECT_STREQ(devices[PART_UBOOT].dev, "/dev/");
  EXPECT_STREQ(devices[PART_ENV1].dev, "/dev/mtd_abcdefghijklmnopqrstuv");
}

// A search that cannot start ends at once with -1 and a cleared list.
TEST_F(MtdDiscoveryTest, PipeFailure) {
  fake.write_file("/proc/mtd", kMtdTable);
  fake.popen_fail = EMFILE;
  memset(devices, 0x55, sizeof devices);

  OutputCapture capture;
  EXPECT_EQ(get_mtd_info(fake, devices), MtdError::kNoPartitionTable);

  EXPECT_EQ(capture.err(), "popen /proc/mtd: Too many open files\n");
  EXPECT_EQ(fake.commands.size(), 1u);
  EXPECT_STREQ(devices[PART_UBOOT].name, "uboot");
  EXPECT_STREQ(devices[PART_UBOOT].dev, "");
  EXPECT_STREQ(devices[PART_AI].name, "");
}

}  // namespace
