#include "install/part_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "env/env_steps.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kUntouched = 0xA5A5A5A5u;

struct ParseCase {
  const char* what;
  std::string text;
  int fields;
  const char* name;
  uint32_t ver, size, date;
};

// The partial-parse rule: fields up to the first mismatch are stored, the
// rest keep what they held.
TEST(PartRecordParse, FieldsUpToFirstMismatch) {
  const std::string long_name(40, 'k');
  const ParseCase cases[] = {
      {"canonical", "name:fs2\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b ", 4, "fs2", 0x2D07004F, 2048, 0x07E5091B},
      {"upper-case hex", "name:fs2\tver:0x2D07004F\tsize:2048\tdate:0x07E5091B ", 4, "fs2", 0x2D07004F, 2048,
       0x07E5091B},
      {"no blanks between fields", "name:ai ver:0x1size:7date:0x2", 4, "ai", 1, 7, 2},
      {"blanks before the name", "name:  \tker1\tver:0x1\tsize:2\tdate:0x3", 4, "ker1", 1, 2, 3},
      {"trailing text ignored", "name:a\tver:0x1\tsize:2\tdate:0x3 junk", 4, "a", 1, 2, 3},
      {"not a record", "nam:fs2\tver:0x1", 0, "", kUntouched, kUntouched, kUntouched},
      {"empty", "", 0, "", kUntouched, kUntouched, kUntouched},
      {"name only", "name:", 0, "", kUntouched, kUntouched, kUntouched},
      {"name and tab", "name:ker1\t", 1, "ker1", kUntouched, kUntouched, kUntouched},
      {"version without digits", "name:ker1\tver:0x\tsize:2", 1, "ker1", kUntouched, kUntouched, kUntouched},
      {"size missing", "name:ker1\tver:0x10\tdate:0x3", 2, "ker1", 0x10, kUntouched, kUntouched},
      {"date without prefix", "name:ker1\tver:0x10\tsize:5\tdate:3", 3, "ker1", 0x10, 5, kUntouched},
      {"nine hex digits", "name:x\tver:0x123456789\tsize:5", 2, "x", 0x12345678, kUntouched, kUntouched},
      {"size beyond 32 bits", "name:x\tver:0x1\tsize:99999999999\tdate:0x2", 4, "x", 1, 0xFFFFFFFF, 2},
      {"long name cut, numbers kept", "name:" + long_name + "\tver:0x1\tsize:2\tdate:0x3", 4,
       "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", 1, 2, 3},
  };
  for (const ParseCase& c : cases) {
    PartRecord r;
    memset(&r, 0, sizeof r);
    r.ver = r.size = r.date = kUntouched;
    EXPECT_EQ(part_record_parse(c.text.c_str(), &r), c.fields) << c.what;
    EXPECT_STREQ(r.name, c.name) << c.what;
    EXPECT_EQ(r.ver, c.ver) << c.what;
    EXPECT_EQ(r.size, c.size) << c.what;
    EXPECT_EQ(r.date, c.date) << c.what;
  }
}

