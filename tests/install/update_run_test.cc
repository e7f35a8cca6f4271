#include <cerrno>
#include <functional>
#include <memory>

#include "env/env_steps.h"
#include "install/road_fixture.h"

namespace {

using namespace road;

constexpr char kDropCaches[] = "echo 3 > /proc/sys/vm/drop_caches";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int erase_count(const FakePlatform& fake) {
  int n = 0;
  for (const std::string& c : fake.commands) n += c.rfind("/usr/sbin/flash_erase", 0) == 0;
  return n;
}

bool erased(const FakePlatform& fake, const char* dev) {
  for (const std::string& c : fake.commands) {
    if (c == std::string("/usr/sbin/flash_erase ") + dev + " 0 0") return true;
  }
  return false;
}

class UpdateRunTest : public PlatformTest {
 protected:
  // A fresh camera for one case of a table; the fixture's own fake serves
  // the single-case tests.
  std::unique_ptr<FakePlatform> camera(const MkPackage& p, const EnvVars& vars = default_env()) {
    auto cam = std::make_unique<FakePlatform>();
    build(*cam, p, vars);
    road = std::make_unique<EnvStore>(*cam);
    load_env(*road);
    return cam;
  }
  // The installation on the camera last made, with its environment as
  // loaded then; before any, on the fixture's fake, loaded now.
  int run(std::string* out_text = nullptr, std::string* err_text = nullptr) {
    if (road == nullptr) {
      road = std::make_unique<EnvStore>(fake);
      load_env(*road);
    }
    return install(*road, out_text, err_text);
  }

  std::unique_ptr<EnvStore> road;

