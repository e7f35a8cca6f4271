// Trial boots in whole runs on the road camera: every stage of a trial by
// every operation, and power cuts in the writes that start and end one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "install/road_fixture.h"
#include "install/trial_boot.h"
#include "support/test_keys.h"

namespace {

using Json = nlohmann::json;

constexpr char kCmdlineFs2[] = "mem=512M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs";
constexpr char kAlt[] = "setenv bootargs \"${upfw_prevargs}\"; run upfw_prevcmd";
constexpr const char* kTrialNames[] = {"upgrade_available", "bootcount",     "bootlimit",
                                       "altbootcmd",        "upfw_prevargs", "upfw_prevcmd"};

// The environment of the road camera after a trial installation of bank 2
// with a limit of 3, at bootcount `count`.
EnvVars trial_env(const std::string& count) {
  EnvVars env = road::default_env();
  for (auto& [name, value] : env) {
    if (name == "bootargs") value = road::kBootargsFs2;
    if (name == "bootcmd") value = road::kBootcmdKer2;
  }
  env.insert(env.end(), {{"upfw_prevargs", road::kBootargsFs1},
                         {"upfw_prevcmd", road::kBootcmdKer1},
                         {"altbootcmd", kAlt},
                         {"bootlimit", "3"},
                         {"bootcount", count},
                         {"upgrade_available", "1"}});
  return env;
}

// The road camera in one stage of a trial: its environment and the bank it
// runs; /etc/upfw/trial-boots holds 3.
class TrialCamera {
 public:
  TrialCamera(const EnvVars& env, int running, bool trial_file = true) {
    road::build(f, road::default_package(), env);
    f.write_file("/proc/cmdline", running == 2 ? kCmdlineFs2 : road::kCmdlineFs1);
    if (trial_file) f.write_file(kTrialBootsPath, "3\n");
  }
  ~TrialCamera() = default;
  TrialCamera(const TrialCamera&) = delete;
  TrialCamera& operator=(const TrialCamera&) = delete;

  RunResult run(const std::vector<std::string>& words) { return run_update(&f, words); }

  // The environment a boot would load now: every variable of the copy
  // the store selects.
  std::map<std::string, std::string> env() {
    EnvStore store(f);
    OutputCapture quiet;
    EXPECT_EQ(hs_env_load(store), EnvError::kNone);
    EXPECT_FALSE(env_is_default(store));
    std::map<std::string, std::string> vars;
    for (const char* name : {"bootargs", "bootcmd", "upgrade_available", "bootcount", "bootlimit", "altbootcmd",
                             "upfw_prevargs", "upfw_prevcmd", "sn"}) {
      const char* v = hs_getenv(store, name);
      if (v != nullptr) vars[name] = v;
    }
    return vars;
  }

  FakePlatform f;
};

// Every flash device's bytes: what a refused run must leave as it was.
using FlashBytes = std::map<std::string, std::vector<uint8_t>>;
FlashBytes flash_bytes(FakePlatform& f) {
  FlashBytes all;
  for (const char* dev :
       {road::kUboot, "/dev/mtd1", "/dev/mtd2", road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi}) {
    all[dev] = f.flash(dev)->data;
  }
  return all;
}

// The flash operations where one stage of a write hands over to the next:
// the first, second and last operation of every erase and write request of
// the environment devices at the end of log (the last `span` of its
// `total` operations), and the ends. Each request stands for its block
// erases (128 KiB) or page programs (2 KiB).
std::set<uint64_t> cut_points(const std::vector<std::string>& log, uint64_t span, uint64_t total) {
  std::set<uint64_t> cuts = {total - span, total - 1, total};
  uint64_t end = total;
  for (auto it = log.rbegin(); it != log.rend() && total - end < span; ++it) {
    std::istringstream words(*it);
    std::string k;
    std::string dev;
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!(words >> k >> dev >> std::hex >> offset >> length)) continue;
    if (k != "erase" && k != "write") continue;
    EXPECT_TRUE(dev == "/dev/mtd1" || dev == "/dev/mtd2") << *it;
    const uint64_t ops = length / (k == "erase" ? 0x20000 : 2048);
    if (ops == 0) continue;
    const uint64_t first = end - ops;
    cuts.insert({first, first + 1, end - 1, end});
    end = first;
  }
  EXPECT_EQ(total - end, span);
  return cuts;
}

bool has_trial_vars(const std::map<std::string, std::string>& env) {
  for (const char* n : kTrialNames) {
    if (env.count(n) != 0) return true;
  }
  return false;
}

