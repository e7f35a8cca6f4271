// A small camera on the fake platform for whole-installation tests: the
// partitions found through /proc/mtd, a boot environment running bank 1,
// and a package from the mkupfw builder with bootloader, kernel, root
// filesystem and AI components.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/words.h"
#include "env/env.h"
#include "install/install.h"
#include "install/install_test_util.h"
#include "mkupfw.h"
#include "package/upfw.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace road {

constexpr char kPackagePath[] = "/dev/shm/updateFM.bin";

// Devices of the partitions, and sizes in erase blocks of kBlock.
constexpr char kUboot[] = "/dev/mtd0";
constexpr char kKer1[] = "/dev/mtd3";
constexpr char kKer2[] = "/dev/mtd4";
constexpr char kFs1[] = "/dev/mtd5";
constexpr char kFs2[] = "/dev/mtd6";
constexpr char kAi[] = "/dev/mtd10";

constexpr char kProcMtd[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00028000 00004000 \"uboot\"\n"
    "mtd1: 00100000 00020000 \"env1\"\n"
    "mtd2: 00100000 00020000 \"env2\"\n"
    "mtd3: 00010000 00004000 \"ker1\"\n"
    "mtd4: 00010000 00004000 \"ker2\"\n"
    "mtd5: 00020000 00004000 \"fs1\"\n"
    "mtd6: 00020000 00004000 \"fs2\"\n"
    "mtd7: 00020000 00004000 \"cfg\"\n"
    "mtd8: 00020000 00004000 \"oem\"\n"
    "mtd9: 00020000 00004000 \"rsd\"\n"
    "mtd10: 00010000 00004000 \"ai\"\n";

constexpr char kCmdlineFs1[] = "mem=512M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs";
constexpr char kBootargsFs1[] = "mem=512M console=ttyAMA0,115200 ubi.mtd=fs1 ip=dhcp root=ubi0:rootfs rootfstype=ubifs";
constexpr char kBootargsFs2[] = "mem=512M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs";
constexpr char kBootcmdKer1[] = "nand read 0x82000000 ker1 0x10000; bootm 0x82000000";
constexpr char kBootcmdKer2[] = "nand read 0x82000000 ker2 0x10000; bootm 0x82000000";

// Installed before the run: bootloader of memory variant 5.
constexpr uint32_t kOldUbootVer = 0x01000503;
constexpr uint32_t kOldFsVer = 0x2D07004E;

// The package.
constexpr uint32_t kBldVer = 0x01000504;   // variant 5, newer
constexpr uint32_t kBld2Ver = 0x01000404;  // variant 4: skipped
constexpr uint32_t kKerVer = 0x04090001;
constexpr uint32_t kFsVer = 0x2D07004F;
constexpr uint32_t kAiVer = 0x00010002;
constexpr uint32_t kDate = 0x07E5091B;
constexpr uint64_t kAiMask = 1u << 2;
constexpr uint32_t kFsBadBlock = 1;  // inside the root filesystem's target area

struct Camera {
  MkPackage package;
  std::vector<uint8_t> image;  // the package file's bytes
};

inline MkPackage default_package() {
  MkPackage p;
  p.slots[SLOT_CMD].data = pattern(3000, 10);
  p.slots[SLOT_BLD].data = pattern(5000, 11);
  p.slots[SLOT_BLD].version = kBldVer;
  p.slots[SLOT_BLD].date = kDate;
  p.slots[SLOT_KER].data = pattern(3 * kPage, 12);
  p.slots[SLOT_KER].version = kKerVer;
  p.slots[SLOT_KER].date = kDate;
  p.slots[SLOT_KER].addr = 0x82000000;
  p.slots[SLOT_KER].flag = 0x3;
  p.slots[SLOT_FS].data = pattern(20 * kPage, 13);
  p.slots[SLOT_FS].version = kFsVer;
  p.slots[SLOT_FS].date = kDate;
  p.slots[SLOT_BLD2].data = pattern(5000, 15);
  p.slots[SLOT_BLD2].version = kBld2Ver;
  p.slots[SLOT_BLD2].date = kDate;
  p.slots[SLOT_AI].data = pattern(kPage + 10, 16);
  p.slots[SLOT_AI].version = kAiVer;
  p.slots[SLOT_AI].date = kDate;
  p.ai_mask = kAiMask;
  return p;
}

inline std::string record_text(const char* name, uint32_t ver, uint32_t size, uint32_t date) {
  char text[128];
  snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, ver, size, date);
  return text;
}

inline EnvVars default_env() {
  return {
      {"bootdelay", "1"},
      {"bootargs", kBootargsFs1},
      {"bootcmd", kBootcmdKer1},
      {"uboot", record_text("uboot", kOldUbootVer, 0x20000, 0x07E50101)},
      {"ker1", record_text("ker1", 0x04090000, 0x6000, 0x07E50101)},
      {"fs1", record_text("fs1", kOldFsVer, 0x28000, 0x07E50101)},
      {"ai", record_text("ai", 0x00010001, 0x1000, 0x07E50101)},
  };
}

