#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "env/env.h"
#include "env_test_util.h"
#include "platform/mtd.h"

namespace {

using namespace envtest;

const EnvVars kVars0{{"bootcmd", "nand read 0"}, {"which", "copy0"}};
const EnvVars kVars1{{"bootcmd", "nand read 1"}, {"which", "copy1"}};

const char kDefaultBootcmd[] =
    "bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";

class EnvLoadTest : public PlatformTest {
 protected:
  void SetUp() override { add_env_devices(fake); }

  // Loads with output captured; returns the load's result.
  int load(std::string* err = nullptr) {
    OutputCapture cap;
    const int rc = result_code(hs_env_load(env));
    if (err != nullptr) *err = cap.err();
    return rc;
  }

  // The store must be "not loaded": nothing readable, nothing written.
  void expect_not_loaded() {
    EXPECT_EQ(env.flag_scheme, ENV_FLAGS_NONE);
    EXPECT_EQ(env.image, nullptr);
    fake.flash_log.clear();
    OutputCapture cap;
    EXPECT_EQ(hs_getenv(env, "bootcmd"), nullptr);
    EXPECT_EQ(hs_printenv(env), EnvError::kNotLoaded);
    EXPECT_EQ(hs_setenv(env, "bootcmd", "x"), EnvError::kNotLoaded);
    EXPECT_EQ(env_set_in_memory(env, "bootcmd", "x"), EnvError::kNotLoaded);
    EXPECT_FALSE(env_is_default(env));
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
    EXPECT_TRUE(fake.flash_log.empty());
  }
};

// The device table is built in: two 256 KiB copies in 512 KiB erase blocks.
TEST_F(EnvLoadTest, DeviceTable) {
  ASSERT_TRUE(env_devices_init(env));
  for (int i = 0; i < 2; ++i) {
    const EnvDevice& d = env.devices[i];
    EXPECT_STREQ(d.path, i == 0 ? "/dev/mtd1" : "/dev/mtd2");
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.env_size, 0x40000u);
    EXPECT_EQ(d.erase_size, 0x80000u);
    EXPECT_EQ(d.sectors, 1u);
    EXPECT_EQ(d.mtd_type, 0);
    EXPECT_EQ(env_range_top(d), 0x80000u);
  }
  EXPECT_EQ(env_data_size(env), 262139u);
}

// A device node that cannot be queried names that device; /dev/mtd2 is
// only tested once /dev/mtd1 passed, and nothing is opened.
TEST_F(EnvLoadTest, DeviceNotAccessible) {
  struct Case {
    const char* dev;
    int error;
    const char* message;
  };
  for (const Case& c : {Case{"/dev/mtd2", ENOENT, "Cannot access MTD device /dev/mtd2: No such file or directory\n"},
                        Case{"/dev/mtd1", EACCES, "Cannot access MTD device /dev/mtd1: Permission denied\n"}}) {
    fake.flash("/dev/mtd1")->fail_stat = 0;
    fake.flash("/dev/mtd2")->fail_stat = 0;
    fake.flash(c.dev)->fail_stat = c.error;
    std::string err;
    EXPECT_EQ(load(&err), -1) << c.dev;
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(fake.flash("/dev/mtd1")->open_count, 0);
    expect_not_loaded();
  }
  // A missing /dev/mtd1 stops before /dev/mtd2 is looked at.
  fake.flash("/dev/mtd1")->fail_stat = ENOENT;
  fake.flash("/dev/mtd2")->fail_stat = ENOENT;
  std::string err;
  EXPECT_EQ(load(&err), -1);
  EXPECT_EQ(err, "Cannot access MTD device /dev/mtd1: No such file or directory\n");
}

