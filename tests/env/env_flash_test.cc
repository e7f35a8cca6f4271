#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "env/env.h"
#include "env_test_util.h"
#include "fakes/forwarding_platform.h"
#include "platform/mtd.h"

namespace {

using namespace envtest;

// Environment device dev of the loaded store env, opened as fd on the
// store's platform, taken as NAND.
EnvFlash nand(const EnvStore& env, int dev, int fd) {
  EnvFlash flash{env.platform, env.devices[dev], fd};
  flash.device.mtd_type = kMtdNandFlash;
  return flash;
}

const EnvVars kOld{{"bootcmd", "nand read 0x82000000 ker1"}, {"bootdelay", "1"}, {"sn", "A123"}};
const EnvVars kNew{{"bootcmd", "nand read 0x82000000 ker1"}, {"sn", "A123"}, {"bootdelay", "3"}};

// Passes every call to the fake and records the MTD requests with their
// arguments, to prove what goes to the device through the seam.
class RecordingPlatform final : public ForwardingPlatform {
 public:
  explicit RecordingPlatform(FakePlatform& inner) : ForwardingPlatform(inner) {}
  std::vector<std::string> requests;

  int ioctl_ptr(int fd, unsigned long request, void* arg) override {
    char text[64];
    if (request == kMemGetBadBlock) {
      int64_t ofs;
      memcpy(&ofs, arg, sizeof ofs);
      snprintf(text, sizeof text, "%08lX %llX", request, static_cast<unsigned long long>(ofs));
    } else if (request == kMemGetInfo) {
      snprintf(text, sizeof text, "%08lX", request);
    } else {
      EraseInfoUser e;
      memcpy(&e, arg, sizeof e);
      snprintf(text, sizeof text, "%08lX %X %X", request, e.start, e.length);
    }
    requests.push_back(text);
    return ForwardingPlatform::ioctl_ptr(fd, request, arg);
  }
};

class EnvFlashTest : public PlatformTest {
 protected:
  // Two devices of the given kind holding kOld, with flags f0 and f1, and
  // distinct bytes behind each copy.
  void seed(bool nand, uint8_t f0, uint8_t f1) {
    fake.remove_flash("/dev/mtd1");
    fake.remove_flash("/dev/mtd2");
    add_env_devices(fake, nand);
    put_env_copy(fake, "/dev/mtd1", kOld, f0);
    put_env_copy(fake, "/dev/mtd2", kOld, f1);
    fill_behind(fake, "/dev/mtd1", 1);
    fill_behind(fake, "/dev/mtd2", 2);
  }

  void load() {
    EnvError rc = EnvError::kNotLoaded;
    std::string err;
    {
      OutputCapture cap;
      rc = hs_env_load(env);
      err = cap.err();
    }
    ASSERT_EQ(rc, EnvError::kNone) << err;
    ASSERT_EQ(err, "");
    fake.flash_log.clear();
  }

  // Sets bootdelay=3 (turning kOld into kNew); returns the result and the
  // standard error text.
  int change(std::string* err = nullptr) {
    OutputCapture cap;
    const int rc = result_code(hs_setenv(env, "bootdelay", "3"));
    if (err != nullptr) *err = cap.err();
    return rc;
  }