  MkPackage package = default_package();
  std::string out, err;
};

std::vector<std::string> road_commands() {
  std::vector<std::string> c;
  for (const char* name : kPartNames) c.push_back(std::string("cat /proc/mtd | grep ") + name + " \n");
  c.push_back("ubidetach -d 1 /dev/ubi_ctrl");
  for (const char* dev : {kUboot, kKer2, kFs2, kAi}) {
    c.push_back(kDropCaches);
    c.push_back("sync");
    c.push_back(std::string("/usr/sbin/flash_erase ") + dev + " 0 0");
    c.push_back(kDropCaches);
    c.push_back("sync");
  }
  return c;
}

// The whole road: bootloader, kernel, root filesystem (around a bad block)
// and AI written and proved in index order; records hold size, version and
// date; the boot arguments name bank 2 and lose the address setting.
TEST_F(UpdateRunTest, InstallsIntoOtherBank) {
  build(fake, package);
  const auto fs1_before = fake.flash(kFs1)->data;
  const auto ker1_before = fake.flash(kKer1)->data;

  ASSERT_EQ(run(&out, &err), 0) << err;

  EXPECT_EQ(fake.commands, road_commands());
  const auto bld = component(package, SLOT_BLD);
  const auto ker = component(package, SLOT_KER);
  const auto fs = component(package, SLOT_FS);
  const auto ai = component(package, SLOT_AI);
  EXPECT_EQ(flash_bytes(*fake.flash(kUboot), 0, static_cast<uint32_t>(bld.size())), bld);
  EXPECT_EQ(flash_bytes(*fake.flash(kKer2), 0, static_cast<uint32_t>(ker.size())), ker);
  EXPECT_EQ(read_skipping_bad(*fake.flash(kFs2), static_cast<uint32_t>(fs.size())), fs);
  EXPECT_EQ(flash_bytes(*fake.flash(kAi), 0, static_cast<uint32_t>(ai.size())), ai);
  EXPECT_EQ(fake.flash(kFs1)->data, fs1_before);
  EXPECT_EQ(fake.flash(kKer1)->data, ker1_before);

  const LoadedEnv s = reload(fake);
  EXPECT_EQ(s.bootargs, kBootargsFs2);
  EXPECT_EQ(s.bootcmd, kBootcmdKer2);
  EXPECT_EQ(s.records.at("uboot"), record_text("uboot", kBldVer, 0x20000, kDate));
  EXPECT_EQ(s.records.at("ker2"), record_text("ker2", kKerVer, 3 * kPage, kDate));
  EXPECT_EQ(s.records.at("fs2"), record_text("fs2", kFsVer, 20 * kPage, kDate));
  EXPECT_EQ(s.records.at("ai"), record_text("ai", kAiVer, 2 * kPage, kDate));
  EXPECT_EQ(s.records.at("fs1"), record_text("fs1", kOldFsVer, 0x28000, 0x07E50101));

  // Traces: the prologue, the planning, one component block in full, the end.
  EXPECT_EQ(out.rfind("\n\nstart UPFW_run_update\n\nVerify image /dev/shm/updateFM.bin \n", 0), 0u);
  EXPECT_TRUE(contains(out,
                       "Get old ptb information!\nGet mtd device information!\n"
                       "  current is fs1 \n  current is ker1 \nbootargs have ip\n"
                       "1111start to check UPFW_BLD===(131072, 6144, 5, 5)\n"
                       "ai_val=4, *ai_upfw_val=4, xor=0\n"
                       "Update uboot partition:[1]\n"));
  char ker_block[512];
  snprintf(ker_block, sizeof ker_block,
           "Update ker2 partition:[2]\ndev \t    = /dev/mtd4\noffset   = 0x00021800\n"
           "size\t    = 0x00001800 (6 K)\naddr\t    = 0x82000000\nflag\t    = 0x00000003\n"
           "date\t    = 2021/9/27\n\nversion = 4.9.0.1\n\nnand_flash_write_file===\n"
           "image_length = 0x00001800\nimage_crc = 0x%08x, 0x%08x\nUpdate fs2 partition:[3]\n",
           zcrc(ker), zcrc(ker));
  EXPECT_TRUE(contains(out, ker_block)) << out;
  EXPECT_TRUE(ends_with(out, "Update ai partition:[6]\n" + out.substr(out.find("dev \t    = /dev/mtd10"))));
  EXPECT_TRUE(ends_with(out, "\n\n end UPFW_run_update \n\n"));
  EXPECT_EQ(err,
            "Bad block at 4000, 1 block(s) from 4000 will be skipped\n"
            "Bad block at 4000, 1 block(s) from 4000 will be skipped\n");
}

// Running bank 2: kernel and root filesystem go to bank 1 and the boot
// arguments move back to it.
TEST_F(UpdateRunTest, RunningBank2InstallsIntoBank1) {
  EnvVars vars = default_env();
  vars[1].second = kBootargsFs2;
  vars[2].second = kBootcmdKer2;
  build(fake, package, vars);
  fake.write_file("/proc/cmdline", "console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs");

  ASSERT_EQ(run(&out, &err), 0) << err;

  EXPECT_TRUE(erased(fake, kKer1));
  EXPECT_TRUE(erased(fake, kFs1));
  EXPECT_FALSE(erased(fake, kFs2));
  EXPECT_TRUE(contains(out, "  current is fs2 \n  current is ker2 \n"));
  const LoadedEnv s = reload(fake);
  EXPECT_EQ(s.bootargs, "mem=512M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs");
  EXPECT_EQ(s.bootcmd, kBootcmdKer1);
  EXPECT_EQ(s.records.at("fs1"), record_text("fs1", kFsVer, 20 * kPage, kDate));
}

struct EarlyFailure {
  const char* what;
  std::function<void(MkPackage&, EnvVars&)> before;  // before the camera is built
  std::function<void(FakePlatform&)> after;          // after
  int code;
  const char* err_tail;  // the run's own message, last on standard error
};

// Failures found before anything is written end the run with their code,
// erase nothing and leave the boot arguments on the running bank.
TEST_F(UpdateRunTest, EarlyFailuresWriteNothing) {
  const EarlyFailure cases[] = {
      {"damaged root filesystem", nullptr, [&](FakePlatform& f) { damage(f, SLOT_FS); }, kRunPackageCorrupt,
       "Verify update firmware faild!\n"},
      // Its read-back could never prove it: refused with the code the
      // read-back would end with, before uboot and ker2 are rewritten.
      {"root filesystem not a whole number of pages", nullptr, [&](FakePlatform& f) { unpad(f, SLOT_FS, 10); },
       kRootfsBit | kVerifyCrcMismatch, "Image 40950 bytes, NAND page 2048 bytes: not a whole number of pages\n"},
      {"bootloader not a whole number of pages", nullptr, [&](FakePlatform& f) { unpad(f, SLOT_BLD, 2047); },
       kBootloaderBit | kVerifyCrcMismatch, "Image 129025 bytes, NAND page 2048 bytes: not a whole number of pages\n"},
      {"AI component not a whole number of pages", nullptr, [&](FakePlatform& f) { unpad(f, SLOT_AI, 2038); },
       kAiBit | kVerifyCrcMismatch, "Image 2058 bytes, NAND page 2048 bytes: not a whole number of pages\n"},
      {"kernel and root filesystem not whole pages: the kernel's code, as its read-back comes first", nullptr,
       [&](FakePlatform& f) {
         unpad(f, SLOT_FS, 1);
         unpad(f, SLOT_KER, 1);
       },
       kKernelBit | kVerifyCrcMismatch, "Image 6143 bytes, NAND page 2048 bytes: not a whole number of pages\n"},
      {"damaged unnamed slot",
       [](MkPackage& p, EnvVars&) {
         p.slots[SLOT_TOOL].data = pattern(100, 9);
         p.slots[SLOT_TOOL].name = "";
       },
       [&](FakePlatform& f) { damage(f, SLOT_TOOL); }, kRunPackageCorrupt, "Verify update firmware faild!\n"},
      {"package missing", nullptr, [](FakePlatform& f) { f.unlink(kPackagePath); }, kRunPackageCorrupt,
       "Verify update firmware faild!\n"},
      {"MTD search cannot start", nullptr, [](FakePlatform& f) { f.popen_fail = EMFILE; }, kRunNoMtd,
       "popen /proc/mtd: Too many open files\nget_mtd_info faild!\n"},
      {"NFS root", [](MkPackage&, EnvVars& e) { e[1].second = "console=ttyAMA0 root=/dev/nfs"; }, nullptr, kRunNoMtd,
       "cmdline: console=ttyAMA0 root=/dev/nfs \nbootargs not find fs, maybe NFS!\n"},
      {"bootcmd without kernel", [](MkPackage&, EnvVars& e) { e[2].second = "bootm 0x82000000"; }, nullptr, kRunNoMtd,
       " bootcmd is null!\n"},
      {"second run before reboot", [](MkPackage&, EnvVars& e) { e[1].second = kBootargsFs2; }, nullptr,
       kRunBankMismatch, "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"command line names no bank", nullptr, [](FakePlatform& f) { f.write_file("/proc/cmdline", "console=ttyAMA0"); },
       kRunBankMismatch, "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"command line unreadable", nullptr, [](FakePlatform& f) { f.unlink("/proc/cmdline"); }, kRunBankMismatch,
       "unknow fs partition or current fs mismatch bootargs fs!\n"},
      {"no root filesystem nor kernel",
       [](MkPackage& p, EnvVars&) {
         p.slots[SLOT_FS].data.reset();
         p.slots[SLOT_KER].data.reset();
       },
       nullptr, kRunBankMismatch, "No filesys image!\n"},
      {"no kernel", [](MkPackage& p, EnvVars&) { p.slots[SLOT_KER].data.reset(); }, nullptr, kRunNoKernel, ""},
      // Planned after uboot and ker2: found before either is erased.
      {"root filesystem beyond the good blocks of fs2",
       [](MkPackage& p, EnvVars&) { p.slots[SLOT_FS].data = pattern(57 * kPage, 13); }, nullptr,
       kWriterFailure | kRootfsBit | kWriteDoesNotFit,
       "Image 116736 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 131072 bytes\n"
       "Input file does not fit into device!\n"},
      {"AI partition cannot be opened", nullptr, [](FakePlatform& f) { f.flash(kAi)->fail_open = EACCES; },
       kWriterFailure | kAiBit | kWriteOpenFlash, "open flash: Permission denied\n"},
      {"AI partition's bad-block query fails", nullptr, [](FakePlatform& f) { f.flash(kAi)->fail_badblock = EIO; },
       kWriterFailure | kAiBit | kWriteBadBlockQuery, "ioctl get bad block: Input/output error\n"},
      {"bootloader changed in place after the integrity check", nullptr,
       [&](FakePlatform& f) {
         f.popen_hook = [&f, done = false](const std::string&) mutable {
           if (!done) damage(f, SLOT_BLD);
           done = true;
         };
       },
       -2, "check_img_crc bld failed\nVerify update firmware faild!\n"},
  };
  for (const EarlyFailure& c : cases) {
    SCOPED_TRACE(c.what);
    MkPackage p = default_package();
    EnvVars vars = default_env();
    if (c.before) c.before(p, vars);
    auto cam = camera(p, vars);
    if (c.after) c.after(*cam);

    EXPECT_EQ(run(&out, &err), c.code);

    EXPECT_TRUE(ends_with(err, c.err_tail)) << err;
    EXPECT_EQ(erase_count(*cam), 0);
    for (const char* dev : {kUboot, kKer2, kFs2, kAi}) EXPECT_EQ(cam->flash(dev)->program_count, 0) << dev;
    EXPECT_TRUE(cam->sleeps.empty());
    EXPECT_FALSE(contains(err + out, "Umount"));
    for (const std::string& command : cam->commands) EXPECT_EQ(command.rfind("ubidetach", 0), std::string::npos);
    cam->popen_hook = nullptr;
    const LoadedEnv s = reload(*cam);
    EXPECT_EQ(s.bootargs, vars[1].second);
    EXPECT_EQ(s.bootcmd, vars[2].second);
  }
}

// A command line naming both banks gives 1; an unreadable one is reported.
TEST_F(UpdateRunTest, CommandLineBank) {
  fake.write_file("/proc/cmdline", "ubi.mtd=fs2 ubi.mtd=fs1");
  EXPECT_EQ(current_fs_index(fake), 1);
  fake.unlink("/proc/cmdline");
  OutputCapture capture;
  EXPECT_EQ(current_fs_index(fake), -1);
  EXPECT_EQ(capture.err(), "open /proc/cmdline: No such file or directory\n");
}

struct WriteFailure {
  const char* what;
  std::function<void(FakePlatform&)> setup;
  int code;
  std::vector<const char*> new_records;  // records already rewritten when the run stops
};

// A writer failure carries 0x800 and the component's bit, a verification
// failure only the bit; what passed before stays written and recorded, and
// the boot arguments stay on the running bank.
TEST_F(UpdateRunTest, WriteAndVerifyFailuresCarryComponentBits) {
  const WriteFailure cases[] = {
      {"kernel erase fails",
       [](FakePlatform& f) { f.flash(kKer2)->erase_command_status = 1; },
       kWriterFailure | kKernelBit | kWriteEraseFailed,
       {"uboot"}},
      {"root filesystem page write fails",
       [](FakePlatform& f) { f.flash(kFs2)->fail_write = EIO; },
       kWriterFailure | kRootfsBit | kWriteFlashWrite,
       {"uboot", "ker2"}},
      {"bootloader partition not found",
       [](FakePlatform& f) { f.remove_flash(kUboot); },
       kWriterFailure | kBootloaderBit | kWriteOpenFlash,
       {}},
      {"AI partition read back fails",
       [](FakePlatform& f) { f.flash(kAi)->fail_read = EIO; },
       kAiBit | kVerifyReadFailed,
       {"uboot", "ker2", "fs2"}},
      {"root filesystem changed before read back",
       [](FakePlatform& f) {
         f.shell_hook = [&f](const std::string& cmd) -> std::optional<int> {
           FakeFlash* fs2 = f.flash(kFs2);
           if (cmd == kDropCaches && fs2->program_count > 0) fs2->data[3] ^= 0x10;
           return std::nullopt;
         };
       },
       kRootfsBit | kVerifyCrcMismatch,
       {"uboot", "ker2"}},
  };
  for (const WriteFailure& c : cases) {
    SCOPED_TRACE(c.what);
    auto cam = camera(package);
    c.setup(*cam);

    EXPECT_EQ(run(&out, &err), c.code);

    cam->shell_hook = nullptr;
    const LoadedEnv s = reload(*cam);
    EXPECT_EQ(s.bootargs, kBootargsFs1);
    EXPECT_EQ(s.bootcmd, kBootcmdKer1);
    const EnvVars old = default_env();
    for (const char* name : {"uboot", "ker2", "fs2", "ai"}) {
      bool renewed = false;
      for (const char* n : c.new_records) renewed = renewed || strcmp(n, name) == 0;
      std::string before = "(none)";
      for (const auto& [k, v] : old) {
        if (k == name) before = v;
      }
      if (renewed) {
        EXPECT_NE(s.records.at(name), before) << name;
      } else {
        EXPECT_EQ(s.records.at(name), before) << name;
      }
    }
  }
}

// The boot arguments' own write failing (power gone at its first flash
// operation) gives 18 after every partition was written and recorded.
TEST_F(UpdateRunTest, BootArgsWriteFailure) {
  uint64_t total = 0, env_write = 0;
  {
    auto cam = camera(package);
    ASSERT_EQ(run(), 0);
    total = cam->flash_ops;
  }
  {
    auto cam = camera(package);
    EnvStore cam_env(*cam);
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(cam_env), EnvError::kNone);
    const uint64_t before = cam->flash_ops;
    ASSERT_EQ(hs_setenv(cam_env, "bootdelay", "2"), EnvError::kNone);
    env_write = cam->flash_ops - before;
  }
  auto cam = camera(package);
  cam->power_budget = static_cast<int64_t>(total - env_write);