class PartRecordTest : public PlatformTest {
 protected:
  void fresh_env_devices() {
    fake.remove_flash("/dev/mtd1");
    fake.remove_flash("/dev/mtd2");
    add_env_devices(fake);
  }
  void load(const EnvVars& vars) {
    fresh_env_devices();
    put_env(fake, vars);
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  }
  std::string stored(const std::string& name, const std::string& dev = "/dev/mtd1") {
    for (const auto& [n, v] : read_env_copy(fake, dev)) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  static EnvVars boot_vars() {
    return {{"bootargs", "mem=256M ubi.mtd=fs1 root=ubi0:rootfs"}, {"bootcmd", "nand read 0x82000000 ker1; bootm"}};
  }
};

// A written record has the exact text and parses back to the same fields.
TEST_F(PartRecordTest, WriteFormatsAndParsesBack) {
  load({});
  const PartRecord fs2 = {"fs2", 2048, 0x2D07004F, 0x07E5091B};
  ASSERT_EQ(part_record_write(env, &fs2), RecordError::kNone);
  const std::string text = "name:fs2\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b ";
  EXPECT_EQ(stored("fs2"), text);
  EXPECT_EQ(stored("fs2", "/dev/mtd2"), text);
  PartRecord back = {};
  ASSERT_EQ(part_record_parse(text.c_str(), &back), 4);
  EXPECT_EQ(0, memcmp(&back, &fs2, sizeof back));
}

// A record with an empty name or an unloaded environment is not written.
TEST_F(PartRecordTest, WriteRefusedWithoutNameOrEnvironment) {
  load({});
  const PartRecord nameless = {"", 1, 2, 3};
  EXPECT_EQ(part_record_write(env, &nameless), RecordError::kNoName);
  new_run();  // nothing loaded now
  const PartRecord ai = {"ai", 1, 2, 3};
  EXPECT_EQ(part_record_write(env, &ai), RecordError::kNotStored);
}

// The table holds every record by index, absent ones zero, and cuts values
// longer than their fields.
TEST_F(PartRecordTest, TableFromEnvironment) {
  const std::string long_args(600, 'a');
  load({{"uboot", "name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e50416 "},
        {"fs1", "name:fs1\tver:0x2d07004f\tsize:6291456\tdate:0x07e5091b "},
        {"ker2", "garbage"},
        {"bootargs", long_args},
        {"bootcmd", "nand read ker1"}});
  PartTable t;
  memset(&t, 0x5A, sizeof t);
  flprog_get_part_table(env, &t);
  EXPECT_STREQ(t.records[PART_UBOOT].name, "uboot");
  EXPECT_EQ(t.records[PART_UBOOT].ver, 0x01020304u);
  EXPECT_EQ(t.records[PART_FS1].size, 6291456u);
  EXPECT_EQ(t.records[PART_FS1].date, 0x07E5091Bu);
  const PartRecord zero = {};
  for (int i : {PART_KER2, PART_AI}) EXPECT_EQ(0, memcmp(&t.records[i], &zero, sizeof zero)) << i;
  EXPECT_EQ(std::string(t.bootargs), long_args.substr(0, 511));
  EXPECT_STREQ(t.bootcmd, "nand read ker1");
}

// Without a loaded environment the table is empty.
TEST_F(PartRecordTest, TableEmptyWithoutEnvironment) {
  PartTable t;
  memset(&t, 0x5A, sizeof t);
  flprog_get_part_table(env, &t);
  PartTable zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, memcmp(&t, &zero, sizeof t));
}

// Both boot texts reach flash in one environment write.
TEST_F(PartRecordTest, BootArgsBothInOneWrite) {
  load(boot_vars());
  PartTable t;
  flprog_get_part_table(env, &t);
  copy_text(t.bootargs, sizeof t.bootargs, "mem=256M ubi.mtd=fs2 root=ubi0:rootfs");
  copy_text(t.bootcmd, sizeof t.bootcmd, "nand read 0x82000000 ker2; bootm");
  const uint8_t flag_before = fake.flash("/dev/mtd1")->data[4];
  fake.flash_log.clear();
  ASSERT_EQ(boot_args_write(env, &t), RecordError::kNone);
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    EXPECT_EQ(stored("bootargs", dev), "mem=256M ubi.mtd=fs2 root=ubi0:rootfs") << dev;
    EXPECT_EQ(stored("bootcmd", dev), "nand read 0x82000000 ker2; bootm") << dev;
  }
  // One environment write rewrites each device once.
  int erases_mtd1 = 0;
  for (const auto& op : fake.flash_log) erases_mtd1 += op.rfind("erase /dev/mtd1", 0) == 0;
  EXPECT_EQ(erases_mtd1, 1);
  EXPECT_NE(fake.flash("/dev/mtd1")->data[4], flag_before);
}

