// A package file that changes while a run uses it: a second upload written
// over the same file, or a writer that kept its descriptor from before the
// file was handed to root. The run judges one header and, with trusted
// keys, writes only the bytes the signature covers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_fixture.h"
#include "common/crc32.h"
#include "fakes/forwarding_platform.h"
#include "install/part_record.h"
#include "install/road_fixture.h"
#include "support/test_keys.h"

namespace {

// The shell command that runs after the pre-check and before the
// installation proves anything (the old result log goes away).
constexpr char kRemoveLog[] = "rm -f /mnt/nand/upfw.log";
// The erase of the inactive kernel: uboot has been written by then.
constexpr char kEraseKer2[] = "/usr/sbin/flash_erase /dev/mtd4 0 0";
constexpr uint32_t kBelowFloor = 0x2D07004C;  // 45.7.0.76

using Bytes = std::vector<uint8_t>;
using Flash = std::map<std::string, Bytes>;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

uint32_t entry_field(const Bytes& package, int slot, size_t field) {
  return get_le32(package.data() + static_cast<size_t>(slot) * kUpfwEntrySize + field);
}

// The bytes of size at offset changed, with the last four chosen so that
// their CRC-32 stays what it was: CRC-32 is linear, anyone can do this.
void forge_keeping_crc(Bytes* bytes, uint32_t offset, uint32_t size) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint8_t* data = bytes->data() + offset;
  const uint32_t target = crc32_update(0, data, size);
  for (uint32_t i = 0; i + 4 < size; i += 7) data[i] = static_cast<uint8_t>(data[i] ^ 0x5A);
  // The register after all but the last four bytes, then the four bytes
  // that take it to the register the old CRC ends with.
  uint32_t reg = ~crc32_update(0, data, size - 4);
  uint32_t want = ~target;
  uint8_t index[4];
  for (int k = 3; k >= 0; --k) {
    for (uint32_t i = 0; i < 256; ++i) {
      if (table[i] >> 24 == want >> 24) index[k] = static_cast<uint8_t>(i);
    }
    want = (want ^ table[index[k]]) << 8;
  }
  for (int k = 0; k < 4; ++k) {
    data[size - 4 + static_cast<uint32_t>(k)] = static_cast<uint8_t>((reg ^ index[k]) & 0xFF);
    reg = (reg >> 8) ^ table[index[k]];
  }
  ASSERT_EQ(crc32_update(0, data, size), target);
}

Flash flash_of(FakePlatform& f) {
  Flash all;
  for (const char* dev :
       {road::kUboot, "/dev/mtd1", "/dev/mtd2", road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi}) {
    all[dev] = f.flash(dev)->data;
  }
  return all;
}

struct Outcome {
  int status = -1;
  std::string err;
  Flash before, after;
  Flash at_change;  // when the package changed
  int erases = 0;   // erase commands run
  road::LoadedEnv boot;
  std::string unproved;          // upfw_unproved on flash after the run
  std::vector<RunResult> later;  // the runs of Scenario::then
  std::vector<bool> rebooted;    // whether each of them asked for "reboot"
  std::string extracted;         // /dev/shm/update after the run, "<absent>" without one
  std::vector<std::string> shm;  // the names in /dev/shm after the run ("" for a missing update)
  std::string log;               // the result log after the run
};

// The package as it lies on the camera and what happens to it during the
// run: change runs once, when the shell is asked to run command (or, with
// created, when the tool creates a file whose path starts with it), and
// gets the path and a descriptor opened for writing before the run.
struct Scenario {
  Bytes package;
  const TestKey* trusted = nullptr;
  const char* command = nullptr;
  const char* created = nullptr;
  std::function<void(FakePlatform&, int fd)> change;
  bool still_file_times = false;  // the package's storage does not show writes
  std::vector<std::string> words = {"-u"};
  // Runs of the tool on the same camera afterwards, the power back on.
  std::vector<std::vector<std::string>> then;
};

// Calls hook once, when a file whose path starts with prefix is created.
class CreateHook final : public ForwardingPlatform {
 public:
  CreateHook(FakePlatform& inner, const char* prefix, std::function<void()> hook)
      : ForwardingPlatform(inner), prefix_(prefix), hook_(std::move(hook)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (prefix_ != nullptr && hook_ && (flags & O_CREAT) != 0 && std::string(path).rfind(prefix_, 0) == 0) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return ForwardingPlatform::open(path, flags, mode);
  }