  std::vector<uint8_t> behind(const char* dev) { return fake.flash(dev)->bytes(kEnvCopySize, kEnvCopySize); }
  std::vector<uint8_t> copy_without_flag(const char* dev) {
    auto bytes = fake.flash(dev)->bytes(0, kEnvCopySize);
    bytes[4] = 0;
    return bytes;
  }
};

// NAND: the other device gets counter f+1, then the current one f+2; both
// hold the same data and CRC, the bytes behind the copies are untouched, and
// the next load selects the same device. Holds from either device.
TEST_F(EnvFlashTest, NandChangeWritesBothCopies) {
  struct Case {
    uint8_t f0, f1;
    int current;
    uint8_t other_flag, current_flag;
  };
  for (const Case& c : {Case{5, 3, 0, 6, 7}, Case{3, 5, 1, 6, 7}, Case{254, 1, 0, 255, 0}, Case{1, 254, 1, 255, 0},
                        Case{255, 2, 0, 0, 1}}) {
    seed(true, c.f0, c.f1);
    load();
    ASSERT_EQ(env.current, c.current);
    const auto behind1 = behind("/dev/mtd1");
    const auto behind2 = behind("/dev/mtd2");
    for (int round = 0; round < 2; ++round) ASSERT_EQ(change(), 0);  // a second change leaves the same picture
    ASSERT_EQ(change(), 0);
    const char* cur = c.current == 0 ? "/dev/mtd1" : "/dev/mtd2";
    const char* oth = c.current == 0 ? "/dev/mtd2" : "/dev/mtd1";
    bool ok = false;
    uint8_t flag = 0;
    EXPECT_EQ(read_env_copy(fake, oth, &ok, &flag), kNew);
    EXPECT_TRUE(ok);
    EXPECT_EQ(flag, static_cast<uint8_t>(c.other_flag + 4));  // three changes: +1+2, +3+4, +5+6
    EXPECT_EQ(read_env_copy(fake, cur, &ok, &flag), kNew);
    EXPECT_TRUE(ok);
    EXPECT_EQ(flag, static_cast<uint8_t>(c.current_flag + 4));
    EXPECT_EQ(copy_without_flag(cur), copy_without_flag(oth));
    EXPECT_EQ(behind("/dev/mtd1"), behind1);
    EXPECT_EQ(behind("/dev/mtd2"), behind2);
    EXPECT_EQ(env.current, c.current);
    load();
    EXPECT_EQ(env.current, c.current);
    EXPECT_EQ(loaded_vars(env), kNew);
  }
}

// One change from counter f writes f+1 to the other device and f+2 to the
// current one, 254 wrapping to 255 and 0, and the next load keeps the current device.
TEST_F(EnvFlashTest, NandCountersOfOneChange) {
  for (uint8_t f : {uint8_t{5}, uint8_t{254}, uint8_t{255}}) {
    seed(true, f, 1);
    fake.flash("/dev/mtd2")->data[100] ^= 1;  // only copy 0 valid: it is current whatever f is
    load();
    ASSERT_EQ(change(), 0);
    uint8_t flag_other = 0, flag_current = 0;
    read_env_copy(fake, "/dev/mtd2", nullptr, &flag_other);
    read_env_copy(fake, "/dev/mtd1", nullptr, &flag_current);
    EXPECT_EQ(flag_other, static_cast<uint8_t>(f + 1));
    EXPECT_EQ(flag_current, static_cast<uint8_t>(f + 2));
    load();
    EXPECT_EQ(env.current, 0) << int(f);
  }
}

// NAND write order and requests: each copy write reads the 512 KiB block,
// erases it in one request (start 0, length 0x80000) and programs it whole,
// the other device first.
TEST_F(EnvFlashTest, NandWriteOrderAndRequests) {
  seed(true, 5, 3);
  RecordingPlatform rec(fake);
  EnvStore recorded(rec);
  {
    OutputCapture cap;
    ASSERT_EQ(hs_env_load(recorded), EnvError::kNone);
  }
  fake.flash_log.clear();
  rec.requests.clear();
  {
    OutputCapture cap;
    ASSERT_EQ(hs_setenv(recorded, "bootdelay", "3"), EnvError::kNone);
  }
  EXPECT_EQ(changes(fake), (std::vector<std::string>{"erase /dev/mtd2 0x0 0x80000", "write /dev/mtd2 0x0 0x80000",
                                                     "erase /dev/mtd1 0x0 0x80000", "write /dev/mtd1 0x0 0x80000"}));
  const std::vector<std::string> per_device = {
      "40084D0B 0",        // bad-block query of the merge read
      "40084D0B 0",        // bad-block query before the erase
      "40084D06 0 80000",  // MEMUNLOCK
      "40084D02 0 80000",  // MEMERASE
      "40084D05 0 80000",  // MEMLOCK
  };
  std::vector<std::string> expected = per_device;
  expected.insert(expected.end(), per_device.begin(), per_device.end());
  EXPECT_EQ(rec.requests, expected);
}

// The read direction asks MEMGETINFO, then the bad-block mark of the block.
TEST_F(EnvFlashTest, ReadRequests) {
  seed(true, 5, 3);
  RecordingPlatform rec(fake);
  EnvStore recorded(rec);
  OutputCapture cap;
  ASSERT_EQ(hs_env_load(recorded), EnvError::kNone);
  EXPECT_EQ(rec.requests, (std::vector<std::string>{"80204D01", "40084D0B 0", "80204D01", "40084D0B 0"}));
}

// NOR: the other device gets flag 1, then the current one is rewritten and
// marked obsolete (0), so the next load selects the other device; the data,
// CRC and the bytes behind the copies agree.
TEST_F(EnvFlashTest, NorChangeMovesToOtherDevice) {
  for (int current : {0, 1}) {
    seed(false, current == 0 ? 1 : 0, current == 0 ? 0 : 1);
    load();
    ASSERT_EQ(env.current, current);
    const auto behind1 = behind("/dev/mtd1");
    const auto behind2 = behind("/dev/mtd2");
    ASSERT_EQ(change(), 0);
    const char* cur = current == 0 ? "/dev/mtd1" : "/dev/mtd2";
    const char* oth = current == 0 ? "/dev/mtd2" : "/dev/mtd1";
    EXPECT_EQ(changes(fake),
              (std::vector<std::string>{
                  std::string("erase ") + oth + " 0x0 0x80000", std::string("write ") + oth + " 0x0 0x80000",
                  std::string("write ") + cur + " 0x4 0x1", std::string("erase ") + cur + " 0x0 0x80000",
                  std::string("write ") + cur + " 0x0 0x80000", std::string("write ") + cur + " 0x4 0x1"}));
    uint8_t flag = 0;
    EXPECT_EQ(read_env_copy(fake, oth, nullptr, &flag), kNew);
    EXPECT_EQ(flag, kEnvFlagActive);
    EXPECT_EQ(read_env_copy(fake, cur, nullptr, &flag), kNew);
    EXPECT_EQ(flag, kEnvFlagObsolete);
    EXPECT_EQ(copy_without_flag(cur), copy_without_flag(oth));
    EXPECT_EQ(behind("/dev/mtd1"), behind1);
    EXPECT_EQ(behind("/dev/mtd2"), behind2);
    load();
    EXPECT_EQ(env.current, 1 - current);
    EXPECT_EQ(loaded_vars(env), kNew);
  }
}

struct WriteFailure {
  const char* name;
  const char* dev;  // the device the fault is armed on
  std::function<void(FakeFlash&)> arm;
  int result;
  std::string message;  // what Part of flash access prints
  bool other_written, current_written;
  // The devices and their flags before the change; /dev/mtd1 is current
  // unless the flags say otherwise.
  bool nand = true;
  uint8_t f0 = 5, f1 = 3;
};

// Each failure of a copy write on the current device comes after the other
// device took the whole new copy, whose newer flag wins the next load:
// printed only, and the change succeeds. The same failure on the other
// device is printed only too: the current device is written. A device that
// fails its close after both copies were written is printed only: the
// copies are on flash. Whatever the outcome, a fresh load then
// finds the change: a copy written to the current device beats the old copy
// that a failed other device still holds, also across the counter's wrap and
// on NOR.
TEST_F(EnvFlashTest, WriteFailureRows) {
  const std::vector<WriteFailure> cases = {
      {"bad-block query", "/dev/mtd1", [](FakeFlash& f) { f.fail_badblock = EIO; }, 0,
       "Cannot read bad block mark: Input/output error\n", true, false},
      {"short merge read", "/dev/mtd1", [](FakeFlash& f) { f.short_read = 10; }, 0,
       "Read error on /dev/mtd1: Input/output error\n", true, false},
      {"erase refused", "/dev/mtd1", [](FakeFlash& f) { f.fail_erase = EIO; }, 0,
       "MTD erase error on /dev/mtd1: Input/output error\n", true, false},
      {"seek", "/dev/mtd1", [](FakeFlash& f) { f.fail_seek = ESPIPE; }, 0, "Seek error on /dev/mtd1: Illegal seek\n",
       true, false},
      {"short write", "/dev/mtd1", [](FakeFlash& f) { f.short_write = 1; }, 0,
       "Write error on /dev/mtd1: Input/output error\n", true, false},
      {"write error", "/dev/mtd1", [](FakeFlash& f) { f.fail_write = EROFS; }, 0,
       "Write error on /dev/mtd1: Read-only file system\n", true, false},
      {"close current", "/dev/mtd1", [](FakeFlash& f) { f.fail_close = EIO; }, 0,
       "I/O error on /dev/mtd1: Input/output error\n", true, true},
      {"close other", "/dev/mtd2", [](FakeFlash& f) { f.fail_close = EIO; }, 0,
       "I/O error on /dev/mtd2: Input/output error\n", true, true},
      {"other: bad-block query", "/dev/mtd2", [](FakeFlash& f) { f.fail_badblock = EIO; }, 0,
       "Cannot read bad block mark: Input/output error\n", false, true},
      {"other: first block bad", "/dev/mtd2", [](FakeFlash& f) { f.mark_bad(0); }, 0,
       "Too few good blocks within range\n", false, true},
      {"other: erase refused", "/dev/mtd2", [](FakeFlash& f) { f.fail_erase = EIO; }, 0,
       "MTD erase error on /dev/mtd2: Input/output error\n", false, true},
      {"other: short write", "/dev/mtd2", [](FakeFlash& f) { f.short_write = 1; }, 0,
       "Write error on /dev/mtd2: Input/output error\n", false, true},
      {"other: bad-block query, counters 254/253", "/dev/mtd2", [](FakeFlash& f) { f.fail_badblock = EIO; }, 0,
       "Cannot read bad block mark: Input/output error\n", false, true, true, 254, 253},
      {"other: erase refused, counters 255/254", "/dev/mtd2", [](FakeFlash& f) { f.fail_erase = EIO; }, 0,
       "MTD erase error on /dev/mtd2: Input/output error\n", false, true, true, 255, 254},
      {"other: merge read, counters 1/0", "/dev/mtd2", [](FakeFlash& f) { f.short_read = 10; }, 0,
       "Read error on /dev/mtd2: Input/output error\n", false, true, true, 1, 0},
      {"other: erase refused, counters 253/254 (/dev/mtd2 current)", "/dev/mtd1",
       [](FakeFlash& f) { f.fail_erase = EIO; }, 0, "MTD erase error on /dev/mtd1: Input/output error\n", false, true,
       true, 253, 254},
      {"NOR, /dev/mtd2 current, other: erase refused", "/dev/mtd1", [](FakeFlash& f) { f.fail_erase = EIO; }, 0,
       "MTD erase error on /dev/mtd1: Input/output error\n", false, true, false, 0, 1},
      {"NOR, /dev/mtd2 current, other: merge read", "/dev/mtd1", [](FakeFlash& f) { f.short_read = 10; }, 0,
       "Read error on /dev/mtd1: Input/output error\n", false, true, false, 0, 1},
      {"NOR, /dev/mtd1 current, other: erase refused", "/dev/mtd2", [](FakeFlash& f) { f.fail_erase = EIO; }, 0,
       "MTD erase error on /dev/mtd2: Input/output error\n", false, true, false, 1, 0},
  };
  for (const WriteFailure& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.nand, c.f0, c.f1);
    load();
    const int current = env.current;
    const char* cur = current == 0 ? "/dev/mtd1" : "/dev/mtd2";
    const char* oth = current == 0 ? "/dev/mtd2" : "/dev/mtd1";
    c.arm(*fake.flash(c.dev));
    std::string err;
    EXPECT_EQ(change(&err), c.result);
    EXPECT_EQ(err, c.message + (c.result == 0 ? "" : "Error: can't write fw_env to flash\n"));
    EXPECT_EQ(loaded_vars(env), kNew);
    FakeFlash& armed = *fake.flash(c.dev);
    armed.fail_badblock = armed.short_read = armed.fail_erase = armed.fail_seek = 0;
    armed.short_write = armed.fail_write = armed.fail_close = 0;
    armed.bad_blocks.clear();
    EXPECT_EQ(read_env_copy(fake, oth) == kNew, c.other_written);
    EXPECT_EQ(read_env_copy(fake, cur) == kNew, c.current_written);
    load();
    EXPECT_EQ(loaded_vars(env), kNew);
    if (c.current_written) {
      EXPECT_EQ(env.current, current);
    }
  }
}

