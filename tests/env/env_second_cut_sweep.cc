// A second power cut. The single-cut sweep starts from two identical valid
// copies, from which either write order survives. Here the first change is
// cut at every flash operation, and from every distinct state that leaves
// on flash (the other copy torn, the current copy torn, a valid copy with
// new data beside a valid old one, counters just before and across the
// wrap) the next change is cut at every flash operation again.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "env/env.h"
#include "env_test_util.h"

namespace {

using namespace envtest;

const EnvVars kSeedVars{{"bootargs", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1"},
                        {"bootcmd", "nand read 0x82000000 ker1 0x600000;bootm 0x82000000"},
                        {"bootdelay", "1"}};
constexpr char kFirstValue[] = "nand read 0x82000000 ker2 0x600000;bootm 0x82000000";  // bootcmd
constexpr char kSecondValue[] = "7";                                                   // bootdelay

// vars after a set of name: the old entry goes, the new one ends the list.
EnvVars with_set(EnvVars vars, const std::string& name, const std::string& value) {
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (it->first == name) {
      vars.erase(it);
      break;
    }
  }
  vars.emplace_back(name, value);
  return vars;
}

struct Seed {
  const char* name;
  bool nand;
  uint8_t f0, f1;  // flag bytes of the two identical copies of kSeedVars
};
void PrintTo(const Seed& s, std::ostream* os) { *os << s.name; }

struct FlashState {
  std::vector<uint8_t> dev[2];
};

// What a fresh load found.
struct Found {
  int rc = -1;
  bool is_default = false;
  std::string err;
  EnvVars vars;
};

class EnvSecondCutTest : public PlatformTest, public ::testing::WithParamInterface<Seed> {
 protected:
  void SetUp() override {
    add_env_devices(fake, GetParam().nand);
    put_env_copy(fake, "/dev/mtd1", kSeedVars, GetParam().f0);
    put_env_copy(fake, "/dev/mtd2", kSeedVars, GetParam().f1);
    fill_behind(fake, "/dev/mtd1", 1);
    fill_behind(fake, "/dev/mtd2", 2);
  }

  FlashState save() { return FlashState{{fake.flash("/dev/mtd1")->data, fake.flash("/dev/mtd2")->data}}; }
  void put(const FlashState& s) {
    fake.flash("/dev/mtd1")->data = s.dev[0];
    fake.flash("/dev/mtd2")->data = s.dev[1];
  }

  // A fresh process with the power on loads what flash holds.
  Found load() {
    fake.restore_power();
    new_run();
    Found f;
    {
      OutputCapture cap;
      f.rc = result_code(hs_env_load(env));
      f.err = cap.err();
    }
    f.is_default = env_is_default(env);
    f.vars = loaded_vars(env);
    return f;
  }

  // From flash state s, loads and sets name with the power failing after
  // budget flash operations (-1: never); flash is left as the cut left it.
  // Returns the operations the set used.
  uint64_t change_from(const FlashState& s, const char* name, const char* value, int64_t budget) {
    put(s);
    Found f = load();
    EXPECT_EQ(f.rc, 0);
    OutputCapture cap;
    fake.flash_ops = 0;
    fake.power_budget = budget;
    (void)hs_setenv(env, name, value);
    const uint64_t ops = fake.flash_ops;
    fake.restore_power();
    return ops;
  }

  // Signature of a flash state as a load sees it: each copy's CRC validity,
  // flag byte and variables. Torn copies differ only in their torn bytes.
  std::string signature() {
    std::string sig;
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
      bool ok = false;
      uint8_t flag = 0;
      const EnvVars vars = read_env_copy(fake, dev, &ok, &flag);
      sig += ok ? "valid " : "torn ";
      sig += std::to_string(flag) + " ";
      for (const auto& [n, v] : vars) sig += n + "=" + v + ";";
      sig += "|";
    }
    return sig;
  }