// Every failure of reading a copy ends the load with the read's message and
// leaves the store not loaded, whichever device fails.
TEST_F(EnvLoadTest, ReadFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeFlash&)> arm;
    std::string message;  // %s stands for the device path
  };
  const std::vector<Case> cases = {
      {"open", [](FakeFlash& f) { f.fail_open = EACCES; }, "Can't open %s: Permission denied\n"},
      {"getinfo", [](FakeFlash& f) { f.fail_getinfo = ENOTTY; },
       "Cannot get MTD information: Inappropriate ioctl for device\n"},
      {"type", [](FakeFlash& f) { f.type = 1; }, "Unsupported flash type 1\n"},
      {"badblock query", [](FakeFlash& f) { f.fail_badblock = EIO; },
       "Cannot read bad block mark: Input/output error\n"},
      {"bad first block", [](FakeFlash& f) { f.mark_bad(0); }, "Too few good blocks within range\n"},
      {"short read", [](FakeFlash& f) { f.short_read = 1; }, "Read error on %s: Input/output error\n"},
      {"read error", [](FakeFlash& f) { f.fail_read = EBADMSG; }, "Read error on %s: Bad message\n"},
      {"close", [](FakeFlash& f) { f.fail_close = EIO; }, "I/O error on %s: Input/output error\n"},
  };
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    for (const Case& c : cases) {
      fake.remove_flash("/dev/mtd1");
      fake.remove_flash("/dev/mtd2");
      add_env_devices(fake);
      put_env(fake, kVars0);
      c.arm(*fake.flash(dev));
      std::string err;
      EXPECT_EQ(load(&err), -1) << dev << " " << c.name;
      std::string expected = c.message;
      if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dev);
      EXPECT_EQ(err, expected) << dev << " " << c.name;
      expect_not_loaded();
    }
  }
}

// A device whose type is neither NOR nor NAND is refused before its copy is read.
TEST_F(EnvLoadTest, UnsupportedTypeReadsNothing) {
  put_env(fake, kVars0);
  fake.flash("/dev/mtd1")->type = 1;
  fake.flash("/dev/mtd1")->fail_read = EIO;  // a read would change the message
  std::string err;
  EXPECT_EQ(load(&err), -1);
  EXPECT_EQ(err, "Unsupported flash type 1\n");
  EXPECT_EQ(fake.flash("/dev/mtd2")->open_count, 0);
}

// A NOR/NAND pair is refused whatever the copies' CRCs say.
TEST_F(EnvLoadTest, IncompatibleFlashTypes) {
  for (bool nor_first : {true, false}) {
    for (bool second_valid : {true, false}) {
      fake.remove_flash("/dev/mtd1");
      fake.remove_flash("/dev/mtd2");
      add_env_devices(fake);
      fake.flash(nor_first ? "/dev/mtd1" : "/dev/mtd2")->type = kMtdNorFlash;
      put_env(fake, kVars0);
      if (!second_valid) spoil_copy(fake, "/dev/mtd2");
      std::string err;
      EXPECT_EQ(load(&err), -1);
      EXPECT_EQ(err, "Incompatible flash types!\n");
      expect_not_loaded();
    }
  }
}

// Erased devices load the 180-byte default; only the data area's first 180
// bytes change, the CRC word and flag keep their flash values, nothing is
// written until a variable is set.
TEST_F(EnvLoadTest, BothCopiesBadLoadsDefault) {
  std::string err;
  ASSERT_EQ(load(&err), 0);
  EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
  EXPECT_EQ(env.current, 0);
  EXPECT_EQ(env.flag_scheme, ENV_FLAGS_INCREMENTAL);
  EXPECT_TRUE(env_is_default(env));
  EXPECT_EQ(loaded_vars(env), (EnvVars{{"bootcmd", kDefaultBootcmd}, {"bootdelay", "5"}, {"baudrate", "115200"}}));
  EXPECT_EQ(strlen(kDefaultBootcmd) + strlen("bootcmd="), 149u);
  const uint8_t* data = env.data;
  EXPECT_EQ(data[178], 0);
  EXPECT_EQ(data[179], 0);
  EXPECT_EQ(data[180], 0xFF);
  EXPECT_EQ(get_le32(env.crc), 0xFFFFFFFFu);
  EXPECT_EQ(*env.flags, 0xFF);
  EXPECT_TRUE(changes(fake).empty());
  EXPECT_EQ(fake.flash("/dev/mtd1")->data, std::vector<uint8_t>(0x100000, 0xFF));
}