// The current device failing after its erase, with the other device failing
// too: no device took the change; -1 and both messages. When the current
// device refuses its erase, its old copy stays and the next load finds it.
TEST_F(EnvFlashTest, BothDevicesFailing) {
  seed(true, 5, 3);
  load();
  fake.flash("/dev/mtd2")->fail_erase = EIO;
  fake.flash("/dev/mtd1")->fail_erase = EIO;
  std::string err;
  EXPECT_EQ(change(&err), -1);
  EXPECT_EQ(err,
            "MTD erase error on /dev/mtd2: Input/output error\n"
            "MTD erase error on /dev/mtd1: Input/output error\n"
            "Error: can't write fw_env to flash\n");
  fake.flash("/dev/mtd2")->fail_erase = 0;
  fake.flash("/dev/mtd1")->fail_erase = 0;
  load();
  EXPECT_EQ(loaded_vars(env), kOld);
}

// The current device refusing every erase: each write is taken by the other
// device alone, which then holds the only copy of the newest environment.
// Every later write must still win the boot's selection against the old
// copy that the worn device keeps (one counter step beyond it, across the
// wrap too), and the device with the only copy of the newest change is never
// the first one erased. After each of two and of five writes, what the
// bootloader would boot is the change just reported as done.
TEST_F(EnvFlashTest, WornCurrentDeviceKeepsEveryReportedWrite) {
  for (const uint8_t f : {uint8_t{5}, uint8_t{200}, uint8_t{253}, uint8_t{254}, uint8_t{255}}) {
    for (const int current : {0, 1}) {
      for (const int writes : {2, 5}) {
        const uint8_t older = static_cast<uint8_t>(f - 1);
        SCOPED_TRACE("counter " + std::to_string(f) + " on /dev/mtd" + std::to_string(current + 1) + ", " +
                     std::to_string(writes) + " writes");
        seed(true, current == 0 ? f : older, current == 0 ? older : f);
        load();
        ASSERT_EQ(env.current, current);
        const std::string worn = current == 0 ? "/dev/mtd1" : "/dev/mtd2";
        fake.flash(worn)->fail_erase = EIO;
        for (int i = 1; i <= writes; ++i) {
          const std::string value = std::to_string(10 + i);
          fake.flash_log.clear();
          OutputCapture cap;
          ASSERT_EQ(hs_setenv(env, "bootdelay", value.c_str()), EnvError::kNone) << "write " << i;
          EXPECT_EQ(cap.err(), "MTD erase error on " + worn + ": Input/output error\n");
          if (i > 1) {
            EXPECT_EQ(changes(fake).front(), "erase " + worn + " 0x0 0x80000") << "write " << i;
          }
          const EnvVars expected{{"bootcmd", "nand read 0x82000000 ker1"}, {"sn", "A123"}, {"bootdelay", value}};
          bool is_default = true;
          ASSERT_EQ(boot_vars(fake, true, &is_default), expected) << "write " << i;
          ASSERT_FALSE(is_default);
          EXPECT_EQ(loaded_vars(env), expected);
        }
        fake.flash(worn)->fail_erase = 0;
        load();
        EXPECT_EQ(loaded_vars(env)[2].second, std::to_string(10 + writes));
      }
    }
  }
}

