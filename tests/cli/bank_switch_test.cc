#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_fixture.h"
#include "support/test_keys.h"

namespace {

class BankSwitchTest : public CliTest {
 protected:
  void expect_rebooted(const RunResult& r, int bank) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\tFilesys will switch to fs" + std::to_string(bank) + " after reboot!\n");
    EXPECT_EQ(fake.sleeps, std::vector<unsigned>{3});
    ASSERT_FALSE(fake.commands.empty());
    EXPECT_EQ(fake.commands.back(), "reboot");
  }
  void expect_not_rebooted() {
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_FALSE(ran("reboot"));
  }
};

// The bank digit follows the first "ker" in bootcmd and the first "=fs" in
// bootargs; without "=fs" the default boot arguments take bootargs' place.
TEST_F(BankSwitchTest, EditsBootTexts) {
  const std::string default_args =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
  const struct {
    std::vector<std::string> words;
    const char* bootargs;
    const char* bootcmd;
    int bank;
    std::string want_args;
    const char* want_cmd;
  } cases[] = {
      {{"-S", "2"}, kArgs1, kCmd1, 2, default_args, "nand read 0x82000000 ker2;bootm 0x82000000"},
      {{"--system=0x2"}, "a ubi.mtd=fs1", "nand read ker1", 2, "a ubi.mtd=fs2", "nand read ker2"},
      {{"--sys", "1"}, "a ubi.mtd=fs2", "nand read ker2", 1, "a ubi.mtd=fs1", "nand read ker1"},
      {{"-S1"},
       "root=/dev/nfs nfsroot=x",
       "nand read ker1",
       1,
       "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc",
       "nand read ker1"},
      {{"-S", "2"}, "root=/dev/nfs", "bootm", 0, "", ""},  // no "ker": nothing happens
      {{"-S", "2"}, "root=/dev/nfs", "nand read ker1", 2, default_args, "nand read ker2"},
      {{"-S", "2"}, "x ubi.mtd=fs", "nand read ker", 2, "x ubi.mtd=fs2", "nand read ker2"},
      {{"-S", "2"}, "x", "nand read kernel; bootm ker1", 2, default_args, "nand read ker2el; bootm ker1"},
  };
  for (const auto& c : cases) {
    seed_exact({{"bootargs", c.bootargs}, {"bootcmd", c.bootcmd}});
    fake.sleeps.clear();
    fake.commands.clear();
    const RunResult r = run(c.words);
    if (c.bank == 0) {
      EXPECT_EQ(r.status, 255);
      expect_not_rebooted();
      EXPECT_EQ(stored("bootargs"), c.bootargs);
      continue;
    }
    expect_rebooted(r, c.bank);
    EXPECT_EQ(stored("bootargs"), c.want_args) << c.words[0];
    EXPECT_EQ(stored("bootcmd"), c.want_cmd) << c.words[0];
  }
}

// Switching to the running bank still rewrites both texts and reboots.
TEST_F(BankSwitchTest, SameBankWritesAndReboots) {
  seed();
  fake.flash_log.clear();
  const RunResult r = run({"-S", "1"});
  expect_rebooted(r, 1);
  EXPECT_EQ(env_writes(), 1);
  EXPECT_EQ(stored("bootargs"), kArgs1);
  EXPECT_EQ(stored("bootcmd"), kCmd1);
}