 private:
  const char* prefix_;
  std::function<void()> hook_;
};

std::string stored_variable(FakePlatform& f, const char* name) {
  for (const auto& [n, v] : read_env_copy(f, "/dev/mtd1")) {
    if (n == name) return v;
  }
  return "<absent>";
}

std::string changed_devices(const Flash& a, const Flash& b) {
  std::string names;
  for (const auto& [dev, bytes] : a) {
    if (b.at(dev) != bytes) names += dev + " ";
  }
  return names;
}

// One run on a camera of its own.
Outcome run_scenario(const Scenario& s) {
  FakePlatform f;
  f.still_file_times = s.still_file_times;
  EnvVars vars = road::default_env();
  vars.push_back({"chipinfo", kChipinfo});
  road::build(f, road::default_package(), vars);
  f.write_file(road::kPackagePath, text_of(s.package));
  chmod(f.host_path(road::kPackagePath).c_str(), 0644);
  if (s.trusted != nullptr) trust(f, *s.trusted, "release.pub");
  f.write_file(kLog, "old result");
  // A writer that opened the file before it was handed over keeps writing.
  const int kept = ::open(f.host_path(road::kPackagePath).c_str(), O_WRONLY);
  Outcome o;
  bool done = false;
  int erases = 0;
  const auto change_now = [&] {
    done = true;
    o.at_change = flash_of(f);
    // File times move by clock ticks (10 ms at most); a writer on the
    // camera acts ticks after the signature check began, so let one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.change(f, kept);
  };
  f.shell_hook = [&](const std::string& command) -> std::optional<int> {
    if (command.rfind("/usr/sbin/flash_erase", 0) == 0) ++erases;
    if (!done && s.command != nullptr && command == s.command) change_now();
    return std::nullopt;
  };
  CreateHook watched(f, s.created, change_now);
  std::vector<std::string> argv = {"update"};
  argv.insert(argv.end(), s.words.begin(), s.words.end());
  Args args(argv);
  o.before = flash_of(f);
  {
    OutputCapture cap;
    o.status = update_main(watched, args.argc(), args.argv());
    o.err = cap.err();
  }
  ::close(kept);
  f.shell_hook = nullptr;
  o.after = flash_of(f);
  o.erases = erases;
  o.extracted = f.file_exists(kCommandOutputPath) ? f.read_file(kCommandOutputPath) : "<absent>";
  o.log = f.read_file(kLog);
  for (const auto& e : std::filesystem::directory_iterator(f.host_path("/dev/shm"))) {
    o.shm.push_back(e.path().filename().string());
  }
  if (o.extracted == "<absent>") o.shm.push_back("");
  std::sort(o.shm.begin(), o.shm.end());
  f.restore_power();
  o.boot = road::reload(f);
  o.unproved = stored_variable(f, kUnprovedBanks);
  for (const std::vector<std::string>& words : s.then) {
    f.commands.clear();
    o.later.push_back(run_update(&f, words));
    bool rebooted = false;
    for (const std::string& c : f.commands) rebooted = rebooted || c == "reboot";
    o.rebooted.push_back(rebooted);
  }
  if (!s.then.empty()) o.boot = road::reload(f);
  return o;
}

Bytes road_package(const std::function<void(MkPackage&)>& edit = nullptr) {
  MkPackage p = road::default_package();
  if (edit) edit(p);
  Bytes image;
  std::string error;
  EXPECT_EQ(mkupfw_build(p, &image, &error), 0) << error;
  return image;
}

// A second upload of the same layout whose root filesystem is below the
// version floor, alone refused with 240.
Bytes below_floor_package(bool same_bytes) {
  return road_package([same_bytes](MkPackage& p) {
    p.slots[SLOT_FS].version = kBelowFloor;
    if (!same_bytes) {
      for (auto* slot : {&p.slots[SLOT_BLD], &p.slots[SLOT_KER], &p.slots[SLOT_FS], &p.slots[SLOT_AI]}) {
        for (uint8_t& b : *slot->data) b = static_cast<uint8_t>(b + 1);
      }
    }
  });
}