// The stages of a trial: as the camera's environment and running bank
// make them.
struct Stage {
  const char* name;
  EnvVars env;
  int running;
  bool pending;
};

std::vector<Stage> stages() {
  EnvVars confirmed = road::default_env();
  for (auto& [name, value] : confirmed) {
    if (name == "bootargs") value = road::kBootargsFs2;
    if (name == "bootcmd") value = road::kBootcmdKer2;
  }
  return {
      {"no trial", road::default_env(), 1, false}, {"installed, boot 0 of 3", trial_env("0"), 1, true},
      {"boot 1 of 3", trial_env("1"), 2, true},    {"boot 2 of 3", trial_env("2"), 2, true},
      {"boot 3 of 3", trial_env("3"), 2, true},    {"fell back", trial_env("4"), 1, true},
      {"confirmed", confirmed, 2, false},
  };
}

// --status: the boot state of every stage.
TEST(TrialBootRun, StatusShowsEveryStage) {
  const char* want[] = {"confirmed", "trial", "trial", "trial", "trial", "fell_back", "confirmed"};
  const int boot[] = {-1, 0, 1, 2, 3, 4, -1};
  int i = 0;
  for (const Stage& s : stages()) {
    TrialCamera c(s.env, s.running);
    const RunResult r = c.run({"--status"});
    ASSERT_EQ(r.status, 0) << s.name << r.err;
    const Json d = Json::parse(r.out);
    EXPECT_EQ(d["format"], 1);
    EXPECT_EQ(d["trial_boots"]["limit"], 3) << s.name;
    EXPECT_EQ(d["boot_state"]["state"], want[i]) << s.name;
    if (boot[i] < 0) {
      EXPECT_TRUE(d["boot_state"]["bank"].is_null()) << s.name;
      EXPECT_TRUE(d["boot_state"]["boot"].is_null()) << s.name;
    } else {
      EXPECT_EQ(d["boot_state"]["bank"], 2) << s.name;
      EXPECT_EQ(d["boot_state"]["boot"], boot[i]) << s.name;
      EXPECT_EQ(d["boot_state"]["limit"], 3) << s.name;
    }
    EXPECT_FALSE(d["boot_state"]["text"].get<std::string>().empty());
    ++i;
  }
}

// -u and --plan: refused with their own code, before anything changes,
// while a trial is pending; allowed otherwise.
TEST(TrialBootRun, InstallAndPlanRefusedWhileATrialIsPending) {
  for (const Stage& s : stages()) {
    TrialCamera c(s.env, s.running);
    const RunResult plan = c.run({"--plan"});
    if (s.pending) {
      EXPECT_EQ(plan.status, 233) << s.name << plan.err;
      EXPECT_TRUE(plan.out.find("refused by the trial boot check (a trial is pending (") != std::string::npos)
          << s.name << plan.out;
      const RunResult json = c.run({"--plan", "--json"});
      EXPECT_EQ(Json::parse(json.out)["refused_by"]["check"], "trial_boot") << s.name;
    } else {
      EXPECT_EQ(plan.status, 0) << s.name << plan.err;
    }
    c.f.write_file(kLog, "old result");
    const FlashBytes before = flash_bytes(c.f);
    c.f.commands.clear();
    const RunResult r = c.run({"-u"});
    if (!s.pending) {
      EXPECT_EQ(r.status, 0) << s.name << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 233) << s.name << r.err;  // -23
    const std::string text = c.f.read_file(kLog).substr(256);
    EXPECT_EQ(text.rfind("Trial boot check failed: a trial is pending (", 0), 0u) << s.name << text;
    EXPECT_EQ(c.f.read_file(kLog).substr(0, 4), std::string("-23\n")) << s.name;
    EXPECT_TRUE(c.f.commands.empty()) << s.name;
    c.f.write_file(kLog, "old result");
    EXPECT_TRUE(flash_bytes(c.f) == before) << s.name << ": something changed";
  }
}