  EXPECT_EQ(run(&out, &err), kRunBootArgsWrite);

  EXPECT_TRUE(ends_with(err, "set boot args  faild!\n")) << err;
  EXPECT_FALSE(contains(out, "end UPFW_run_update"));
  cam->restore_power();
  const LoadedEnv s = reload(*cam);
  EXPECT_EQ(s.bootargs, kBootargsFs1);
  EXPECT_EQ(s.bootcmd, kBootcmdKer1);
  EXPECT_EQ(s.records.at("fs2"), record_text("fs2", kFsVer, 20 * kPage, kDate));
  EXPECT_EQ(s.records.at("ai"), record_text("ai", kAiVer, 2 * kPage, kDate));
}

// The current environment device (/dev/mtd1) failing every write after
// its erase: each change still reaches the other device, whose copy the
// next load takes, so the run succeeds and the next boot is the new bank,
// as reported.
TEST_F(UpdateRunTest, CurrentEnvironmentDeviceFailing) {
  auto cam = camera(package);
  cam->flash("/dev/mtd1")->fail_write = EIO;

  EXPECT_EQ(run(&out, &err), 0);

  EXPECT_TRUE(contains(err, "Write error on /dev/mtd1: Input/output error\n")) << err;
  EXPECT_FALSE(contains(err, "faild")) << err;
  cam->flash("/dev/mtd1")->fail_write = 0;
  const LoadedEnv s = reload(*cam);
  EXPECT_EQ(s.bootargs, kBootargsFs2);
  EXPECT_EQ(s.bootcmd, kBootcmdKer2);
  EXPECT_EQ(s.records.at("fs2"), record_text("fs2", kFsVer, 20 * kPage, kDate));
}