// NOR with the current device turned read-only: the other device takes the
// copy with the active flag, but the current copy keeps its own active flag
// (the obsolete mark cannot be written) and its rewrite fails. On /dev/mtd1
// the old copy then wins the tie, so the write did not take: -1 and memory
// back to the old environment, which the boot finds. On /dev/mtd2 the tie
// goes to the new copy on /dev/mtd1: the write took.
TEST_F(EnvFlashTest, NorObsoleteMarkDecidesTheResult) {
  struct Case {
    int current;
    int result;
    const char* err;
  };
  const Case cases[] = {
      {0, -1,
       "Could not set obsolete flag: Read-only file system\n"
       "MTD erase error on /dev/mtd1: Read-only file system\n"
       "Error: can't write fw_env to flash\n"},
      {1, 0,
       "Could not set obsolete flag: Read-only file system\n"
       "MTD erase error on /dev/mtd2: Read-only file system\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("current /dev/mtd" + std::to_string(c.current + 1));
    seed(false, c.current == 0 ? 1 : 0, c.current == 0 ? 0 : 1);
    load();
    ASSERT_EQ(env.current, c.current);
    FakeFlash& readonly = *fake.flash(c.current == 0 ? "/dev/mtd1" : "/dev/mtd2");
    readonly.fail_erase = EROFS;
    readonly.fail_write = EROFS;
    std::string err;
    EXPECT_EQ(change(&err), c.result);
    EXPECT_EQ(err, c.err);
    const EnvVars& reported = c.result == 0 ? kNew : kOld;
    EXPECT_EQ(loaded_vars(env), reported);
    EXPECT_EQ(boot_vars(fake, false), reported);
    readonly.fail_erase = readonly.fail_write = 0;
    load();
    EXPECT_EQ(loaded_vars(env), reported);
  }
}

// Devices that cannot be opened for writing: nothing is written to either,
// and memory goes back to what both devices still hold.
TEST_F(EnvFlashTest, OpenFailuresWriteNothing) {
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    seed(true, 5, 3);
    load();
    fake.flash(dev)->fail_open_write = EACCES;
    std::string err;
    EXPECT_EQ(change(&err), -1);
    EXPECT_EQ(err, std::string("Can't open ") + dev + ": Permission denied\nError: can't write fw_env to flash\n");
    EXPECT_TRUE(changes(fake).empty());
    EXPECT_EQ(loaded_vars(env), kOld);
  }
}

