#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "env/env.h"
#include "env_test_util.h"

namespace {

using namespace envtest;

const EnvVars kBankOne{{"bootargs", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1"},
                       {"bootcmd", "nand read 0x82000000 ker1 0x600000;bootm 0x82000000"},
                       {"bootdelay", "1"}};
const EnvVars kBankTwo{{"bootargs", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1"},
                       {"bootdelay", "1"},
                       {"bootcmd", "nand read 0x82000000 ker2 0x600000;bootm 0x82000000"}};

struct CutCase {
  const char* name;
  bool nand;
  uint8_t f0, f1;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The device a load of the seed selects.
const char* env_current_path(const CutCase& c) {
  const bool second =
      c.nand ? (c.f0 == 255 && c.f1 == 0) || (!(c.f0 == 0 && c.f1 == 255) && c.f1 > c.f0) : c.f0 == 0 && c.f1 == 1;
  return second ? "/dev/mtd2" : "/dev/mtd1";
}

class EnvPowerTest : public PlatformTest, public ::testing::WithParamInterface<CutCase> {
 protected:
  void SetUp() override {
    const CutCase& c = GetParam();
    add_env_devices(fake, c.nand);
    put_env_copy(fake, "/dev/mtd1", kBankOne, c.f0);
    put_env_copy(fake, "/dev/mtd2", kBankOne, c.f1);
    fill_behind(fake, "/dev/mtd1", 1);
    fill_behind(fake, "/dev/mtd2", 2);
    seeded_[0] = fake.flash("/dev/mtd1")->data;
    seeded_[1] = fake.flash("/dev/mtd2")->data;
  }

  // Back to the seeded flash with the power on, in a fresh process.
  void restart_from_seed() {
    fake.restore_power();
    fake.flash("/dev/mtd1")->data = seeded_[0];
    fake.flash("/dev/mtd2")->data = seeded_[1];
    new_run();
  }

  // Power back on after a cut, a fresh process, and its load: the load's
  // result, and its standard error in *err.
  int reload(std::string* err) {
    fake.restore_power();
    new_run();
    OutputCapture cap;
    const int loaded = result_code(hs_env_load(env));
    *err = cap.err();
    return loaded;
  }

  // Loads the seeded environment, so that every cut starts from it.
  void load_seed() {
    restart_from_seed();
    EnvError rc = EnvError::kNotLoaded;
    {
      OutputCapture cap;
      rc = hs_env_load(env);
    }
    ASSERT_EQ(rc, EnvError::kNone);
  }

  // Changes bootcmd with the power failing after budget flash operations
  // (-1: never). Returns the flash operations the change used.
  uint64_t change_with_cut(int64_t budget) {
    load_seed();
    OutputCapture cap;
    fake.flash_ops = 0;
    fake.power_budget = budget;
    (void)hs_setenv(env, "bootcmd", "nand read 0x82000000 ker2 0x600000;bootm 0x82000000");
    return fake.flash_ops;
  }

  std::vector<uint8_t> seeded_[2];
};

// Cutting the power at every flash operation of one change in turn, a fresh
// load always finds the complete old or the complete new environment, never
// the default and never a mix.
TEST_P(EnvPowerTest, EveryCutLeavesOldOrNew) {
  load_seed();
  const uint64_t ops = change_with_cut(-1);
  ASSERT_GT(ops, 0u);
  int old_seen = 0, new_seen = 0;
  for (uint64_t cut = 0; cut <= ops; ++cut) {
    change_with_cut(static_cast<int64_t>(cut));
    std::string err;
    const int loaded = reload(&err);
    ASSERT_EQ(loaded, 0) << "cut after " << cut << " of " << ops << ": " << err;
    ASSERT_FALSE(env_is_default(env)) << "cut after " << cut << " of " << ops;
    ASSERT_EQ(err, "") << "cut after " << cut;
    const EnvVars vars = loaded_vars(env);
    if (vars == kBankOne) {
      ++old_seen;
    } else {
      ASSERT_EQ(vars, kBankTwo) << "cut after " << cut << " of " << ops;
      ++new_seen;
    }
  }
  // Early cuts keep the old environment; the last round has no cut and is new.
  EXPECT_GT(old_seen, 0);
  EXPECT_EQ(loaded_vars(env), kBankTwo);
  std::printf("%s: %llu cut points, old %d, new %d\n", GetParam().name, static_cast<unsigned long long>(ops + 1),
              old_seen, new_seen);
}

// A write that only the other device took (the current device refused its
// erase), then, the device healthy again, the next write with the power
// cut at every flash operation. The other device holds the only copy of
// the change already reported as done, so it must not be erased first:
// after every cut a fresh load finds that change or the next one, never the
// environment from before it, never the default, and never goes back.
TEST_P(EnvPowerTest, EveryCutAfterAHalfDoneWriteKeepsTheReportedChange) {
  const CutCase& c = GetParam();
  const char* worn = env_current_path(c);
  const EnvVars kNext = [] {
    EnvVars v = kBankTwo;
    v.erase(v.begin() + 1);  // bootdelay moves to the end
    v.emplace_back("bootdelay", "7");
    return v;
  }();
  // Returns the flash operations of the second write.
  auto half_done_then_cut = [&](int64_t budget) -> uint64_t {
    load_seed();
    OutputCapture cap;
    fake.flash(worn)->fail_erase = EIO;
    EXPECT_EQ(hs_setenv(env, "bootcmd", "nand read 0x82000000 ker2 0x600000;bootm 0x82000000"), EnvError::kNone);
    fake.flash(worn)->fail_erase = 0;
    fake.flash_ops = 0;
    fake.power_budget = budget;
    (void)hs_setenv(env, "bootdelay", "7");
    return fake.flash_ops;
  };
  const uint64_t ops = half_done_then_cut(-1);
  ASSERT_GT(ops, 0u);
  int reported_seen = 0, next_seen = 0;
  for (uint64_t cut = 0; cut <= ops; ++cut) {
    half_done_then_cut(static_cast<int64_t>(cut));
    std::string err;
    const int loaded = reload(&err);
    const std::string where = "cut after " + std::to_string(cut) + " of " + std::to_string(ops);
    ASSERT_EQ(loaded, 0) << where << ": " << err;
    ASSERT_FALSE(env_is_default(env)) << where;
    const EnvVars vars = loaded_vars(env);
    if (vars == kNext) {
      ++next_seen;
    } else {
      ASSERT_EQ(vars, kBankTwo) << where << ": the change reported as done is lost";
      ASSERT_EQ(next_seen, 0) << where << ": the older environment came back";
      ++reported_seen;
    }
  }
  EXPECT_GT(reported_seen, 0);
  EXPECT_EQ(loaded_vars(env), kNext);
  std::printf("%s after a half-done write: %llu cut points, reported %d, next %d\n", c.name,
              static_cast<unsigned long long>(ops + 1), reported_seen, next_seen);
}

// NAND loads /dev/mtd2 with counter 254, so /dev/mtd1 is written first and
// the counters cross the wrap (255, then 0); NOR from either device.
INSTANTIATE_TEST_SUITE_P(Flash, EnvPowerTest,
                         ::testing::Values(CutCase{"NandCurrent1Wrap", true, 1, 254},
                                           CutCase{"NandCurrent0", true, 5, 4},
                                           CutCase{"NandCurrent0At255", true, 255, 254},
                                           CutCase{"NorCurrent0", false, 1, 0}, CutCase{"NorCurrent1", false, 0, 1}),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

}  // namespace