// The current environment device refusing every erase, with counters
// 250 and 249: each of the installation's six environment writes (four
// records, the boot arguments) is taken by /dev/mtd2 alone, and each must
// still win the boot's selection against the 250 that /dev/mtd1 keeps,
// however far the counter would have run. Success means the new bank boots
// with every record new.
TEST_F(UpdateRunTest, WornEnvironmentDeviceNearTheCounterWrap) {
  auto cam = camera(package);
  put_env_copy(*cam, "/dev/mtd1", default_env(), 250);
  put_env_copy(*cam, "/dev/mtd2", default_env(), 249);
  {
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(*road), EnvError::kNone);
  }
  ASSERT_EQ(road->current, 0);
  cam->flash("/dev/mtd1")->fail_erase = EIO;

  EXPECT_EQ(run(&out, &err), 0) << err;

  EXPECT_TRUE(contains(err, "MTD erase error on /dev/mtd1: Input/output error\n")) << err;
  const LoadedEnv s = reload(*cam);
  EXPECT_EQ(s.bootargs, kBootargsFs2);
  EXPECT_EQ(s.bootcmd, kBootcmdKer2);
  EXPECT_EQ(s.records.at("fs2"), record_text("fs2", kFsVer, 20 * kPage, kDate));
  EXPECT_EQ(s.records.at("ai"), record_text("ai", kAiVer, 2 * kPage, kDate));
}