// --mark-good in every stage: what it leaves in the environment, its
// result and the result log.
TEST(TrialBootRun, MarkGoodInEveryStage) {
  for (const Stage& s : stages()) {
    TrialCamera c(s.env, s.running);
    const auto env_before = c.env();
    c.f.write_file(kLog, "old result");
    const FlashBytes before = flash_bytes(c.f);
    const RunResult r = c.run({"--mark-good"});
    const auto after = c.env();
    const std::string name = s.name;
    if (name == "no trial" || name == "confirmed") {
      EXPECT_EQ(r.status, 0) << name << r.err;
      EXPECT_EQ(r.out, "No trial pending: nothing to confirm.\n") << name;
      EXPECT_TRUE(flash_bytes(c.f) == before) << name;
    } else if (name == "installed, boot 0 of 3") {
      EXPECT_EQ(r.status, 0) << name << r.err;
      EXPECT_EQ(r.out, "The trial of bank 2 has not started (bank 1 runs): nothing to confirm.\n") << name;
      EXPECT_TRUE(flash_bytes(c.f) == before) << name;
    } else if (name == "fell back") {
      EXPECT_EQ(r.status, 232) << name << r.err;  // -24
      const std::string text = "The trial of bank 2 failed: 3 boots without confirmation; bank 1 runs and stays.\n";
      EXPECT_EQ(r.err, text);
      EXPECT_EQ(c.f.read_file(kLog), log_image("-24\n", text));
      EXPECT_EQ(after.at("bootargs"), road::kBootargsFs1);
      EXPECT_EQ(after.at("bootcmd"), road::kBootcmdKer1);
      EXPECT_FALSE(has_trial_vars(after));
      // Now an installation goes on.
      EXPECT_EQ(c.run({"-u"}).status, 0);
    } else {
      EXPECT_EQ(r.status, 0) << name << r.err;
      EXPECT_EQ(r.out.rfind("Trial of bank 2 confirmed at boot ", 0), 0u) << name << r.out;
      EXPECT_EQ(after.at("bootargs"), road::kBootargsFs2) << name;
      EXPECT_EQ(after.at("bootcmd"), road::kBootcmdKer2) << name;
      EXPECT_FALSE(has_trial_vars(after)) << name;
      EXPECT_EQ(c.f.read_file(kLog), "old result") << name;
      const RunResult again = c.run({"--mark-good"});
      EXPECT_EQ(again.out, "No trial pending: nothing to confirm.\n");
    }
    (void)env_before;
  }
}

// -S in every stage: the bank chosen by hand, and no trial left behind.
TEST(TrialBootRun, BankSwitchEndsATrial) {
  for (const Stage& s : stages()) {
    for (const int bank : {1, 2}) {
      TrialCamera c(s.env, s.running);
      const RunResult r = c.run({"-S", std::to_string(bank)});
      EXPECT_EQ(r.status, 0) << s.name << r.err;
      const auto after = c.env();
      EXPECT_NE(after.at("bootargs").find("ubi.mtd=fs" + std::to_string(bank)), std::string::npos) << s.name;
      EXPECT_NE(after.at("bootcmd").find("ker" + std::to_string(bank)), std::string::npos) << s.name;
      EXPECT_FALSE(has_trial_vars(after)) << s.name << " -S " << bank;
    }
  }
}

