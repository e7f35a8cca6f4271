#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "env/env.h"
#include "env_test_util.h"

namespace {

using namespace envtest;

const EnvVars kVars{{"bootcmd", "nand read"}, {"bootdelay", "1"}, {"ipaddr", "192.168.1.10"}};

class EnvVarsTest : public PlatformTest {
 protected:
  void SetUp() override { add_env_devices(fake); }

  void load(const EnvVars& vars) {
    put_env(fake, vars);
    load_seeded();
  }
  void load_seeded() {
    EnvError rc = EnvError::kNotLoaded;
    {
      OutputCapture cap;
      rc = hs_env_load(env);
    }
    ASSERT_EQ(rc, EnvError::kNone);
    fake.flash_log.clear();
  }
  std::vector<uint8_t> image() const { return std::vector<uint8_t>(env.image, env.image + kEnvCopySize); }
  std::vector<uint8_t> device(const char* dev) { return fake.flash(dev)->bytes(0, kEnvBlockSize); }

  // A data area without the NUL that would end it: entries run to its end.
  void load_unterminated(bool last_entry_complete) {
    std::vector<uint8_t> data(kDataSize, 'a');
    const std::string first = "bootcmd=x";
    memcpy(data.data(), first.c_str(), first.size() + 1);
    data[20] = '=';
    // Complete: the last entry's NUL is the data area's last byte, so the
    // ending empty entry would lie outside it.
    if (last_entry_complete) data[kDataSize - 1] = 0;
    put_raw_copy(fake, "/dev/mtd1", data, 1);
    put_raw_copy(fake, "/dev/mtd2", data, 0);
    load_seeded();
  }
};

// A name matches only an entry that continues with "=" right after it; the
// value is a view into the loaded data area.
TEST_F(EnvVarsTest, Lookup) {
  load({{"bootcmd", "nand read"}, {"bootdelay", "1"}, {"empty", ""}, {"a=b", "c"}, {"bootcmd", "second"}});
  EXPECT_EQ(hs_getenv(env, "boot"), nullptr);
  EXPECT_EQ(hs_getenv(env, "bootcmdx"), nullptr);
  EXPECT_EQ(hs_getenv(env, "absent"), nullptr);
  ASSERT_NE(hs_getenv(env, "bootcmd"), nullptr);
  EXPECT_STREQ(hs_getenv(env, "bootcmd"), "nand read");  // the first of two
  ASSERT_NE(hs_getenv(env, "empty"), nullptr);
  EXPECT_STREQ(hs_getenv(env, "empty"), "");
  EXPECT_STREQ(hs_getenv(env, "a"), "b=c");
  const char* value = hs_getenv(env, "bootdelay");
  EXPECT_GE(reinterpret_cast<const uint8_t*>(value), env.data);
  EXPECT_LT(reinterpret_cast<const uint8_t*>(value), env.data + kDataSize);
}

// Printing writes every entry as stored, one a line, in stored order.
TEST_F(EnvVarsTest, Print) {
  load({{"bootcmd", "nand read"}, {"empty", ""}, {"bootdelay", "1"}});
  OutputCapture cap;
  EXPECT_EQ(hs_printenv(env), EnvError::kNone);
  EXPECT_EQ(cap.out(), "bootcmd=nand read\nempty=\nbootdelay=1\n");
  EXPECT_EQ(cap.err(), "");
}

// An environment that runs off the end of the data area: lookups read as
// absent, printing stops with -1 after the entries before the broken one,
// setting sets errno EINVAL and changes nothing in memory or on flash.
TEST_F(EnvVarsTest, NotTerminated) {
  for (bool last_entry_complete : {false, true}) {
    load_unterminated(last_entry_complete);
    const auto image_before = image();
    const auto dev1 = device("/dev/mtd1");
    {
      OutputCapture cap;
      EXPECT_EQ(hs_getenv(env, "nothere"), nullptr);
      EXPECT_EQ(cap.err(), "## Error: environment not terminated\n");
    }
    {
      OutputCapture cap;
      EXPECT_STREQ(hs_getenv(env, "bootcmd"), "x");  // found before the broken entry
      EXPECT_EQ(cap.err(), "");
    }
    {
      OutputCapture cap;
      EXPECT_EQ(hs_printenv(env), EnvError::kNotTerminated);
      const std::string out = cap.out();
      EXPECT_EQ(out.substr(0, 10), "bootcmd=x\n");
      EXPECT_EQ(cap.err(), "## Error: environment not terminated\n");
      // With the last entry complete both entries were printed.
      EXPECT_EQ(out.size(), last_entry_complete ? kDataSize : 10u);
    }
    for (auto set : {hs_setenv, env_set_in_memory}) {
      OutputCapture cap;
      errno = 0;
      EXPECT_EQ(set(env, "bootcmd", "y"), EnvError::kNotTerminated);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(cap.err(), "## Error: environment not terminated\n");
    }
    EXPECT_EQ(image(), image_before);
    EXPECT_EQ(device("/dev/mtd1"), dev1);
    EXPECT_TRUE(changes(fake).empty());
  }
}

// Setting deletes the first matching entry, closes the gap and appends the
// new entry; the old bytes behind the new end stay and the CRC covers them.
TEST_F(EnvVarsTest, SetMovesEntryToEnd) {
  load({{"a", "1"}, {"bootcmd", "nand read"}, {"b", "22"}, {"bootcmd", "older"}});
  ASSERT_EQ(hs_setenv(env, "bootcmd", "new"), EnvError::kNone);
  // The remaining older duplicate now comes first.
  EXPECT_STREQ(hs_getenv(env, "bootcmd"), "older");
  EXPECT_EQ(loaded_vars(env), (EnvVars{{"a", "1"}, {"b", "22"}, {"bootcmd", "older"}, {"bootcmd", "new"}}));
  const std::string stored(reinterpret_cast<const char*>(env.data), 48);
  EXPECT_EQ(stored,
            std::string("a=1\0b=22\0bootcmd=older\0bootcmd=new\0\0", 36) + std::string("lder\0\0\0\0\0\0\0\0", 12));
  EXPECT_TRUE(crc_ok(env.image));
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), loaded_vars(env));
  OutputCapture cap;
  EXPECT_EQ(hs_printenv(env), EnvError::kNone);
  EXPECT_EQ(cap.out(), "a=1\nb=22\nbootcmd=older\nbootcmd=new\n");
}