void rewrite(FakePlatform& f, const Bytes& bytes) { f.write_file(road::kPackagePath, text_of(bytes)); }

class PackageChangeTest : public CliTest {};

// Alone, the package below the floor is refused by the pre-check.
TEST_F(PackageChangeTest, BelowFloorAloneIsRefused) {
  Scenario s;
  s.package = below_floor_package(false);
  const Outcome o = run_scenario(s);
  EXPECT_EQ(o.status, 240) << o.err;
  EXPECT_EQ(o.erases, 0);
}

// One header per run: a second upload written over the package after the
// pre-check passed is not judged by one header and installed by another.
// Its header alone changed: the run installs the header it judged. Its
// components changed too: the integrity check refuses them against the
// judged header before anything is erased.
TEST_F(PackageChangeTest, SecondUploadAfterThePrecheck) {
  for (const bool same_bytes : {true, false}) {
    Scenario s;
    s.package = road_package();
    s.command = kRemoveLog;
    const Bytes second = below_floor_package(same_bytes);
    s.change = [&second](FakePlatform& f, int) { rewrite(f, second); };
    const Outcome o = run_scenario(s);
    if (same_bytes) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.boot.records.at("fs2"), road::record_text("fs2", road::kFsVer, 20 * kPage, road::kDate));
    } else {
      EXPECT_EQ(o.status, 254) << o.err;  // -2
      EXPECT_TRUE(contains(o.err, "Verify update firmware faild!\n")) << o.err;
      EXPECT_EQ(o.erases, 0);
      EXPECT_EQ(changed_devices(o.at_change, o.after), "");
    }
  }
}

struct Change {
  const char* name;
  const char* command;  // when it happens
  // What it does to the package (the signed original is given).
  std::function<void(FakePlatform&, int fd, const Bytes& original)> change;
  int status;         // exit status of the run
  bool before_erase;  // refused before the first erase
  bool still_file_times = false;
};

// A component's bytes rewritten in place through the kept descriptor,
// keeping its CRC-32.
std::function<void(FakePlatform&, int, const Bytes&)> forge_slot(int slot) {
  return [slot](FakePlatform&, int fd, const Bytes& original) {
    Bytes bytes = original;
    const uint32_t offset = entry_field(original, slot, kEntryOffsetField);
    const uint32_t size = entry_field(original, slot, kEntrySizeField);
    forge_keeping_crc(&bytes, offset, size);
    ASSERT_EQ(::pwrite(fd, bytes.data() + offset, size, offset), static_cast<ssize_t>(size));
  };
}