  // Every cut of one change from start: each load finds before or after
  // (never the default, never a mix), and once a cut gave after no later
  // cut gives before. Returns (cut points, before seen, after seen).
  std::tuple<uint64_t, int, int> sweep(const FlashState& start, const char* name, const char* value,
                                       const EnvVars& before, const EnvVars& after, const std::string& what) {
    const uint64_t ops = change_from(start, name, value, -1);
    EXPECT_GT(ops, 0u) << what;
    int before_seen = 0, after_seen = 0;
    for (uint64_t cut = 0; cut <= ops; ++cut) {
      change_from(start, name, value, static_cast<int64_t>(cut));
      const Found f = load();
      const std::string where = what + ", cut after " + std::to_string(cut) + " of " + std::to_string(ops);
      if (f.rc != 0 || f.is_default || !f.err.empty()) {
        ADD_FAILURE() << where << ": load " << f.rc << (f.is_default ? " default" : "") << " " << f.err;
        return {ops + 1, before_seen, after_seen};
      }
      if (f.vars == after) {
        ++after_seen;
      } else if (f.vars == before) {
        if (after_seen > 0) {
          ADD_FAILURE() << where << ": the environment before the change came back after the new one";
          return {ops + 1, before_seen, after_seen};
        }
        ++before_seen;
      } else {
        ADD_FAILURE() << where << ": neither the environment before nor after the change";
        return {ops + 1, before_seen, after_seen};
      }
    }
    EXPECT_GT(after_seen, 0) << what;
    return {ops + 1, before_seen, after_seen};
  }
};

// Every state a single cut can leave, followed by a second change cut at
// every flash operation: a fresh load finds the complete environment of
// before or after the second change, and never goes back once it found the
// new one.
TEST_P(EnvSecondCutTest, EveryCutAfterAnEarlierCutLeavesOldOrNew) {
  const FlashState seed = save();
  const EnvVars first_new = with_set(kSeedVars, "bootcmd", kFirstValue);

  // The first change, cut at every operation. Consecutive cuts that leave
  // the same signature are one state; its first and last cut points stand
  // for it (they differ in how far the torn copy got).
  const uint64_t ops1 = change_from(seed, "bootcmd", kFirstValue, -1);
  std::vector<uint64_t> starts;
  std::string last_sig;
  for (uint64_t cut = 0; cut < ops1; ++cut) {
    change_from(seed, "bootcmd", kFirstValue, static_cast<int64_t>(cut));
    const std::string sig = signature();
    if (sig != last_sig) {
      if (!starts.empty() && starts.back() != cut - 1) starts.push_back(cut - 1);
      starts.push_back(cut);
      last_sig = sig;
    }
  }
  if (starts.back() != ops1 - 1) starts.push_back(ops1 - 1);

  uint64_t cut_points = 0;
  for (uint64_t first : starts) {
    change_from(seed, "bootcmd", kFirstValue, static_cast<int64_t>(first));
    const std::string sig = signature();
    const FlashState damaged = save();
    const Found start = load();
    ASSERT_EQ(start.rc, 0);
    ASSERT_FALSE(start.is_default) << "first cut " << first;
    ASSERT_TRUE(start.vars == kSeedVars || start.vars == first_new) << "first cut " << first;
    const auto [points, before, after] =
        sweep(damaged, "bootdelay", kSecondValue, start.vars, with_set(start.vars, "bootdelay", kSecondValue),
              "first cut " + std::to_string(first) + " (" + sig + ")");
    if (HasFailure()) return;
    cut_points += points;
  }
  std::printf("%s: %zu damaged states from %llu first cuts, %llu second cut points\n", GetParam().name, starts.size(),
              static_cast<unsigned long long>(ops1), static_cast<unsigned long long>(cut_points));
}

// NAND: /dev/mtd2 current at 254, so the first change writes 255 and 0 and
// the second crosses the wrap again from either side; /dev/mtd1 current at
// 255. NOR from either device.
INSTANTIATE_TEST_SUITE_P(Flash, EnvSecondCutTest,
                         ::testing::Values(Seed{"NandCurrent1Wrap", true, 1, 254},
                                           Seed{"NandCurrent0Wrap", true, 255, 253}, Seed{"NorCurrent0", false, 1, 0},
                                           Seed{"NorCurrent1", false, 0, 1}),
                         [](const ::testing::TestParamInfo<Seed>& p) { return std::string(p.param.name); });

}  // namespace