// The last entry replaced in place; an empty value is an entry, not a
// deletion; a new name is appended; any name is accepted.
TEST_F(EnvVarsTest, SetCases) {
  load(kVars);
  ASSERT_EQ(hs_setenv(env, "ipaddr", "10.0.0.2"), EnvError::kNone);
  ASSERT_EQ(hs_setenv(env, "bootdelay", ""), EnvError::kNone);
  ASSERT_EQ(hs_setenv(env, "serverip", "10.0.0.1"), EnvError::kNone);
  ASSERT_EQ(hs_setenv(env, "", "odd"), EnvError::kNone);
  ASSERT_NE(hs_getenv(env, "bootdelay"), nullptr);
  EXPECT_STREQ(hs_getenv(env, "bootdelay"), "");
  const EnvVars expected{
      {"bootcmd", "nand read"}, {"ipaddr", "10.0.0.2"}, {"bootdelay", ""}, {"serverip", "10.0.0.1"}, {"", "odd"}};
  EXPECT_EQ(loaded_vars(env), expected);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), expected);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"), expected);
}

// Setting into an empty environment starts at the first byte.
TEST_F(EnvVarsTest, SetIntoEmptyEnvironment) {
  load({});
  ASSERT_EQ(hs_setenv(env, "sn", "X1"), EnvError::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(env.data), 7), std::string("sn=X1\0\0", 7));
}

// Room: name + value + 3 bytes exactly left succeeds, the ending NUL then
// being the data area's last byte; one byte more overflows. An overflow
// leaves memory and both devices exactly as they were, old entry included.
TEST_F(EnvVarsTest, RoomAndOverflow) {
  // "x=1" + NUL, then "big=" + value + NUL: 100 bytes stay free behind it.
  const size_t big = kDataSize - 100 - 4 - 1 - 4;
  for (auto set : {hs_setenv, env_set_in_memory}) {
    load({{"x", "1"}, {"big", std::string(big, 'b')}});
    // "x" is deleted first (4 bytes back), so 104 bytes are free for the new entry.
    const auto image_before = image();
    const auto dev1 = device("/dev/mtd1");
    const auto dev2 = device("/dev/mtd2");
    {
      OutputCapture cap;
      EXPECT_EQ(set(env, "x", std::string(101, 'v').c_str()), EnvError::kOverflow);
      EXPECT_EQ(cap.err(), "Error: environment overflow, \"x\" deleted\n");
    }
    EXPECT_EQ(image(), image_before);
    EXPECT_STREQ(hs_getenv(env, "x"), "1");
    EXPECT_EQ(device("/dev/mtd1"), dev1);
    EXPECT_EQ(device("/dev/mtd2"), dev2);
    EXPECT_TRUE(changes(fake).empty());
    {
      OutputCapture cap;
      EXPECT_EQ(set(env, "x", std::string(100, 'v').c_str()), EnvError::kNone);
      EXPECT_EQ(cap.err(), "");
    }
    EXPECT_EQ(env.data[kDataSize - 1], 0);
    EXPECT_EQ(env.data[kDataSize - 2], 0);
    EXPECT_EQ(env.data[kDataSize - 3], 'v');
    EXPECT_EQ(hs_getenv(env, "x"), std::string(100, 'v'));
  }
}