// On a camera that trusts a key, whatever happens to the signed package
// after the signature check, nothing but its signed bytes reaches uboot and
// the AI partition, the boot bank moves only to signed kernel and root
// filesystem bytes, and a change found before the first erase erases
// nothing.
TEST_F(PackageChangeTest, SignedBytesOnly) {
  const TestKey release = test_key(1);
  FakePlatform keys;
  const Bytes original = signed_with(keys, road_package(), release);
  const Bytes other_signed = signed_with(keys, below_floor_package(false), release);
  const Bytes other_unsigned = below_floor_package(false);

  // The flash after a clean installation of the original.
  Scenario clean;
  clean.package = original;
  clean.trusted = &release;
  const Outcome reference = run_scenario(clean);
  ASSERT_EQ(reference.status, 0) << reference.err;

  const auto replace_by = [](const Bytes& bytes) {
    return [bytes](FakePlatform& f, int, const Bytes&) { rewrite(f, bytes); };
  };
  const Change changes[] = {
      {"kernel, CRC kept", kRemoveLog, forge_slot(SLOT_KER), 254, true},
      {"root filesystem, CRC kept", kRemoveLog, forge_slot(SLOT_FS), 254, true},
      {"bootloader, CRC kept", kRemoveLog, forge_slot(SLOT_BLD), 254, true},
      {"AI image, CRC kept", kRemoveLog, forge_slot(SLOT_AI), 254, true},
      {"another signed package", kRemoveLog, replace_by(other_signed), 254, true},
      {"an unsigned package", kRemoveLog, replace_by(other_unsigned), 254, true},
      {"kernel after uboot, CRC kept", kEraseKer2, forge_slot(SLOT_KER), 0x0E, false},
      {"root filesystem after uboot, CRC kept", kEraseKer2, forge_slot(SLOT_FS), 0x0E, false},
      {"AI image after uboot, CRC kept", kEraseKer2, forge_slot(SLOT_AI), 0, false},
      {"bootloader after uboot, CRC kept", kEraseKer2, forge_slot(SLOT_BLD), 0, false},
      // Where the file's times do not show the write, the signed bytes are
      // still proved: in memory before the first erase, or as read back.
      {"kernel, CRC kept, times still", kRemoveLog, forge_slot(SLOT_KER), 0x0E, false, true},
      {"root filesystem, CRC kept, times still", kRemoveLog, forge_slot(SLOT_FS), 0x0E, false, true},
      {"bootloader, CRC kept, times still", kRemoveLog, forge_slot(SLOT_BLD), 254, true, true},
      {"AI image, CRC kept, times still", kRemoveLog, forge_slot(SLOT_AI), 254, true, true},
  };
  for (const Change& c : changes) {
    Scenario s;
    s.package = original;
    s.trusted = &release;
    s.command = c.command;
    s.still_file_times = c.still_file_times;
    s.change = [&c, &original](FakePlatform& f, int fd) { c.change(f, fd, original); };
    const Outcome o = run_scenario(s);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    // In-place partitions: as they were, or the signed bytes.
    for (const char* dev : {road::kUboot, road::kAi}) {
      EXPECT_TRUE(o.after.at(dev) == o.before.at(dev) || o.after.at(dev) == reference.after.at(dev))
          << c.name << ": " << dev;
    }
    if (o.status == 0) {
      EXPECT_TRUE(o.after == reference.after) << c.name;
    } else {
      EXPECT_EQ(o.boot.bootargs, road::kBootargsFs1) << c.name;
      EXPECT_EQ(o.boot.bootcmd, road::kBootcmdKer1) << c.name;
    }
    if (c.before_erase) {
      EXPECT_EQ(o.erases, 0) << c.name;
      EXPECT_EQ(changed_devices(o.at_change, o.after), "") << c.name;
    }
  }
}

// On a camera that trusts a key the extraction hands out only the signed
// command: bytes written over it through a descriptor kept from before the
// hand-over, after the signature check and keeping its CRC-32 (whether the
// file's times show the write or not), are refused before the rename, and
// nothing is put at /dev/shm/update nor left beside it. Without keys the
// extraction is what it was: the CRC-32 alone.
TEST_F(PackageChangeTest, SignedCommandOnly) {
  const TestKey release = test_key(1);
  FakePlatform keys;
  const Bytes original = signed_with(keys, road_package(), release);
  const uint32_t offset = entry_field(original, SLOT_CMD, kEntryOffsetField);
  const uint32_t size = entry_field(original, SLOT_CMD, kEntrySizeField);
  Bytes forged = original;
  forge_keeping_crc(&forged, offset, size);
  const auto command_of = [offset, size](const Bytes& b) {
    const auto first = b.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::string(first, first + static_cast<std::ptrdiff_t>(size));
  };
  const auto forge = [&forged, offset, size](FakePlatform&, int fd) {
    ASSERT_EQ(::pwrite(fd, forged.data() + offset, size, offset), static_cast<ssize_t>(size));
  };
  struct Case {
    const char* name;
    const TestKey* trusted;
    bool changed;
    bool still_file_times;
    int status;
    std::string extracted;
  };
  const Case cases[] = {
      {"trusted key, command rewritten keeping its CRC", &release, true, false, 255, "<absent>"},
      {"trusted key, the same, times still", &release, true, true, 255, "<absent>"},
      {"trusted key, unchanged", &release, false, false, 0, command_of(original)},
      {"no keys, command rewritten keeping its CRC", nullptr, true, false, 0, command_of(forged)},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.package = original;
    s.trusted = c.trusted;
    s.words = {"-a"};
    // When the extraction creates its copy beside /dev/shm/update.
    s.created = "/dev/shm/.update.";
    s.still_file_times = c.still_file_times;
    s.change = c.changed ? std::function<void(FakePlatform&, int)>(forge) : [](FakePlatform&, int) {};
    const Outcome o = run_scenario(s);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    EXPECT_TRUE(o.extracted == c.extracted) << c.name;
    EXPECT_EQ(o.shm, (std::vector<std::string>{c.status == 0 ? "update" : "", "updateFM.bin"})) << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(contains(o.err, "check_img_crc cmd failed\n")) << c.name << "\n" << o.err;
      EXPECT_EQ(o.log.substr(0, 3), "-1\n") << c.name;
      EXPECT_EQ(o.log.substr(256, 25), "check_img_crc cmd failed\n") << c.name;
    }
  }
}

