// Plans (--plan) on the road camera: each runs the installation's checks,
// writes and runs nothing, and ends with the code the installation that
// follows it on the same camera ends with.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_fixture.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/road_fixture.h"
#include "support/test_keys.h"

namespace {

using Json = nlohmann::json;

constexpr char kMtdSearch[] = "cat /proc/mtd | grep ";
constexpr char kWouldWrite[] = "Plan: the update would go on to write. Nothing was written.\n";
constexpr char kRefusedSetter[] = "Error: --plan writes nothing and cannot be combined with an option that writes\n";

// One camera of its own per case: the road camera without chipinfo, whose
// pre-check stores one when it installs.
class PlanCamera {
 public:
  PlanCamera(const MkPackage& package, const EnvVars& env) {
    road::build(f, package, env);
    EXPECT_EQ(chmod(f.host_path(road::kPackagePath).c_str(), 0644), 0);
  }
  PlanCamera(const PlanCamera&) = delete;
  PlanCamera& operator=(const PlanCamera&) = delete;

  RunResult run(const std::vector<std::string>& words) { return run_update(&f, words); }

  road::Snapshot snapshot() { return road::snapshot(f); }

  FakePlatform f;
};

// Runs a plan and checks that it did nothing but read: the same flash and
// files, no command but the MTD search's pipes, no erase or write request,
// no sleep, sync or unmount, no environment write, no extraction. The
// plan's result. A case that changes the package while the plan runs
// leaves the package out.
RunResult plan_writing_nothing(PlanCamera& c, const std::vector<std::string>& words, const std::string& what,
                               bool package_changes = false) {
  c.f.write_file(kLog, "old result");
  const road::Snapshot before = c.snapshot();
  c.f.commands.clear();
  c.f.flash_log.clear();
  c.f.sleeps.clear();
  c.f.syncs = 0;
  c.f.umounts.clear();
  const RunResult r = c.run(words);
  road::Snapshot after = c.snapshot();
  if (package_changes) after.files[road::kPackagePath] = before.files.at(road::kPackagePath);
  EXPECT_TRUE(after == before) << what << ": flash or files changed";
  for (const std::string& command : c.f.commands) EXPECT_EQ(command.rfind(kMtdSearch, 0), 0u) << what << command;
  for (const std::string& op : c.f.flash_log) {
    EXPECT_EQ(op.rfind("write", 0), std::string::npos) << what << ": " << op;
    EXPECT_EQ(op.rfind("erase", 0), std::string::npos) << what << ": " << op;
  }
  EXPECT_TRUE(c.f.sleeps.empty()) << what;
  EXPECT_EQ(c.f.syncs, 0) << what;
  EXPECT_TRUE(c.f.umounts.empty()) << what;
  EXPECT_FALSE(contains(r.err, "Has update, update again!")) << what;
  return r;
}

std::string refused_line(int code, const std::string& by) {
  return "Plan: the update would be refused by " + by + " with result " + std::to_string(code) + " (exit status " +
         std::to_string(code & 0xFF) + "). Nothing was written.\n";
}

struct PlanCase {
  const char* what;
  std::function<void(MkPackage&, EnvVars&)> before;  // before the camera is built
  std::function<void(PlanCamera&)> after;            // after
  int code;                                          // the installation's result code
  const char* by;                                    // the check that refused, in the verdict's words
  const char* check;                                 // and as the JSON report names it
};

const PlanCase kCases[] = {
    {"installs", nullptr, nullptr, kRunOk, "", ""},
    {"signature: unsigned package on a camera with a key", nullptr,
     [](PlanCamera& c) { trust(c.f, test_key(1), "release.pub"); }, kSignatureRefused,
     "the signature check (package is not signed)", "signature"},
    {"floor above the package", nullptr, [](PlanCamera& c) { c.f.write_file(kVersionFloorPath, "45.7.0.80\n"); },
     kVersionFloorRefused,
     "the version floor check (root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in "
     "/etc/upfw/min-version)",
     "version_floor"},
    {"pre-check: package missing", nullptr, [](PlanCamera& c) { c.f.unlink(road::kPackagePath); }, kPrecheckRefused,
     "the compatibility check (rule: package cannot be opened)", "compatibility"},
    {"pre-check: AI mask does not serve the device", [](MkPackage& p, EnvVars&) { p.ai_mask = 0x10; }, nullptr,
     kPrecheckRefused, "the compatibility check (rule: AI variant)", "compatibility"},
    {"pre-check: CPU family", [](MkPackage& p, EnvVars&) { p.slots[SLOT_FS].version = 0x2E07004F; }, nullptr,
     kPrecheckCpuMismatch, "the compatibility check (rule: CPU family)", "compatibility"},
    {"pre-check: version too old", [](MkPackage& p, EnvVars&) { p.slots[SLOT_FS].version = 0x2D070040; }, nullptr,
     kPrecheckVersionTooOld, "the compatibility check (rule: version at least XX.7.0.77)", "compatibility"},
    {"damaged root filesystem", nullptr, [](PlanCamera& c) { road::damage(c.f, SLOT_FS); }, kRunPackageCorrupt,
     "the integrity check (component fs: CRC-32 mismatch)", "integrity"},
    {"MTD search cannot start", nullptr, [](PlanCamera& c) { c.f.popen_fail = EMFILE; }, kRunNoMtd,
     "the MTD table (cannot be searched)", "mtd_table"},
    {"second run before reboot", [](MkPackage&, EnvVars& e) { e[1].second = road::kBootargsFs2; }, nullptr,
     kRunBankMismatch, "the running bank (not known, or not the one bootargs names)", "running_bank"},
    {"kernel larger than its partition",
     [](MkPackage& p, EnvVars&) { p.slots[SLOT_KER].data = pattern(33 * kPage, 12); }, nullptr,
     kWriterFailure | kKernelBit | kWriteDoesNotFit, "the fit check (component ker, partition ker2: does not fit)",
     "fit"},
    // 57 pages fit the 64 of fs2, not the 56 of its good blocks.
    {"bad block leaves the root filesystem no room",
     [](MkPackage& p, EnvVars&) { p.slots[SLOT_FS].data = pattern(57 * kPage, 13); }, nullptr,
     kWriterFailure | kRootfsBit | kWriteDoesNotFit, "the fit check (component fs, partition fs2: does not fit)",
     "fit"},
    {"AI partition all bad", nullptr,
     [](PlanCamera& c) {
       for (uint32_t b = 0; b < 4; ++b) c.f.flash(road::kAi)->mark_bad(b);
     },
     kWriterFailure | kAiBit | kWriteDoesNotFit, "the fit check (component ai, partition ai: does not fit)", "fit"},
    {"root filesystem not a whole number of pages", nullptr, [](PlanCamera& c) { road::unpad(c.f, SLOT_FS, 10); },
     kRootfsBit | kVerifyCrcMismatch,
     "the whole-pages check (component fs, partition fs2: not a whole number of pages)", "whole_pages"},
    {"bootloader not a whole number of pages", nullptr, [](PlanCamera& c) { road::unpad(c.f, SLOT_BLD, 2047); },
     kBootloaderBit | kVerifyCrcMismatch,
     "the whole-pages check (component bld, partition uboot: not a whole number of pages)", "whole_pages"},
};

// Each row: the plan writes nothing, says its verdict and exits with the
// status of the installation that follows it on the same camera.
TEST(PlanRun, VerdictIsTheFollowingInstallationsAndNothingIsWritten) {
  for (const PlanCase& row : kCases) {
    SCOPED_TRACE(row.what);
    MkPackage p = road::default_package();
    EnvVars env = road::default_env();
    if (row.before) row.before(p, env);
    PlanCamera c(p, env);
    if (row.after) row.after(c);

    const RunResult plan = plan_writing_nothing(c, {"--plan"}, row.what);
    EXPECT_EQ(plan.status, row.code & 0xFF) << plan.err;
    EXPECT_TRUE(ends_with(plan.out, row.code == 0 ? kWouldWrite : refused_line(row.code, row.by))) << plan.out;

    // The same plan as one JSON document, alone on standard output; what
    // the text report says goes to standard error.
    const RunResult json = plan_writing_nothing(c, {"--plan", "--json"}, row.what);
    EXPECT_EQ(json.status, plan.status);
    const Json doc = Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["would_write"], row.code == 0);
    EXPECT_EQ(doc["result"], row.code);
    EXPECT_EQ(doc["exit_status"], row.code & 0xFF);
    if (row.code == 0) {
      EXPECT_EQ(doc["refused_by"], nullptr);
    } else {
      EXPECT_EQ(doc["refused_by"]["check"], row.check);
      EXPECT_EQ(doc["refused_by"]["text"], row.by);
    }
    EXPECT_TRUE(contains(json.err, plan.out.substr(plan.out.rfind("Plan: ")))) << json.err;

    const RunResult install = c.run({"-u"});
    EXPECT_EQ(install.status, plan.status) << install.err;
  }
}

