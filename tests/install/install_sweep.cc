// The long installation sweeps: the power cut at every page of every
// environment write (the camera's NAND environment devices), and a bit
// flipped in every page the installation programs or reads back.
#include <string>
#include <vector>

#include "install/power_cut_sweep.h"

namespace {

using namespace road;

bool is_env_device(const FakeFlash& f) { return f.path == "/dev/mtd1" || f.path == "/dev/mtd2"; }

// The component bit of a failure code, by the partition written.
int component_bit(const std::string& dev) {
  if (dev == kUboot) return 0x100;
  if (dev == kKer2) return 0x200;
  if (dev == kFs2) return 0x400;
  if (dev == kAi) return 0x80;
  return 0;
}

// The partition record a device's component goes to.
const char* record_name(const std::string& dev) {
  if (dev == kUboot) return "uboot";
  if (dev == kKer2) return "ker2";
  if (dev == kFs2) return "fs2";
  if (dev == kAi) return "ai";
  return "";
}

constexpr int kCrcMismatch = 14;

enum class FlipAt { kProgram, kReadBack };

class InstallSweepTest : public PlatformTest {
 protected:
  MkPackage package = default_package();
};

// The installation sweep with the camera's NAND environment devices: every
// page of every record and boot-argument write is a cut point of its own.
TEST_F(InstallSweepTest, EveryCutWithNandEnvironmentLeavesOneVerifiedBank) {
  SweepCount count;
  sweep_every_cut(package, /*nand_env=*/true, &count);
  printf("power-cut sweep, NAND environment: %zu cut points tried, %d left the old bank, %d the new bank\n", count.cuts,
         count.old_bank, count.new_bank);
}

// A camera whose flash corrupts one page of a partition: the n-th page
// programmed into (or read back from) a partition gets one bit flipped.
struct FlipRig {
  FlipRig(const MkPackage& package, FlipAt at, int n) : env(fake) {
    build(fake, package, default_env(), /*nand_env=*/true);
    load_env(env);
    FakePlatform::FlashBytesHook flip = [this, n](FakeFlash& f, uint64_t, uint8_t* bytes, size_t count) {
      if (is_env_device(f) || count == 0) return;
      if (seen++ != n) return;
      bytes[(static_cast<size_t>(n) * 131) % count] ^= static_cast<uint8_t>(1u << (n % 8));
      flipped_dev = f.path;
    };
    (at == FlipAt::kProgram ? fake.after_program : fake.after_read) = flip;
  }
  FakePlatform fake;
  EnvStore env;  // the installation's
  int seen = 0;
  std::string flipped_dev;
};

// At every page that the installation programs into a partition, and at
// every page it reads back, one flipped bit: the read-back's CRC catches
// it, the run ends with the CRC mismatch of that component, the boot
// arguments still name the running bank, and the partition's record is the
// one it had before.
TEST_F(InstallSweepTest, EveryCorruptedPageIsCaught) {
  const LoadedEnv before = [&] {
    FlipRig plain(package, FlipAt::kProgram, -1);
    return reload(plain.fake);
  }();
  for (FlipAt at : {FlipAt::kProgram, FlipAt::kReadBack}) {
    const char* what = at == FlipAt::kProgram ? "program" : "read-back";
    int pages = 0;
    {
      FlipRig reference(package, at, -1);
      ASSERT_EQ(install(reference.env), 0);
      pages = reference.seen;
    }
    ASSERT_GT(pages, 0);
    for (int n = 0; n < pages; ++n) {
      FlipRig rig(package, at, n);
      const int rc = install(rig.env);
      ASSERT_FALSE(rig.flipped_dev.empty()) << what << " page " << n;
      const std::string where = std::string(what) + " page " + std::to_string(n) + " of " + std::to_string(pages) +
                                " (" + rig.flipped_dev + ")";
      EXPECT_EQ(rc, kCrcMismatch | component_bit(rig.flipped_dev)) << where;
      const LoadedEnv after = reload(rig.fake);
      EXPECT_EQ(after.bootargs, kBootargsFs1) << where;
      EXPECT_EQ(after.bootcmd, kBootcmdKer1) << where;
      const char* record = record_name(rig.flipped_dev);
      EXPECT_EQ(after.records.at(record), before.records.at(record)) << where;
      if (HasFailure()) return;
    }
    printf("bit-flip sweep: %d pages corrupted at %s, every one caught\n", pages, what);
  }
}

}  // namespace