// The default replaces only the start of copy 0's data area; bytes that
// were on flash behind it stay (and are covered by the next CRC).
TEST_F(EnvLoadTest, DefaultKeepsStaleBytesOfCopy0) {
  put_env(fake, {{"x", std::string(300, 'q')}});
  spoil_copy(fake, "/dev/mtd1");
  spoil_copy(fake, "/dev/mtd2");
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(env_is_default(env));
  EXPECT_EQ(env.data[200], 'q');
  EXPECT_EQ(hs_getenv(env, "x"), nullptr);
}

struct SelectCase {
  bool nand;
  bool valid0, valid1;
  uint8_t f0, f1;
  int selected;
};

// The copy selection tables, on the flash model: CRC validity first, then
// the flag rules of each scheme in their order.
TEST_F(EnvLoadTest, SelectionTables) {
  const SelectCase cases[] = {
      // CRC decides, whatever the flags say.
      {true, true, false, 1, 200, 0},
      {true, false, true, 200, 1, 1},
      {false, true, false, 0, 1, 0},
      {false, false, true, 1, 0, 1},
      // NAND: an 8-bit counter; 255 -> 0 is one step forward.
      {true, true, true, 5, 5, 0},
      {true, true, true, 7, 8, 1},
      {true, true, true, 255, 0, 1},
      {true, true, true, 0, 255, 0},
      {true, true, true, 9, 3, 0},
      {true, true, true, 3, 9, 1},
      {true, true, true, 254, 255, 1},
      // NOR: active 1, obsolete 0; erased flags as fallbacks.
      {false, true, true, 1, 0, 0},
      {false, true, true, 0, 1, 1},
      {false, true, true, 1, 1, 0},
      {false, true, true, 0, 0, 0},
      {false, true, true, 0xFF, 0xFF, 0},
      {false, true, true, 0xFF, 0, 0},
      {false, true, true, 0, 0xFF, 1},
      {false, true, true, 0xFF, 1, 0},
      {false, true, true, 5, 0xFF, 1},
      {false, true, true, 5, 7, 0},
  };
  for (const SelectCase& c : cases) {
    fake.remove_flash("/dev/mtd1");
    fake.remove_flash("/dev/mtd2");
    add_env_devices(fake, c.nand);
    put_env_copy(fake, "/dev/mtd1", kVars0, c.f0);
    put_env_copy(fake, "/dev/mtd2", kVars1, c.f1);
    if (!c.valid0) spoil_copy(fake, "/dev/mtd1");
    if (!c.valid1) spoil_copy(fake, "/dev/mtd2");
    const std::string what = std::string(c.nand ? "NAND " : "NOR ") + std::to_string(c.valid0) +
                             std::to_string(c.valid1) + " f0=" + std::to_string(c.f0) + " f1=" + std::to_string(c.f1);
    std::string err;
    ASSERT_EQ(load(&err), 0) << what;
    EXPECT_EQ(err, "") << what;
    EXPECT_EQ(env.current, c.selected) << what;
    EXPECT_EQ(env.flag_scheme, c.nand ? ENV_FLAGS_INCREMENTAL : ENV_FLAGS_BOOLEAN) << what;
    EXPECT_EQ(loaded_vars(env), c.selected == 0 ? kVars0 : kVars1) << what;
    EXPECT_EQ(*env.flags, c.selected == 0 ? c.f0 : c.f1) << what;
    EXPECT_FALSE(env_is_default(env)) << what;
    EXPECT_EQ(env.devices[0].mtd_type, c.nand ? kMtdNandFlash : kMtdNorFlash);
    EXPECT_EQ(env.devices[1].mtd_type, c.nand ? kMtdNandFlash : kMtdNorFlash);
    EXPECT_TRUE(changes(fake).empty()) << what;
  }
}

// Releasing frees the image and leaves the store not loaded.
TEST_F(EnvLoadTest, Release) {
  put_env(fake, kVars0);
  ASSERT_EQ(load(), 0);
  hs_env_release(env);
  EXPECT_EQ(env.image, nullptr);
  EXPECT_EQ(env.crc, nullptr);
  EXPECT_EQ(env.flags, nullptr);
  EXPECT_EQ(env.data, nullptr);
  EXPECT_EQ(hs_getenv(env, "bootcmd"), nullptr);
}

}  // namespace