// The kernel rewritten after the check through a shared mapping: the
// file's stamp cannot see it (times still), so the forged kernel reaches
// ker2 and fails its read-back proof. The boot bank stays, and so does the
// bank's name in upfw_unproved: `update -S 2` refuses it, writing and
// rebooting nothing, while the running bank can still be chosen. A power
// loss in the middle of the kernel's write leaves the bank named the same
// way. A signed installation that proves every byte takes the name off in
// the write that moves the boot texts.
TEST_F(PackageChangeTest, UnprovedBankIsNotSwitchedTo) {
  const TestKey release = test_key(1);
  FakePlatform keys;
  const Bytes original = signed_with(keys, road_package(), release);
  const std::string refusal = "Bank 2 holds bytes not proved signed (upfw_unproved); install a signed package first!\n";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&, int fd)> change;
    const char* command;
    bool still_file_times;
    int status;  // of the installation; -1: any failure
  };
  const auto forge_kernel = [&original](FakePlatform& f, int fd) { forge_slot(SLOT_KER)(f, fd, original); };
  const auto cut_power = [](FakePlatform& f, int) { f.power_budget = 3; };
  const Case cases[] = {
      {"kernel forged through a mapping", forge_kernel, kRemoveLog, true, 0x0E},
      {"power lost while ker2 is written", cut_power, kEraseKer2, false, -1},
  };
  for (const Case& c : cases) {
    Scenario s;
    s.package = original;
    s.trusted = &release;
    s.command = c.command;
    s.still_file_times = c.still_file_times;
    s.change = c.change;
    s.then = {{"-S", "2"}, {"-S", "1"}};
    const Outcome o = run_scenario(s);
    if (c.status >= 0) {
      EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    } else {
      EXPECT_NE(o.status, 0) << c.name;
    }
    EXPECT_EQ(o.unproved, "2") << c.name;
    ASSERT_EQ(o.later.size(), 2u);
    EXPECT_EQ(o.later[0].status, 255) << c.name;
    EXPECT_TRUE(contains(o.later[0].err, refusal)) << c.name << "\n" << o.later[0].err;
    EXPECT_EQ(o.rebooted, (std::vector<bool>{false, true})) << c.name;
    EXPECT_EQ(o.boot.bootcmd, road::kBootcmdKer1) << c.name;
  }

  // The name cannot be written: the run ends before its first erase, as a
  // failed write of the boot texts ends it (18).
  Scenario unwritable;
  unwritable.package = original;
  unwritable.trusted = &release;
  unwritable.command = kRemoveLog;
  unwritable.change = [](FakePlatform& f, int) {
    f.flash("/dev/mtd1")->fail_write = EIO;
    f.flash("/dev/mtd2")->fail_write = EIO;
  };
  const Outcome refused = run_scenario(unwritable);
  EXPECT_EQ(refused.status, 18) << refused.err;
  EXPECT_TRUE(contains(refused.err, "Cannot mark bank 2 unproved before writing it!\n")) << refused.err;
  EXPECT_EQ(refused.erases, 0);
  for (const char* dev : {road::kUboot, road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi}) {
    EXPECT_TRUE(refused.after.at(dev) == refused.at_change.at(dev)) << dev;
  }

  Scenario clean;
  clean.package = original;
  clean.trusted = &release;
  clean.then = {{"-S", "1"}, {"-S", "2"}};
  const Outcome o = run_scenario(clean);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.unproved, "<absent>");
  EXPECT_EQ(o.rebooted, (std::vector<bool>{true, true}));
  EXPECT_EQ(o.boot.bootcmd, road::kBootcmdKer2);
}

}  // namespace