// An environment device that reports an error when closed, after the
// copies were written: printed, and the run goes on as the copies on flash
// say. It succeeds, and the next boot is the new bank.
TEST_F(UpdateRunTest, EnvironmentCloseErrorIsNoFailure) {
  for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
    SCOPED_TRACE(dev);
    auto cam = camera(package);
    cam->flash(dev)->fail_close = EIO;

    EXPECT_EQ(run(&out, &err), 0) << err;

    EXPECT_TRUE(contains(err, std::string("I/O error on ") + dev + ": Input/output error\n")) << err;
    EXPECT_FALSE(contains(err, "faild")) << err;
    cam->flash(dev)->fail_close = 0;
    const LoadedEnv s = reload(*cam);
    EXPECT_EQ(s.bootargs, kBootargsFs2);
    EXPECT_EQ(s.bootcmd, kBootcmdKer2);
    EXPECT_EQ(s.records.at("fs2"), record_text("fs2", kFsVer, 20 * kPage, kDate));
  }
}

struct BootloaderCase {
  const char* what;
  uint32_t installed;  // the uboot record's version; 0: no record
  uint32_t bld, bld2;  // 0: no component
  int writes;          // uboot erases
  uint32_t recorded;   // the uboot record's version afterwards
  int code;
};

// A bootloader is written only for the installed memory variant and never
// to a lower version; with both acceptable, bld goes first and bld2 last.
TEST_F(UpdateRunTest, BootloaderPlanning) {
  const BootloaderCase cases[] = {
      {"newer, same variant", 0x01000503, 0x01000504, 0, 1, 0x01000504, 0},
      {"equal version written again", 0x01000503, 0x01000503, 0, 1, 0x01000503, 0},
      {"lower version skipped", 0x01000503, 0x01000502, 0, 0, 0x01000503, 0},
      {"other variant skipped", 0x01000503, 0x01000604, 0, 0, 0x01000503, 0},
      {"both acceptable", 0x01000503, 0x01000504, 0x01000505, 2, 0x01000505, 0},
      {"only bld2 acceptable", 0x01000503, 0x01000404, 0x01000505, 1, 0x01000505, 0},
      {"no uboot record: variant 0 written, no record name", 0, 0x01000004, 0, 1, 0, 0x10F},
  };
  for (const BootloaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    MkPackage p = default_package();
    p.slots[SLOT_BLD].data.reset();
    p.slots[SLOT_BLD2].data.reset();
    if (c.bld != 0) {
      p.slots[SLOT_BLD].data = pattern(100, 1);
      p.slots[SLOT_BLD].version = c.bld;
    }
    if (c.bld2 != 0) {
      p.slots[SLOT_BLD2].data = pattern(100, 2);
      p.slots[SLOT_BLD2].version = c.bld2;
    }
    EnvVars vars = default_env();
    if (c.installed == 0) {
      vars.erase(vars.begin() + 3);
    } else {
      vars[3].second = record_text("uboot", c.installed, 0x20000, kDate);
    }
    auto cam = camera(p, vars);

    EXPECT_EQ(run(&out, &err), c.code);

    int uboot_writes = 0;
    for (const std::string& cmd : cam->commands) uboot_writes += cmd == "/usr/sbin/flash_erase /dev/mtd0 0 0";
    EXPECT_EQ(uboot_writes, c.writes);
    PartRecord r{};
    const LoadedEnv s = reload(*cam);
    part_record_parse(s.records.at("uboot").c_str(), &r);
    EXPECT_EQ(r.ver, c.recorded);
  }
}