// A bootloader changed in place after the integrity check is caught by its
// proof in memory, in the plan as in the installation.
TEST(PlanRun, BootloaderIsProvedInMemory) {
  PlanCamera c(road::default_package(), road::default_env());
  bool done = false;
  c.f.popen_hook = [&c, &done](const std::string&) {
    if (!done) road::damage(c.f, SLOT_BLD);
    done = true;
  };
  const RunResult plan = plan_writing_nothing(c, {"--plan"}, "bootloader changed", true);
  EXPECT_EQ(plan.status, kRunPackageCorrupt & 0xFF);
  EXPECT_TRUE(contains(plan.err, "check_img_crc bld failed\n")) << plan.err;
  c.f.popen_hook = nullptr;
  EXPECT_EQ(c.run({"-u"}).status, kRunPackageCorrupt & 0xFF);
}

// The plan of the road package names each component it would write, with
// its partition, device, size, pages and versions; bld2 (another memory
// variant) is not among them.
TEST(PlanRun, PrintsEveryPlannedComponent) {
  PlanCamera c(road::default_package(), road::default_env());
  const RunResult r = plan_writing_nothing(c, {"--pl"}, "plan");
  ASSERT_EQ(r.status, 0) << r.err;
  const char* const lines[] = {
      "Plan: running bank 1, new kernel and root filesystem go to bank 2\n",
      "Plan: uboot  /dev/mtd0    size 131072 bytes, 64 of 80 good pages (2048 bytes each), version 1.0.5.3 -> "
      "1.0.5.4\n",
      "Plan: ker2   /dev/mtd4    size 6144 bytes, 3 of 32 good pages (2048 bytes each), version none -> 4.9.0.1\n",
      "Plan: fs2    /dev/mtd6    size 40960 bytes, 20 of 56 good pages (2048 bytes each), version none -> "
      "45.7.0.79\n",
      "Plan: ai     /dev/mtd10   size 4096 bytes, 2 of 32 good pages (2048 bytes each), version 0.1.0.1 -> "
      "0.1.0.2\n",
  };
  for (const char* line : lines) EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  EXPECT_FALSE(contains(r.out, "Plan: bld2")) << r.out;
  EXPECT_TRUE(ends_with(r.out, kWouldWrite));

  // The same components in the JSON report ("--j", its unique prefix).
  const RunResult json = plan_writing_nothing(c, {"--pl", "--j"}, "plan as JSON");
  const Json doc = Json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_EQ(doc["package"], road::kPackagePath);
  EXPECT_EQ(doc["running_bank"], 1);
  EXPECT_EQ(doc["target_bank"], 2);
  ASSERT_EQ(doc["components"].size(), 4U) << doc.dump();
  EXPECT_EQ(doc["components"][0], Json::parse(R"({"component": "bld", "partition": "uboot", "device": "/dev/mtd0",
      "size": 131072, "page_size": 2048, "pages_needed": 64, "good_pages": 80, "installed_version": "1.0.5.3",
      "new_version": "1.0.5.4"})"));
  EXPECT_EQ(doc["components"][2]["installed_version"], nullptr);
  EXPECT_EQ(doc["components"][3]["partition"], "ai");
}