// The unproved banks: naming a bank adds its digit with one environment
// write (none when it is named already); the proved write takes it off in
// the same write as the boot texts, and the variable itself goes with the
// last bank (the entries behind it move up, nothing is left of it).
TEST_F(PartRecordTest, UnprovedBanksNamedAndTakenOff) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: absent
    bool mark;           // bank_mark_unproved(env, 2), else boot_texts_write_proved(env, ..., 2)
    const char* after;
    int env_writes;
  };
  const Case cases[] = {
      {"named", nullptr, true, "2", 1},
      {"named beside the other", "1", true, "12", 1},
      {"named already", "2", true, "2", 0},
      {"taken off, the variable goes", "2", false, "<absent>", 1},
      {"taken off, the other stays", "12", false, "1", 1},
      {"not named: the texts alone", nullptr, false, "<absent>", 1},
      {"other named: the texts alone", "1", false, "1", 1},
  };
  for (const Case& c : cases) {
    EnvVars vars = boot_vars();
    if (c.before != nullptr) vars.insert(vars.begin(), {"upfw_unproved", c.before});
    vars.push_back({"sn", "CAM-1"});
    load(vars);
    fake.flash_log.clear();
    EXPECT_TRUE(bank_unproved(env, 2) == (c.before != nullptr && strchr(c.before, '2') != nullptr)) << c.what;
    if (c.mark) {
      EXPECT_EQ(bank_mark_unproved(env, 2), RecordError::kNone) << c.what;
    } else {
      EXPECT_EQ(boot_texts_write_proved(env, "ubi.mtd=fs2", "nand read ker2", 2), RecordError::kNone) << c.what;
      EXPECT_EQ(stored("bootargs"), "ubi.mtd=fs2") << c.what;
      EXPECT_EQ(stored("bootcmd"), "nand read ker2") << c.what;
    }
    int writes = 0;
    for (const auto& op : fake.flash_log) writes += op.rfind("erase /dev/mtd1", 0) == 0;
    EXPECT_EQ(writes, c.env_writes) << c.what;
    EXPECT_EQ(stored("upfw_unproved"), c.after) << c.what;
    EXPECT_EQ(stored("upfw_unproved", "/dev/mtd2"), c.after) << c.what;
    EXPECT_EQ(stored("sn"), "CAM-1") << c.what;
    EXPECT_EQ(bank_unproved(env, 2), c.mark) << c.what;
  }
  EXPECT_FALSE(bank_unproved(env, 0));
  EXPECT_FALSE(bank_unproved(env, 3));
}

// An empty text leaves its variable alone; two empty texts write nothing.
TEST_F(PartRecordTest, BootArgsEmptyTextsNotWritten) {
  load(boot_vars());
  PartTable t = {};
  copy_text(t.bootargs, sizeof t.bootargs, "console=ttyAMA0 ubi.mtd=fs2");
  ASSERT_EQ(boot_args_write(env, &t), RecordError::kNone);
  EXPECT_EQ(stored("bootargs"), "console=ttyAMA0 ubi.mtd=fs2");
  EXPECT_EQ(stored("bootcmd"), "nand read 0x82000000 ker1; bootm");

  PartTable empty = {};
  fake.flash_log.clear();
  EXPECT_EQ(boot_args_write(env, &empty), RecordError::kNone);
  EXPECT_TRUE(fake.flash_log.empty());
}

// A failing flash write reports the store's message and leaves both old
// texts on flash.
TEST_F(PartRecordTest, BootArgsWriteFailureKeepsFlashOld) {
  load(boot_vars());
  PartTable t;
  flprog_get_part_table(env, &t);
  copy_text(t.bootargs, sizeof t.bootargs, "mem=256M ubi.mtd=fs2 root=ubi0:rootfs");
  copy_text(t.bootcmd, sizeof t.bootcmd, "nand read 0x82000000 ker2; bootm");
  fake.flash("/dev/mtd1")->fail_open_write = EACCES;
  fake.flash("/dev/mtd2")->fail_open_write = EACCES;
  OutputCapture cap;
  EXPECT_EQ(boot_args_write(env, &t), RecordError::kNotStored);
  const std::string err = cap.err();
  EXPECT_NE(err.find("Error: can't write fw_env to flash\n"), std::string::npos) << err;
  fake.flash("/dev/mtd1")->fail_open_write = 0;
  fake.flash("/dev/mtd2")->fail_open_write = 0;
  new_run();
  ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  EXPECT_STREQ(hs_getenv(env, "bootargs"), "mem=256M ubi.mtd=fs1 root=ubi0:rootfs");
  EXPECT_STREQ(hs_getenv(env, "bootcmd"), "nand read 0x82000000 ker1; bootm");
}

// Writing the boot texts over the built-in default puts a valid copy on
// flash, so the store no longer counts as the default, as after any set.
TEST_F(PartRecordTest, BootArgsWriteEndsDefaultEnvironment) {
  fresh_env_devices();  // erased: the default environment is loaded
  {
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  }
  ASSERT_TRUE(env_is_default(env));
  PartTable t = {};
  copy_text(t.bootargs, sizeof t.bootargs, "mem=256M ubi.mtd=fs2 root=ubi0:rootfs");
  ASSERT_EQ(boot_args_write(env, &t), RecordError::kNone);
  EXPECT_FALSE(env_is_default(env));
  EXPECT_EQ(stored("bootargs"), "mem=256M ubi.mtd=fs2 root=ubi0:rootfs");
}