struct AiCase {
  const char* what;
  const char* ai_type;  // nullptr: no file
  bool ai_update;
  uint64_t mask;
  bool component;
  const char* trace;
  bool written;
};

// The AI partition is written when /tmp/ai_update exists, when the
// package's mask differs from the device value, or when the masks agree and
// the package carries an AI component; written without one, it is emptied.
TEST_F(UpdateRunTest, AiPlanning) {
  const AiCase cases[] = {
      {"no ai_type, mask 1, no component", nullptr, false, 1, false, "ai_val=1, *ai_upfw_val=1, xor=0\n", false},
      {"mask differs, no component", "2", false, 0, false, "ai_val=4, *ai_upfw_val=0, xor=4\n", true},
      {"masks agree, component", "2", false, 4, true, "ai_val=4, *ai_upfw_val=4, xor=0\n", true},
      {"ai_update, masks agree, no component", "2", true, 4, false, "ai_val=4, *ai_upfw_val=4, xor=0\n", true},
      {"variant 64 and above is no bit", "66", false, 0, false, "ai_val=0, *ai_upfw_val=0, xor=0\n", false},
      {"256 wraps to bit 0", "256", false, 1, false, "ai_val=1, *ai_upfw_val=1, xor=0\n", false},
      {"negative is no bit", "-3", false, 0, false, "ai_val=0, *ai_upfw_val=0, xor=0\n", false},
      {"beyond 2^31 read whole, also with a 32-bit long", "2147483904", false, 1, false,
       "ai_val=1, *ai_upfw_val=1, xor=0\n", false},
      {"blanks, sign, trailing text", "  +5x", false, 32, false, "ai_val=20, *ai_upfw_val=20, xor=0\n", false},
      {"63 is the top bit", "63", false, 0x8000000000000000ull, false,
       "ai_val=8000000000000000, *ai_upfw_val=8000000000000000, xor=0\n", false},
  };
  for (const AiCase& c : cases) {
    SCOPED_TRACE(c.what);
    MkPackage p = default_package();
    p.ai_mask = c.mask;
    if (!c.component) p.slots[SLOT_AI] = MkSlot{};
    auto cam = camera(p);
    if (c.ai_type == nullptr) {
      cam->unlink("/tmp/ai_type");
    } else {
      cam->write_file("/tmp/ai_type", c.ai_type);
    }
    if (c.ai_update) cam->write_file("/tmp/ai_update", "");
    std::fill(cam->flash(kAi)->data.begin(), cam->flash(kAi)->data.end(), 0x00);

    EXPECT_EQ(run(&out, &err), 0) << err;

    EXPECT_TRUE(contains(out, c.trace)) << out;
    EXPECT_EQ(erased(*cam, kAi), c.written);
    const LoadedEnv s = reload(*cam);
    if (c.written && !c.component) {
      EXPECT_EQ(s.records.at("ai"), "name:ai\tver:0x00000000\tsize:0\tdate:0x00000000 ");
      EXPECT_EQ(cam->flash(kAi)->data, std::vector<uint8_t>(4 * kBlock, 0xFF));
    }
    if (!c.written) {
      EXPECT_EQ(s.records.at("ai"), default_env()[6].second);
    }
  }
}