// --json is the form of the plan's report: without --plan it is refused
// before any option acts, as --plan beside an option that writes is.
TEST(PlanRun, JsonNeedsAPlan) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--json"}, {"-u", "--json"}, {"--json", "-a"}, {"-l", "--js"}}) {
    PlanCamera c(road::default_package(), road::default_env());
    const RunResult r = plan_writing_nothing(c, words, words[0]);
    EXPECT_EQ(r.status, 255) << words[0];
    EXPECT_EQ(r.err, "Error: --json is the form of --plan's report and needs --plan\n") << words[0];
    EXPECT_EQ(r.out, kUsage) << words[0];
  }
}

// With -u and -a the plan takes their place (nothing extracted, nothing
// installed); with -l the package is listed, then planned.
TEST(PlanRun, ReplacesInstallationAndExtractionListsToo) {
  PlanCamera c(road::default_package(), road::default_env());
  RunResult r = plan_writing_nothing(c, {"-u", "--plan", "-a"}, "with -u -a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(c.f.file_exists("/dev/shm/update"));
  EXPECT_FALSE(contains(r.out, "Begin update"));
  EXPECT_FALSE(contains(r.out, "Analysis image"));
  r = plan_writing_nothing(c, {"--plan", "-l", road::kPackagePath}, "with -l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "List upfw /dev/shm/updateFM.bin infomation.\n")) << r.out;
  EXPECT_TRUE(ends_with(r.out, kWouldWrite));
}

// An option that writes beside --plan, before or after it, refuses the
// whole command line before any option acts.
TEST(PlanRun, OptionsThatWriteAreRefusedWithPlan) {
  const std::vector<std::vector<std::string>> lines = {
      {"--plan", "-N", "X"},      {"-N", "X", "--plan"},          {"-D", "3", "--pla"},
      {"--plan", "-S", "2"},      {"-S", "2", "--plan"},          {"--bootargs=x", "--plan"},
      {"--plan", "-Cx"},          {"-E", "m", "-u", "--plan"},    {"--wifi0_mas", "x", "--plan"},
      {"--pri_a", "1", "--plan"}, {"--plan", "--ser", "1.2.3.4"},
  };
  for (const auto& words : lines) {
    PlanCamera c(road::default_package(), road::default_env());
    const RunResult r = plan_writing_nothing(c, words, words[0] + " " + words[1]);
    EXPECT_EQ(r.status, 255) << words[0];
    EXPECT_EQ(r.err, kRefusedSetter) << words[0];
    EXPECT_EQ(r.out, kUsage) << words[0];
  }
}

}  // namespace