// An index other than 1 or 2 changes nothing and reboots nothing; later
// options still act; the run ends with the usage text and 255.
TEST_F(BankSwitchTest, UnknownIndex) {
  for (const char* index : {"3", "0", "-1", "x"}) {
    seed();
    fake.flash_log.clear();
    const RunResult r = run({"-S", index, "-N", "X"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(env_writes(), 1);  // only the sn
    EXPECT_EQ(stored("sn"), "X");
    expect_not_rebooted();
  }
}

// When the boot texts cannot be set, nothing is announced or rebooted and
// the switch counts as failed.
TEST_F(BankSwitchTest, FailedSetNoReboot) {
  seed_exact({{"bootargs", kArgs1}, {"bootcmd", "bootm 0x82000000"}});
  RunResult r = run({"-S", "2", "-N", "X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Can't find kernel partition!\nswitch system faild.\n");
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(stored("sn"), "X");
  expect_not_rebooted();

  seed();
  fake.flash("/dev/mtd1")->fail_open_write = EACCES;
  r = run({"-S", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.find("Error: can't write fw_env to flash\nswitch system faild.\n") != std::string::npos) << r.err;
  EXPECT_EQ(r.out, kUsage);
  expect_not_rebooted();
  fake.flash("/dev/mtd1")->fail_open_write = 0;
  EXPECT_EQ(stored("bootcmd"), kCmd1);
}

// A switch whose write neither device took leaves nothing in memory for a
// later write: with both devices refusing their erase until --show runs,
// the switch fails, the serial number that follows is written, and the
// environment on flash still boots bank 1.
TEST_F(BankSwitchTest, FailedSwitchIsNotWrittenByALaterOption) {
  seed();
  fake.flash("/dev/mtd1")->fail_erase = EIO;
  fake.flash("/dev/mtd2")->fail_erase = EIO;
  fake.shell_hook = [this](const std::string& command) -> std::optional<int> {
    if (command == "cat /proc/mtd ") fake.flash("/dev/mtd1")->fail_erase = fake.flash("/dev/mtd2")->fail_erase = 0;
    return std::nullopt;
  };
  const RunResult r = run({"-S", "2", "--show", "-N", "X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.find("Error: can't write fw_env to flash\nswitch system faild.\n") != std::string::npos) << r.err;
  expect_not_rebooted();
  EXPECT_EQ(stored("sn"), "X");
  EXPECT_EQ(stored("bootargs"), kArgs1);
  EXPECT_EQ(stored("bootcmd"), kCmd1);
}

// A boot text longer than its field is not written back cut.
TEST_F(BankSwitchTest, OverlongBootTextRefused) {
  const std::string long_args = std::string(kArgs1) + std::string(600, ' ');
  seed_exact({{"bootargs", long_args}, {"bootcmd", kCmd1}});
  const RunResult r = run({"-S", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Boot arguments too long to change!\nswitch system faild.\n");
  EXPECT_EQ(stored("bootargs"), long_args);
  EXPECT_EQ(stored("bootcmd"), kCmd1);
  expect_not_rebooted();
}

// Once the reboot command succeeded the run ends: later options and the
// modes do not run.
TEST_F(BankSwitchTest, RebootEndsRun) {
  seed({{"sn", "OLD"}});
  const RunResult r = run({"-S", "2", "-N", "X", "-u", "-l", "/tmp/pkg.bin"});
  expect_rebooted(r, 2);
  EXPECT_EQ(stored("sn"), "OLD");
  EXPECT_EQ(stored("bootcmd"), "nand read 0x82000000 ker2;bootm 0x82000000");
}

// An option that failed before the switch still ends the run with the
// usage text and 255.
TEST_F(BankSwitchTest, EarlierFailureStillReported) {
  seed();
  const RunResult r = run({"-x", "-S", "2"});  // stops at -x: no switch
  EXPECT_EQ(r.status, 255);
  expect_not_rebooted();

  const RunResult r2 = run({"-S", "3", "-S", "2", "-N", "X"});
  EXPECT_EQ(r2.status, 255);
  EXPECT_EQ(r2.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
  EXPECT_EQ(r2.out, "\tFilesys will switch to fs2 after reboot!\n" + kUsage);
  EXPECT_EQ(stored("sn"), "<absent>");
}

// A failing reboot command is a failed switch: parsing goes on, then the
// usage text and 255.
TEST_F(BankSwitchTest, RebootCommandFails) {
  seed();
  fake.command_status["reboot"] = 1;
  const RunResult r = run({"-S", "2", "-N", "X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "\tFilesys will switch to fs2 after reboot!\n" + kUsage);
  EXPECT_EQ(r.err, "switch system faild.\n");
  EXPECT_EQ(stored("sn"), "X");
  EXPECT_EQ(stored("bootcmd"), "nand read 0x82000000 ker2;bootm 0x82000000");
}

// A bank named in upfw_unproved (its last installation did not prove its
// bytes signed) is not switched to on a camera that holds to signatures:
// one that trusts a key, or whose key folder cannot be read. Nothing is
// written, nothing rebooted; the other bank still can be. Without keys the
// switch is as it always was, named or not.
TEST_F(BankSwitchTest, UnprovedBankRefusedOnCameraWithKeys) {
  const TestKey release = test_key(1);
  const std::string refusal =
      "Bank 2 holds bytes not proved signed (upfw_unproved); install a signed package first!\n"
      "switch system faild.\n";
  struct Case {
    const char* what;
    const char* unproved;  // nullptr: no such variable
    bool keys;
    bool unreadable_keys;
    bool refused;
  };
  const Case cases[] = {
      {"named, trusted key", "2", true, false, true},
      {"named with the other bank, trusted key", "12", true, false, true},
      {"named, unreadable key folder", "2", false, true, true},
      {"named, no keys", "2", false, false, false},
      {"other bank named, trusted key", "1", true, false, false},
      {"no variable, trusted key", nullptr, true, false, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(fake.host_path("/etc/upfw"));
    if (c.keys) trust(fake, release, "release.pub");
    if (c.unreadable_keys) {
      trust(fake, release, "release.pub");
      fake.fail_open_path["/etc/upfw/keys/release.pub"] = EACCES;
    }
    EnvVars vars = {{"bootargs", kArgs1}, {"bootcmd", kCmd1}};
    if (c.unproved != nullptr) vars.push_back({"upfw_unproved", c.unproved});
    seed_exact(vars);
    fake.sleeps.clear();
    fake.commands.clear();
    fake.flash_log.clear();
    const RunResult r = run({"-S", "2"});
    fake.fail_open_path.clear();
    if (c.refused) {
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.err, refusal) << c.what;
      EXPECT_EQ(r.out, kUsage) << c.what;
      expect_not_rebooted();
      EXPECT_EQ(stored("bootcmd"), kCmd1) << c.what;
      EXPECT_EQ(stored("bootargs"), kArgs1) << c.what;
      EXPECT_EQ(env_writes(), 0) << c.what;
    } else {
      expect_rebooted(r, 2);
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(stored("bootcmd"), "nand read 0x82000000 ker2;bootm 0x82000000") << c.what;
    }
    EXPECT_EQ(stored("upfw_unproved"), c.unproved != nullptr ? c.unproved : "<absent>") << c.what;
  }
  // The running bank can always be chosen.
  trust(fake, release, "release.pub");
  seed_exact({{"bootargs", kArgs1}, {"bootcmd", kCmd1}, {"upfw_unproved", "2"}});
  fake.sleeps.clear();
  fake.commands.clear();
  expect_rebooted(run({"-S", "1"}), 1);
}

}  // namespace