// A trial installation: the switch's one write names the new bank with
// its whole way back; the previous texts are kept verbatim (ip= and all).
// Without the file, the installation's environment is as it always was.
TEST(TrialBootRun, InstallationStartsATrialInItsSwitchWrite) {
  std::map<std::string, std::string> plain;
  int plain_writes = 0;
  {
    TrialCamera c(road::default_env(), 1, false);
    const RunResult r = c.run({"-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& op : c.f.flash_log) plain_writes += op.rfind("erase /dev/mtd1", 0) == 0;
    plain = c.env();
    EXPECT_FALSE(has_trial_vars(plain));
    const Json d = Json::parse(c.run({"--status"}).out);
    EXPECT_FALSE(d.contains("boot_state"));
    EXPECT_FALSE(d.contains("trial_boots"));
  }
  TrialCamera c(road::default_env(), 1);
  const RunResult r = c.run({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  int writes = 0;
  for (const auto& op : c.f.flash_log) writes += op.rfind("erase /dev/mtd1", 0) == 0;
  EXPECT_EQ(writes, plain_writes);
  auto env = c.env();
  EXPECT_EQ(env.at("bootargs"), plain.at("bootargs"));
  EXPECT_EQ(env.at("bootcmd"), plain.at("bootcmd"));
  EXPECT_EQ(env.at("upfw_prevargs"), road::kBootargsFs1);
  EXPECT_EQ(env.at("upfw_prevcmd"), road::kBootcmdKer1);
  EXPECT_EQ(env.at("altbootcmd"), kAlt);
  EXPECT_EQ(env.at("bootlimit"), "3");
  EXPECT_EQ(env.at("bootcount"), "0");
  EXPECT_EQ(env.at("upgrade_available"), "1");
}

// On a camera with keys the trial's write is still the one that takes the
// new bank off upfw_unproved: the bank and its way back come together.
TEST(TrialBootRun, SignedInstallationStartsATrialInTheProvedWrite) {
  const TestKey release = test_key(1);
  EnvVars env = road::default_env();
  env.push_back({"chipinfo", "XQR41J7302TB200F0330P00070000000"});
  TrialCamera c(env, 1);
  const std::string text = c.f.read_file(road::kPackagePath);
  const std::vector<uint8_t> bytes = signed_with(c.f, std::vector<uint8_t>(text.begin(), text.end()), release);
  c.f.write_file(road::kPackagePath, std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(chmod(c.f.host_path(road::kPackagePath).c_str(), 0644), 0);
  trust(c.f, release, "release.pub");
  c.f.flash_log.clear();
  const RunResult r = c.run({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  int writes = 0;
  for (const auto& op : c.f.flash_log) writes += op.rfind("erase /dev/mtd1", 0) == 0;
  EnvStore store(c.f);
  OutputCapture quiet;
  ASSERT_EQ(hs_env_load(store), EnvError::kNone);
  EXPECT_EQ(hs_getenv(store, "upfw_unproved"), nullptr);
  EXPECT_STREQ(hs_getenv(store, "bootargs"), road::kBootargsFs2);
  EXPECT_STREQ(hs_getenv(store, "upgrade_available"), "1");
  EXPECT_STREQ(hs_getenv(store, "altbootcmd"), kAlt);
  EXPECT_STREQ(hs_getenv(store, "upfw_prevargs"), road::kBootargsFs1);
  // The naming before the first erase, the records, and the one switch.
  int plain = 0;
  {
    TrialCamera p(env, 1, false);
    const std::string t = p.f.read_file(road::kPackagePath);
    const std::vector<uint8_t> b = signed_with(p.f, std::vector<uint8_t>(t.begin(), t.end()), release);
    p.f.write_file(road::kPackagePath, std::string(b.begin(), b.end()));
    ASSERT_EQ(chmod(p.f.host_path(road::kPackagePath).c_str(), 0644), 0);
    trust(p.f, release, "release.pub");
    p.f.flash_log.clear();
    ASSERT_EQ(p.run({"-u"}).status, 0);
    for (const auto& op : p.f.flash_log) plain += op.rfind("erase /dev/mtd1", 0) == 0;
  }
  EXPECT_EQ(writes, plain);
}

// A power cut at every flash operation of the switch's write: the
// environment is the old bank without a trial, or the new bank with its
// whole way back; never the new bank alone.
TEST(TrialBootRun, PowerCutInTheSwitchWrite) {
  uint64_t total = 0;
  uint64_t one_write = 0;
  std::vector<std::string> log;
  {
    TrialCamera c(road::default_env(), 1);
    c.f.flash_log.clear();
    ASSERT_EQ(c.run({"-u"}).status, 0);
    total = c.f.flash_ops;
    log = c.f.flash_log;
    EnvStore store(c.f);
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(store), EnvError::kNone);
    const uint64_t before = c.f.flash_ops;
    ASSERT_EQ(hs_setenv(store, "bootdelay", "2"), EnvError::kNone);
    one_write = c.f.flash_ops - before;
  }
  ASSERT_GT(one_write, 2u);
  int old_seen = 0;
  int new_seen = 0;
  const std::set<uint64_t> cuts = cut_points(log, one_write, total);
  ASSERT_GT(cuts.size(), 6u);
  for (const uint64_t budget : cuts) {
    TrialCamera c(road::default_env(), 1);
    c.f.flash_ops = 0;
    c.f.power_budget = static_cast<int64_t>(budget);
    c.run({"-u"});
    c.f.restore_power();
    const auto env = c.env();
    if (env.at("bootargs") == road::kBootargsFs1) {
      EXPECT_EQ(env.at("bootcmd"), road::kBootcmdKer1) << budget;
      EXPECT_FALSE(has_trial_vars(env)) << budget;
      ++old_seen;
    } else {
      EXPECT_EQ(env.at("bootargs"), road::kBootargsFs2) << budget;
      EXPECT_EQ(env.at("bootcmd"), road::kBootcmdKer2) << budget;
      EXPECT_EQ(env.at("altbootcmd"), kAlt) << budget;
      EXPECT_EQ(env.at("upfw_prevargs"), road::kBootargsFs1) << budget;
      EXPECT_EQ(env.at("upfw_prevcmd"), road::kBootcmdKer1) << budget;
      EXPECT_EQ(env.at("bootlimit"), "3") << budget;
      EXPECT_EQ(env.at("bootcount"), "0") << budget;
      EXPECT_EQ(env.at("upgrade_available"), "1") << budget;
      ++new_seen;
    }
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// A power cut at every flash operation of the confirmation's write, on a
// trial boot and on a camera that fell back: the trial whole, or ended
// whole (with the running bank named again after a fallback).
TEST(TrialBootRun, PowerCutInTheConfirmationWrite) {
  for (const bool fell_back : {false, true}) {
    const EnvVars env = trial_env(fell_back ? "4" : "2");
    const int running = fell_back ? 1 : 2;
    uint64_t total = 0;
    std::vector<std::string> log;
    {
      TrialCamera c(env, running);
      c.f.flash_ops = 0;
      c.f.flash_log.clear();
      c.run({"--mark-good"});
      total = c.f.flash_ops;
      log = c.f.flash_log;
    }
    ASSERT_GT(total, 2u);
    int old_seen = 0;
    int new_seen = 0;
    const std::set<uint64_t> cuts = cut_points(log, total, total);
    ASSERT_GT(cuts.size(), 6u);
    for (const uint64_t budget : cuts) {
      TrialCamera c(env, running);
      c.f.flash_ops = 0;
      c.f.power_budget = static_cast<int64_t>(budget);
      c.run({"--mark-good"});
      c.f.restore_power();
      const auto after = c.env();
      if (has_trial_vars(after)) {
        for (const auto& [name, value] : env) {
          if (after.count(name) != 0) {
            EXPECT_EQ(after.at(name), value) << name << " at " << budget;
          }
        }
        for (const char* n : kTrialNames) EXPECT_EQ(after.count(n), 1u) << n << " at " << budget;
        ++old_seen;
      } else {
        EXPECT_EQ(after.at("bootargs"), fell_back ? road::kBootargsFs1 : road::kBootargsFs2) << budget;
        EXPECT_EQ(after.at("bootcmd"), fell_back ? road::kBootcmdKer1 : road::kBootcmdKer2) << budget;
        ++new_seen;
      }
    }
    EXPECT_GT(old_seen, 0) << fell_back;
    EXPECT_GT(new_seen, 0) << fell_back;
  }
}

// A malformed or dangling trial-boots file refuses installations, naming
// it, with nothing changed; --mark-good and --status still run.
TEST(TrialBootRun, BrokenFileRefusesInstallations) {
  TrialCamera c(road::default_env(), 1, false);
  c.f.write_file(kTrialBootsPath, "three\n");
  c.f.write_file(kLog, "old result");
  const FlashBytes before = flash_bytes(c.f);
  const RunResult r = c.run({"-u"});
  EXPECT_EQ(r.status, 234) << r.err;  // -22
  const std::string text =
      "Trial boot check failed: malformed /etc/upfw/trial-boots (one number of boots from 1 to 99 expected)\n";
  EXPECT_EQ(r.err, text);
  EXPECT_EQ(c.f.read_file(kLog), log_image("-22\n", text));
  c.f.write_file(kLog, "old result");
  EXPECT_TRUE(flash_bytes(c.f) == before);
  const Json d = Json::parse(c.run({"--status"}).out);
  EXPECT_TRUE(d["trial_boots"]["limit"].is_null());
  EXPECT_EQ(d["trial_boots"]["problem"], text);
  EXPECT_EQ(d["boot_state"]["state"], "confirmed");
  EXPECT_EQ(c.run({"--mark-good"}).status, 0);
}

// --mark-good with --plan is refused before anything acts; the running
// bank unknown refuses a confirmation with nothing changed.
TEST(TrialBootRun, MarkGoodRefusals) {
  TrialCamera c(trial_env("1"), 2);
  const FlashBytes before = flash_bytes(c.f);
  EXPECT_EQ(c.run({"--plan", "--mark-good"}).status, 255);
  EXPECT_TRUE(flash_bytes(c.f) == before);
  c.f.write_file("/proc/cmdline", "console=ttyS0 root=/dev/nfs");
  const FlashBytes nfs = flash_bytes(c.f);
  const RunResult r = c.run({"--mark-good"});
  EXPECT_EQ(r.status, 231) << r.err;  // -25
  EXPECT_EQ(r.err, "Cannot confirm the trial: the running bank is unknown; nothing was changed.\n");
  EXPECT_TRUE(flash_bytes(c.f) == nfs);
}

}  // namespace