// Several variables change in memory and reach flash with one write (one
// erase and one program per device); when a later one does not fit, the
// earlier ones are taken back and nothing is written.
TEST_F(EnvVarsTest, SeveralInOneWriteOrNone) {
  load({{"bootargs", "a1"}, {"bootcmd", "c1"}, {"big", std::string(kDataSize - 200, 'b')}});
  const EnvSetting fitting[] = {{"bootargs", "a2"}, {"bootcmd", "c2"}};
  {
    OutputCapture cap;
    ASSERT_EQ(env_set_several(env, fitting, 2), EnvError::kNone);
  }
  EXPECT_EQ(changes(fake).size(), 4u);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), read_env_copy(fake, "/dev/mtd2"));
  EXPECT_EQ(hs_getenv(env, "bootargs"), std::string("a2"));
  EXPECT_EQ(hs_getenv(env, "bootcmd"), std::string("c2"));

  fake.flash_log.clear();
  const auto image_before = image();
  const std::string too_long(300, 'c');
  const EnvSetting overflowing[] = {{"bootargs", "a3"}, {"bootcmd", too_long.c_str()}};
  {
    OutputCapture cap;
    EXPECT_EQ(env_set_several(env, overflowing, 2), EnvError::kOverflow);
    EXPECT_EQ(cap.err(), "Error: environment overflow, \"bootcmd\" deleted\n");
  }
  EXPECT_EQ(image(), image_before);
  EXPECT_TRUE(changes(fake).empty());
  EXPECT_EQ(env_set_several(env, overflowing, 0), EnvError::kNone);
  EXPECT_TRUE(changes(fake).empty());
}

// A setting without a value takes the first entry for its name out: the
// entries behind it move up and the bytes freed at the end are cleared, in
// the same single write as the other settings. An absent name is no
// change. hs_setenv never takes a variable out.
TEST_F(EnvVarsTest, RemovalClosesTheGap) {
  load({{"a", "1"}, {"upfw_unproved", "2"}, {"b", "22"}});
  const EnvSetting settings[] = {{"bootcmd", "c2"}, {"upfw_unproved", nullptr}, {"absent", nullptr}};
  {
    OutputCapture cap;
    ASSERT_EQ(env_set_several(env, settings, 3), EnvError::kNone);
  }
  EXPECT_EQ(changes(fake).size(), 4u);
  const EnvVars expected{{"a", "1"}, {"b", "22"}, {"bootcmd", "c2"}};
  EXPECT_EQ(loaded_vars(env), expected);
  const std::string stored(reinterpret_cast<const char*>(env.data), 37);
  EXPECT_EQ(stored, std::string("a=1\0b=22\0bootcmd=c2\0", 21) + std::string(16, '\0'));
  EXPECT_TRUE(crc_ok(env.image));
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), expected);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"), expected);

  fake.flash_log.clear();
  EXPECT_EQ(hs_setenv(env, "a", nullptr), EnvError::kNoNameOrValue);
  EXPECT_STREQ(hs_getenv(env, "a"), "1");
  EXPECT_TRUE(changes(fake).empty());
}

// A set that overflows does not lose the variable: a later successful set
// of another variable still writes it to both devices.
TEST_F(EnvVarsTest, OverflowKeepsVariableForLaterWrites) {
  load({{"chipinfo", "K1"}, {"big", std::string(kDataSize - 200, 'b')}});
  OutputCapture cap;
  EXPECT_EQ(hs_setenv(env, "chipinfo", std::string(300, 'c').c_str()), EnvError::kOverflow);
  ASSERT_EQ(hs_setenv(env, "sn", "1"), EnvError::kNone);
  const EnvVars expected{{"chipinfo", "K1"}, {"big", std::string(kDataSize - 200, 'b')}, {"sn", "1"}};
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), expected);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"), expected);
}