struct BootArgsCase {
  const char* what;
  std::string bootargs, bootcmd;
  std::string new_bootargs, new_bootcmd;
  const char* trace;
};

// Editing of the boot arguments: the fs digit, the kernel digit whatever
// it was, and the address setting dropped unless it is the last one; long
// boot texts, also beyond 511 characters, keep their whole text.
TEST_F(UpdateRunTest, BootArgumentEdits) {
  const std::string long_tail(400, 'x');
  const std::string longer(700, 'y');
  const BootArgsCase cases[] = {
      {"address setting last", "console=ttyAMA0 ubi.mtd=fs1 ip=dhcp", kBootcmdKer1,
       "console=ttyAMA0 ubi.mtd=fs2 ip=dhcp", kBootcmdKer2, "bootargs have ip\nbootargs do not have blank\n"},
      {"no address setting", "console=ttyAMA0 ubi.mtd=fs1 rootfstype=ubifs", "nand read 0x82000000 ker2 0x10000",
       "console=ttyAMA0 ubi.mtd=fs2 rootfstype=ubifs", "nand read 0x82000000 ker2 0x10000", "  current is ker1 \n"},
      {"longer than 255 after the edit", "console=ttyAMA0 ubi.mtd=fs1 ip=dhcp rootfs=" + long_tail, "bootm ker",
       "console=ttyAMA0 ubi.mtd=fs2 rootfs=" + long_tail, "bootm ker2", "bootargs have ip\n1111start"},
      {"longer than 511, init= last", "console=ttyAMA0 ubi.mtd=fs1 ip=dhcp rootfs=" + longer + " init=/linuxrc",
       "nand read ker1; " + longer, "console=ttyAMA0 ubi.mtd=fs2 rootfs=" + longer + " init=/linuxrc",
       "nand read ker2; " + longer, "bootargs have ip\n1111start"},
      {"kernel name ending a bootcmd of 511 characters", "ubi.mtd=fs1", std::string(508, 'z') + "ker", "ubi.mtd=fs2",
       std::string(508, 'z') + "ker2", "  current is ker1 \n"},
  };
  for (const BootArgsCase& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVars vars = default_env();
    vars[1].second = c.bootargs;
    vars[2].second = c.bootcmd;
    auto cam = camera(package, vars);

    EXPECT_EQ(run(&out, &err), 0) << err;

    EXPECT_TRUE(contains(out, c.trace)) << out;
    const LoadedEnv s = reload(*cam);
    EXPECT_EQ(s.bootargs, c.new_bootargs);
    EXPECT_EQ(s.bootcmd, c.new_bootcmd);
  }
}

// The AI partition is released on every run that reaches the writes, and a
// release that fails does not stop them.
TEST_F(UpdateRunTest, AiReleaseFailureDoesNotStopWrites) {
  build(fake, package);
  fake.write_file("/proc/mounts", "ubi1:ai /mnt/nand4 ubifs rw 0 0\n");
  fake.umount_busy_count = -1;

  EXPECT_EQ(run(&out, &err), 0);

  EXPECT_EQ(fake.sleeps, std::vector<unsigned>(16, 2));
  EXPECT_TRUE(contains(err, "Umount ai partition more than 30."));
  EXPECT_EQ(erase_count(fake), 4);
  EXPECT_EQ(reload(fake).bootargs, kBootargsFs2);
}