// When the second text does not fit, memory and flash keep both old texts.
TEST_F(PartRecordTest, BootArgsOverflowRestoresFirst) {
  load(boot_vars());
  PartTable t = {};
  copy_text(t.bootargs, sizeof t.bootargs, "new args");
  // Fill the environment so that only a short bootcmd would fit.
  const uint32_t room = env_data_size(env);
  std::string filler(room - 200, 'f');
  ASSERT_EQ(hs_setenv(env, "filler", filler.c_str()), EnvError::kNone);
  std::string long_cmd(400, 'c');
  copy_text(t.bootcmd, sizeof t.bootcmd, long_cmd.c_str());
  fake.flash_log.clear();
  OutputCapture cap;
  EXPECT_EQ(boot_args_write(env, &t), RecordError::kNotStored);
  EXPECT_EQ(cap.err(), "Error: environment overflow, \"bootcmd\" deleted\n");
  EXPECT_TRUE(fake.flash_log.empty());
  EXPECT_STREQ(hs_getenv(env, "bootargs"), "mem=256M ubi.mtd=fs1 root=ubi0:rootfs");
  EXPECT_STREQ(hs_getenv(env, "bootcmd"), "nand read 0x82000000 ker1; bootm");
}

// Flash operations (block erases, page programs) that each erase or write
// request of the log stands for, as [first, last] operation indexes.
std::vector<std::pair<uint64_t, uint64_t>> request_spans(const std::vector<std::string>& log) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  uint64_t next = 0;
  for (const std::string& entry : log) {
    char kind[16] = {}, dev[32] = {};
    unsigned long offset = 0, length = 0;
    if (sscanf(entry.c_str(), "%15s %31s %lx %lx", kind, dev, &offset, &length) != 4) continue;
    const std::string k = kind;
    if (k != "erase" && k != "write") continue;
    const uint64_t unit = k == "erase" ? 0x20000 : 2048;
    const uint64_t ops = length / unit;
    if (ops == 0) continue;
    spans.emplace_back(next, next + ops - 1);
    next += ops;
  }
  return spans;
}

// A power cut at any flash operation of the write leaves either both old or
// both new texts, never a kernel of one bank with the filesystem of the other.
// Cuts fall on the first, second and last operation of every erase and write
// request and around the end: the places where one stage of the write hands
// over to the next.
TEST_F(PartRecordTest, BootArgsPowerCutNeverMixes) {
  const EnvVars vars = boot_vars();
  const std::string new_args = "mem=256M ubi.mtd=fs2 root=ubi0:rootfs";
  const std::string new_cmd = "nand read 0x82000000 ker2; bootm";
  auto run_with_budget = [&](int64_t budget) {
    fake.restore_power();
    load(vars);
    PartTable t = {};
    copy_text(t.bootargs, sizeof t.bootargs, new_args.c_str());
    copy_text(t.bootcmd, sizeof t.bootcmd, new_cmd.c_str());
    fake.flash_ops = 0;
    fake.flash_log.clear();
    fake.power_budget = budget;
    OutputCapture quiet;
    return boot_args_write(env, &t);
  };
  ASSERT_EQ(run_with_budget(-1), RecordError::kNone);
  const uint64_t total = fake.flash_ops;
  std::set<uint64_t> budgets = {0, total - 1, total};
  for (const auto& [first, last] : request_spans(fake.flash_log)) {
    budgets.insert({first, first + 1, last, last + 1});
  }
  ASSERT_GT(budgets.size(), 6u);
  for (uint64_t budget : budgets) {
    if (budget > total) continue;
    (void)run_with_budget(static_cast<int64_t>(budget));
    fake.restore_power();
    new_run();
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone) << budget;
    EXPECT_FALSE(env_is_default(env)) << budget;
    const char* args = hs_getenv(env, "bootargs");
    const char* cmd = hs_getenv(env, "bootcmd");
    ASSERT_NE(args, nullptr);
    ASSERT_NE(cmd, nullptr);
    const bool old_pair = args == vars[0].second && cmd == vars[1].second;
    const bool new_pair = args == new_args && cmd == new_cmd;
    EXPECT_TRUE(old_pair || new_pair) << "budget " << budget << ": " << args << " / " << cmd;
  }
}

}  // namespace