// Lays out partitions, environment, steering files and the package on
// fake. The environment devices are NAND as on
// the camera, or NOR where a test needs few flash operations per write.
inline void build(FakePlatform& fake, const MkPackage& package, const EnvVars& env = default_env(),
                  bool nand_env = true) {
  fake.add_nand(kUboot, 10 * kBlock, kBlock);
  fake.add_nand(kKer1, 4 * kBlock, kBlock);
  fake.add_nand(kKer2, 4 * kBlock, kBlock);
  fake.add_nand(kFs1, 8 * kBlock, kBlock);
  fake.add_nand(kFs2, 8 * kBlock, kBlock).mark_bad(kFsBadBlock);
  fake.add_nand(kAi, 4 * kBlock, kBlock);
  add_env_devices(fake, nand_env);
  put_env(fake, env);
  fake.write_file("/proc/mtd", kProcMtd);
  fake.write_file("/proc/cmdline", kCmdlineFs1);
  fake.write_file("/tmp/ai_type", "2\n");
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_EQ(mkupfw_build(package, &image, &error), 0) << error;
  fake.write_file(kPackagePath, as_text(image));
}

// Loads env as the run does, quietly.
inline void load_env(EnvStore& env) {
  OutputCapture quiet;
  hs_env_load(env);
}

// Runs the installation with env (loaded) and its platform as a run does,
// the package opened once, its output captured; the installation's code.
inline int install(EnvStore& env, std::string* out = nullptr, std::string* err = nullptr) {
  OutputCapture capture;
  UpfwPackage package(env.platform);
  (void)upfw_package_open(kPackagePath, &package);
  const int rc = UPFW_run_update(env, &package).code();
  if (out != nullptr) *out = capture.out();
  if (err != nullptr) *err = capture.err();
  return rc;
}

// The component bytes of slot as the package carries them (padded).
inline std::vector<uint8_t> component(const MkPackage& package, int slot) {
  std::vector<uint8_t> image;
  std::string error;
  mkupfw_build(package, &image, &error);
  const uint8_t* entry = image.data() + static_cast<size_t>(slot) * kUpfwEntrySize;
  const uint32_t offset = get_le32(entry + kEntryOffsetField);
  const uint32_t size = get_le32(entry + kEntrySizeField);
  const auto from = image.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(size));
}

// The environment as a fresh load finds it on flash.
struct LoadedEnv {
  bool is_default;  // no valid copy: the built-in default was loaded
  std::string bootargs, bootcmd;
  std::map<std::string, std::string> records;
};

inline LoadedEnv reload(Platform& p) {
  EnvStore env(p);
  OutputCapture quiet;
  hs_env_load(env);
  LoadedEnv s;
  s.is_default = env_is_default(env);
  auto get = [&env](const char* name) {
    const char* v = hs_getenv(env, name);
    return v == nullptr ? std::string("(none)") : std::string(v);
  };
  s.bootargs = get("bootargs");
  s.bootcmd = get("bootcmd");
  for (const char* name : kPartNames) s.records[name] = get(name);
  return s;
}

// zlib's CRC-32 of bytes, as the package header holds it.
inline uint32_t zcrc(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The package at kPackagePath with one byte of a component's data changed.
inline void damage(FakePlatform& f, int slot) {
  std::string image = f.read_file(kPackagePath);
  const uint32_t offset =
      get_le32(reinterpret_cast<const uint8_t*>(image.data()) + static_cast<size_t>(slot) * kUpfwEntrySize);
  image[offset + 5] ^= 0x01;
  f.write_file(kPackagePath, image);
}

// A component made shorter than its pages, its CRC made to match: what a
// builder that does not pad would give.
inline void unpad(FakePlatform& f, int slot, uint32_t cut) {
  std::string image = f.read_file(kPackagePath);
  uint8_t* entry = reinterpret_cast<uint8_t*>(image.data()) + static_cast<size_t>(slot) * kUpfwEntrySize;
  const uint32_t offset = get_le32(entry + kEntryOffsetField);
  const uint32_t size = get_le32(entry + kEntrySizeField) - cut;
  put_le32(entry + kEntrySizeField, size);
  const auto from = image.begin() + static_cast<std::ptrdiff_t>(offset);
  put_le32(entry + kEntryCrcField, zcrc(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(size))));
  f.write_file(kPackagePath, image);
}

// Everything a run could leave behind on the road camera: every flash
// device's bytes and every file under the fake's root (its kind and mode,
// and a regular file's bytes), by path.
struct Snapshot {
  std::map<std::string, std::vector<uint8_t>> flash;
  std::map<std::string, std::string> files;
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot snapshot(FakePlatform& f) {
  Snapshot s;
  for (const char* dev : {kUboot, "/dev/mtd1", "/dev/mtd2", kKer1, kKer2, kFs1, kFs2, kAi}) {
    s.flash[dev] = f.flash(dev)->data;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.root())) {
    const std::string path = e.path().string().substr(f.root().size());
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << path;
    std::string entry = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      entry += bytes.str();
    }
    s.files[path] = entry;
  }
  return s;
}

}  // namespace road