// A write that neither device took takes the change back: memory holds
// what it held before (data, CRC and flag byte), so the next successful
// write, for another variable, puts nothing of the failed change on flash.
// So for one set and for several in one write.
TEST_F(EnvVarsTest, WriteFailureTakesChangeBack) {
  for (bool several : {false, true}) {
    SCOPED_TRACE(several ? "several" : "one");
    load(kVars);
    const auto before = image();
    fake.flash("/dev/mtd1")->fail_erase = EIO;
    fake.flash("/dev/mtd2")->fail_erase = EIO;
    {
      OutputCapture cap;
      const EnvSetting settings[] = {{"bootdelay", "7"}, {"bootcmd", "run other"}};
      EXPECT_EQ(several ? env_set_several(env, settings, 2) : hs_setenv(env, "bootdelay", "7"), EnvError::kNotWritten);
      EXPECT_EQ(cap.err(),
                "MTD erase error on /dev/mtd2: Input/output error\n"
                "MTD erase error on /dev/mtd1: Input/output error\n"
                "Error: can't write fw_env to flash\n");
    }
    EXPECT_STREQ(hs_getenv(env, "bootdelay"), "1");
    EXPECT_EQ(image(), before);
    fake.flash("/dev/mtd1")->fail_erase = 0;
    fake.flash("/dev/mtd2")->fail_erase = 0;
    ASSERT_EQ(hs_setenv(env, "sn", "S"), EnvError::kNone);
    const EnvVars expected{{"bootcmd", "nand read"}, {"bootdelay", "1"}, {"ipaddr", "192.168.1.10"}, {"sn", "S"}};
    EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), expected);
    EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"), expected);
  }
}

// The in-memory set edits and recomputes the CRC but touches no device.
TEST_F(EnvVarsTest, SetInMemoryWritesNothing) {
  load(kVars);
  const auto dev1 = device("/dev/mtd1");
  const auto dev2 = device("/dev/mtd2");
  const uint8_t flag = *env.flags;
  ASSERT_EQ(env_set_in_memory(env, "bootdelay", "9"), EnvError::kNone);
  EXPECT_STREQ(hs_getenv(env, "bootdelay"), "9");
  EXPECT_TRUE(crc_ok(env.image));
  EXPECT_EQ(*env.flags, flag);
  EXPECT_EQ(device("/dev/mtd1"), dev1);
  EXPECT_EQ(device("/dev/mtd2"), dev2);
  EXPECT_EQ(fake.flash("/dev/mtd1")->open_count, 1);  // the load's read only
  // The next write carries the in-memory change with it.
  ASSERT_EQ(hs_setenv(env, "sn", "S"), EnvError::kNone);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"),
            (EnvVars{{"bootcmd", "nand read"}, {"ipaddr", "192.168.1.10"}, {"bootdelay", "9"}, {"sn", "S"}}));
}

// The default environment is reported until a set writes a valid copy to
// flash; in-memory sets keep it reported and write nothing.
TEST_F(EnvVarsTest, DefaultEnvironmentState) {
  load_seeded();  // erased devices
  EXPECT_TRUE(env_is_default(env));
  ASSERT_EQ(env_set_in_memory(env, "chipinfo", "K1"), EnvError::kNone);
  EXPECT_TRUE(env_is_default(env));
  EXPECT_TRUE(changes(fake).empty());
  ASSERT_EQ(hs_setenv(env, "sn", "S"), EnvError::kNone);
  EXPECT_FALSE(env_is_default(env));
  bool ok = false;
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1", &ok).back(), (std::pair<std::string, std::string>{"sn", "S"}));
  EXPECT_TRUE(ok);
  // After the write a fresh load finds valid copies: no warning.
  OutputCapture cap;
  ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  EXPECT_EQ(cap.err(), "");
  EXPECT_FALSE(env_is_default(env));
  EXPECT_STREQ(hs_getenv(env, "chipinfo"), "K1");
}

// env_match compares the whole name and needs "=" right after it.
TEST_F(EnvVarsTest, Match) {
  const char entry[] = "bootcmd=run x";
  EXPECT_EQ(env_match("bootcmd", entry), entry + 8);
  EXPECT_EQ(env_match("boot", entry), nullptr);
  EXPECT_EQ(env_match("bootcmdx", entry), nullptr);
  EXPECT_EQ(env_match("", "=v"), static_cast<const char*>("=v") + 1);
  EXPECT_EQ(env_match("", entry), nullptr);
}

}  // namespace