// No good block inside the range when writing whole blocks (no merge read
// comes first): nothing is erased. Data that would not fit the range is
// refused the same way.
TEST_F(EnvFlashTest, EndOfRange) {
  seed(true, 5, 3);
  load();
  fake.flash("/dev/mtd2")->mark_bad(0);
  const int fd = fake.open("/dev/mtd2", O_RDWR, 0);
  std::vector<uint8_t> block(kEnvBlockSize, 0x11);
  {
    OutputCapture cap;
    EXPECT_EQ(env_range_write(nand(env, 1, fd), block.data(), kEnvBlockSize, 0), -1);
    EXPECT_EQ(cap.err(), "End of range reached, aborting\n");
  }
  {
    OutputCapture cap;
    EXPECT_EQ(env_range_write(nand(env, 0, fd), block.data(), 0x40000, 0x40001), -1);
    EXPECT_EQ(cap.err(), "End of range reached, aborting\n");
  }
  fake.close(fd);
  EXPECT_TRUE(changes(fake).empty());
}

// Writing whole blocks needs no merge read and returns the bytes handled;
// an offset inside the block keeps the bytes around the data.
TEST_F(EnvFlashTest, RangeWriteMergesAroundOffset) {
  seed(true, 5, 3);
  load();
  const auto before = fake.flash("/dev/mtd1")->bytes(0, kEnvBlockSize);
  const int fd = fake.open("/dev/mtd1", O_RDWR, 0);
  const uint8_t patch[3] = {0xA1, 0xA2, 0xA3};
  EXPECT_EQ(env_range_write(nand(env, 0, fd), patch, sizeof patch, 0x1001), static_cast<int>(kEnvBlockSize));
  auto expected = before;
  memcpy(expected.data() + 0x1001, patch, sizeof patch);
  EXPECT_EQ(fake.flash("/dev/mtd1")->bytes(0, kEnvBlockSize), expected);
  fake.close(fd);
}