struct PackageChange {
  const char* what;
  std::function<void(FakePlatform&)> change;  // at the first cache drop, before the first write
};

// The package read by the writes is the one the integrity check proved: a
// file put in its place during the run is never read, and a bootloader
// changed in place after its proof is written from the proved copy.
TEST_F(UpdateRunTest, WritesWhatWasProved) {
  MkPackage other = default_package();
  for (int slot : {SLOT_BLD, SLOT_KER, SLOT_FS, SLOT_AI})
    other.slots[slot].data = pattern(other.slots[slot].data->size(), 99);
  std::vector<uint8_t> other_image;
  std::string error;
  ASSERT_EQ(mkupfw_build(other, &other_image, &error), 0) << error;
  const PackageChange cases[] = {
      {"another package renamed over the path",
       [&](FakePlatform& f) {
         f.write_file("/dev/shm/second.bin", as_text(other_image));
         ASSERT_EQ(f.rename("/dev/shm/second.bin", kPackagePath), 0);
       }},
      {"bootloader changed in place",
       [](FakePlatform& f) {
         std::string image = f.read_file(kPackagePath);
         const uint32_t offset = get_le32(reinterpret_cast<const uint8_t*>(image.data()) + SLOT_BLD * kUpfwEntrySize);
         image[offset + 100] ^= 0x20;
         f.write_file(kPackagePath, image);  // truncates and rewrites the same file
       }},
  };
  for (const PackageChange& c : cases) {
    SCOPED_TRACE(c.what);
    auto cam = camera(package);
    cam->shell_hook = [&, done = false](const std::string& cmd) mutable -> std::optional<int> {
      if (!done && cmd == kDropCaches) c.change(*cam);
      done = done || cmd == kDropCaches;
      return std::nullopt;
    };

    EXPECT_EQ(run(&out, &err), 0) << err;

    cam->shell_hook = nullptr;
    const auto bld = component(package, SLOT_BLD);
    const auto ker = component(package, SLOT_KER);
    const auto fs = component(package, SLOT_FS);
    EXPECT_EQ(flash_bytes(*cam->flash(kUboot), 0, static_cast<uint32_t>(bld.size())), bld);
    EXPECT_EQ(flash_bytes(*cam->flash(kKer2), 0, static_cast<uint32_t>(ker.size())), ker);
    EXPECT_EQ(read_skipping_bad(*cam->flash(kFs2), static_cast<uint32_t>(fs.size())), fs);
    EXPECT_EQ(reload(*cam).bootargs, kBootargsFs2);
  }
}

// An AI entry with only one of offset and size carries no data: planned, it
// empties the AI partition (record of zeros) instead of writing the
// package's first bytes there.
TEST_F(UpdateRunTest, AiEntryWithoutDataEmptiesPartition) {
  struct Case {
    const char* what;
    uint32_t offset, size;
  };
  for (const Case& c : {Case{"offset 0, size set", 0, 2 * kPage}, Case{"offset set, size 0", 2048, 0}}) {
    SCOPED_TRACE(c.what);
    MkPackage p = default_package();
    p.slots[SLOT_AI] = MkSlot{};
    p.slots[SLOT_AI].version = kAiVer;
    p.slots[SLOT_AI].date = kDate;
    p.ai_mask = 0;  // differs from the device's value: the AI partition is planned
    auto cam = camera(p);
    std::string image = cam->read_file(kPackagePath);
    uint8_t* entry = reinterpret_cast<uint8_t*>(image.data()) + SLOT_AI * kUpfwEntrySize;
    put_le32(entry + kEntryOffsetField, c.offset);
    put_le32(entry + kEntrySizeField, c.size);
    put_le32(entry + kEntryCrcField, 0x12345678);
    cam->write_file(kPackagePath, image);
    std::fill(cam->flash(kAi)->data.begin(), cam->flash(kAi)->data.end(), 0x00);

    EXPECT_EQ(run(&out, &err), 0) << err;

    EXPECT_TRUE(erased(*cam, kAi));
    EXPECT_EQ(cam->flash(kAi)->data, std::vector<uint8_t>(4 * kBlock, 0xFF));
    EXPECT_EQ(reload(*cam).records.at("ai"), "name:ai\tver:0x00000000\tsize:0\tdate:0x00000000 ");
  }
}

}  // namespace