// NOR: failures of the obsolete mark are printed and do not change the result.
TEST_F(EnvFlashTest, NorObsoleteFlagFailures) {
  struct Case {
    std::function<void(FakeFlash&)> arm;
    std::string message;
  };
  const Case cases[] = {
      {[](FakeFlash& f) {
         f.fail_seek = ESPIPE;
         f.fail_seek_at = 4;
       },
       "Cannot seek to set the flag on /dev/mtd1 \n"},
      {[](FakeFlash& f) {
         f.fail_write = EROFS;
         f.fail_write_at = 4;
       },
       "Could not set obsolete flag: Read-only file system\n"},
  };
  for (const Case& c : cases) {
    seed(false, 1, 0);
    load();
    c.arm(*fake.flash("/dev/mtd1"));
    std::string err;
    EXPECT_EQ(change(&err), 0);
    EXPECT_EQ(err, c.message + c.message);  // once per copy write
    uint8_t flag = 0;
    EXPECT_EQ(read_env_copy(fake, "/dev/mtd2", nullptr, &flag), kNew);
    EXPECT_EQ(read_env_copy(fake, "/dev/mtd1", nullptr, &flag), kNew);
    EXPECT_EQ(flag, kEnvFlagActive);  // never marked obsolete: both active, copy 0 wins
  }
}

// The write direction needs a loaded store.
TEST_F(EnvFlashTest, WriteNeedsLoadedStore) {
  seed(true, 5, 3);
  EXPECT_EQ(env_device_io(env, ENV_IO_WRITE), EnvError::kNotLoaded);
  EXPECT_TRUE(changes(fake).empty());
  EXPECT_EQ(fake.flash("/dev/mtd1")->open_count, 0);
}

}  // namespace
