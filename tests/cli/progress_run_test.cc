#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "fakes/forwarding_platform.h"
#include "install/progress.h"
#include "install/result_log.h"
#include "install/road_fixture.h"

namespace {

using Json = nlohmann::json;

constexpr char kDoc[] = "/dev/shm/progress.json";

// The documents a reader finds at kDoc, each right after it was renamed
// into place, with the result log as it stood at that moment.
class DocWatch : public ForwardingPlatform {
 public:
  explicit DocWatch(FakePlatform& fake) : ForwardingPlatform(fake), fake_(fake) {}
  int rename(const char* from, const char* to) override {
    const int rc = ForwardingPlatform::rename(from, to);
    if (rc == 0 && std::string(to) == kDoc) {
      docs.push_back(Json::parse(fake_.read_file(kDoc)));
      logs.push_back(fake_.read_file("/mnt/nand/upfw.log"));
    }
    return rc;
  }
  std::vector<Json> docs;
  std::vector<std::string> logs;

 private:
  FakePlatform& fake_;
};

// Everything a run leaves that a caller can see, apart from the progress
// document itself.
struct Trace {
  int status;
  std::string out, err, log;
  std::vector<std::string> commands;
  std::vector<std::string> flash_log;
  std::map<std::string, std::vector<uint8_t>> flash;
  std::vector<std::string> files;
};

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> names;
  const std::string command = "cd '" + root + "' && find . -type f | sort";
  FILE* p = ::popen(command.c_str(), "r");
  char line[512];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr) names.emplace_back(line);
  if (p != nullptr) ::pclose(p);
  return names;
}

class ProgressRunTest : public CliTest {
 protected:
  static void camera(FakePlatform& f) {
    EnvVars env = road::default_env();
    env.push_back({"chipinfo", kChipinfo});
    road::build(f, road::default_package(), env);
    f.write_file("/dev/shm/.keep", "");
  }

  // One run on a fresh camera (fault set up by prepare), with the clock
  // moving past the interval at every reading: every reading writes.
  Trace trace(const std::vector<std::string>& words, const std::function<void(FakePlatform&)>& prepare = {}) {
    FakePlatform f;
    camera(f);
    if (prepare) prepare(f);
    f.clock_hook = [&f] { f.now_ms += kProgressIntervalMs + 50; };
    DocWatch watch(f);
    std::vector<std::string> argv = {"update"};
    argv.insert(argv.end(), words.begin(), words.end());
    Args args(argv);
    Trace t;
    {
      OutputCapture cap;
      t.status = update_main(watch, args.argc(), args.argv());
      t.out = cap.out();
      t.err = cap.err();
    }
    t.log = f.read_file("/mnt/nand/upfw.log");
    t.commands = f.commands;
    t.flash_log = f.flash_log;
    for (const char* dev :
         {road::kUboot, road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi, "/dev/mtd1", "/dev/mtd2"}) {
      t.flash[dev] = f.flash(dev)->data;
    }
    for (const std::string& name : files_under(f.root())) {
      if (name != "./dev/shm/progress.json\n") t.files.push_back(name);
    }
    docs = watch.docs;
    logs = watch.logs;
    return t;
  }

  static void expect_same(const Trace& a, const Trace& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.commands, b.commands);
    EXPECT_EQ(a.flash_log, b.flash_log);
    EXPECT_TRUE(a.flash == b.flash);
    EXPECT_EQ(a.files, b.files);
  }

  std::vector<Json> docs;
  std::vector<std::string> logs;
};

// With --progress every other output, file and flash byte is what the
// same run gives without it: a good installation, one whose kernel write
// fails, a refusal, a listing and the displays.
TEST_F(ProgressRunTest, ChangesNothingElse) {
  const auto ker_fails = [](FakePlatform& f) { f.flash(road::kKer2)->fail_write = EIO; };
  const auto no_package = [](FakePlatform& f) { unlink(f.host_path(road::kPackagePath).c_str()); };
  const struct {
    std::vector<std::string> words;
    std::function<void(FakePlatform&)> prepare;
    size_t docs;  // documents written with the option (0: none)
  } cases[] = {
      {{"-u"}, {}, 2},       {{"-u"}, ker_fails, 2}, {{"-u"}, no_package, 2},
      {{"-l", "-u"}, {}, 2}, {{"-a"}, {}, 0},        {{"-v", "--show"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Trace plain = trace(c.words, c.prepare);
    EXPECT_TRUE(docs.empty());
    std::vector<std::string> with = {"--progress", kDoc};
    with.insert(with.end(), c.words.begin(), c.words.end());
    const Trace progress = trace(with, c.prepare);
    expect_same(plain, progress);
    if (c.docs == 0) {
      EXPECT_TRUE(docs.empty());
    } else {
      EXPECT_GE(docs.size(), c.docs);
    }
  }
}

// The documents of a whole installation: the phases in run order with
// their components, bytes and percent that never go back, and at the end
// "done" with the log's code and text, written once the log was there.
TEST_F(ProgressRunTest, DocumentsOfAnInstallation) {
  const Trace t = trace({"-u", "--progress", kDoc});
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_GE(docs.size(), 8u);
  const std::vector<std::string> order = {"signature",  "precheck", "integrity", "plan",
                                          "ai_release", "write",    "readback",  "environment"};
  size_t rank = 0;
  int percent = 0;
  uint64_t done = 0;
  uint64_t seq = 0;
  std::vector<std::string> written;  // components seen writing, in order
  for (const Json& d : docs) {
    EXPECT_EQ(d["seq"], ++seq);
    EXPECT_GE(d["percent"].get<int>(), percent) << d;
    percent = d["percent"].get<int>();
    EXPECT_GE(d["bytes_done"].get<uint64_t>(), done) << d;
    done = d["bytes_done"].get<uint64_t>();
    const auto at = std::find(order.begin(), order.end(), d["phase"].get<std::string>());
    ASSERT_NE(at, order.end()) << d;
    const auto r = static_cast<size_t>(at - order.begin());
    // From the writes on, the phases repeat per component.
    if (r < 5) {
      EXPECT_GE(r, rank) << d;
    }
    rank = std::max(rank, r);
    if (d["phase"] == "write" && (written.empty() || written.back() != d["component"])) {
      written.push_back(d["component"]);
    }
    if (d["state"] == "running") {
      EXPECT_LT(percent, 100);
    }
  }
  // bld (newer, same memory variant), ker, fs and ai; bld2 is of another variant.
  EXPECT_EQ(written, (std::vector<std::string>{"bld", "ker", "fs", "ai"}));
  const Json& last = docs.back();
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["result"], 0);
  EXPECT_EQ(last["message"], "update success!\n");
  EXPECT_EQ(last["bytes_done"], last["bytes_total"]);
  EXPECT_EQ(logs.back(), t.log);  // the log was complete before the end was shown
  for (size_t i = 0; i + 1 < docs.size(); ++i) EXPECT_EQ(docs[i]["state"], "running");
  // Every earlier document was written while no log was there: an
  // installation removes the previous log first.
  for (size_t i = 0; i + 1 < logs.size(); ++i) EXPECT_EQ(logs[i], "") << i;
  // The write phase moved the bar: several documents while writing fs.
  int fs_docs = 0;
  for (const Json& d : docs) fs_docs += d["phase"] == "write" && d["component"] == "fs";
  EXPECT_GE(fs_docs, 2);
}

// A failed installation ends "failed" with the log's code and text, its
// bar where it stopped; a refusal before the installation ends the same
// way with the refusal's code and text.
TEST_F(ProgressRunTest, FailuresCarryTheLogsCodeAndText) {
  const struct {
    std::function<void(FakePlatform&)> prepare;
    int code;
    const char* phase;
  } cases[] = {
      {[](FakePlatform& f) { f.flash(road::kKer2)->fail_write = EIO; }, 0xA0A, "write"},
      {[](FakePlatform& f) { unlink(f.host_path(road::kPackagePath).c_str()); }, -1, "precheck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Trace t = trace({"-u", "--progress", kDoc}, c.prepare);
    ASSERT_FALSE(docs.empty());
    const Json& last = docs.back();
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(last["result"], c.code);
    EXPECT_EQ(t.log.substr(0, t.log.find('\n')), std::to_string(c.code));
    EXPECT_EQ(last["message"], std::string(t.log.c_str() + 256));
    EXPECT_EQ(last["phase"], c.phase);
    EXPECT_LT(last["percent"].get<int>(), 100);
    EXPECT_EQ(logs.back(), t.log);
  }
}

// A FIFO or a link where the document goes: the installation runs as it
// would without --progress, with one line more on standard error, and the
// FIFO or link is still there.
TEST_F(ProgressRunTest, PlaceThatIsNoRegularFile) {
  const Trace plain = trace({"-u"});
  const struct {
    const char* what;
    std::function<void(FakePlatform&)> prepare;
  } cases[] = {
      {"fifo", [](FakePlatform& f) { ASSERT_EQ(mkfifo(f.host_path(kDoc).c_str(), 0644), 0); }},
      {"link", [](FakePlatform& f) { ASSERT_EQ(symlink("/proc/self/fd/1", f.host_path(kDoc).c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Trace t = trace({"--progress", kDoc, "-u"}, c.prepare);
    EXPECT_TRUE(docs.empty());
    const std::string line = std::string("progress file ") + kDoc + ": not a regular file\n";
    ASSERT_EQ(t.err.rfind(line, 0), 0u) << t.err;
    t.err.erase(0, line.size());
    expect_same(plain, t);
  }
}

// --status prints one line of JSON at its place among the options and
// writes nothing.
TEST_F(ProgressRunTest, StatusOption) {
  camera(fake);
  fake.write_file("/mnt/nand/upfw.log", std::string("0\n") + std::string(254, '\0') + "update success!\n");
  const auto flash_ops = fake.flash_log.size();
  const RunResult r = run({"--status", "--stat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t line_end = r.out.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_EQ(r.out.substr(line_end + 1), r.out.substr(0, line_end + 1));  // twice, the same
  const Json d = Json::parse(r.out.substr(0, line_end));
  EXPECT_EQ(d["running_bank"], 1);
  EXPECT_EQ(d["next_bank"], 1);
  EXPECT_EQ(d["last_result"]["code"], 0);
  for (size_t i = flash_ops; i < fake.flash_log.size(); ++i) {
    EXPECT_EQ(fake.flash_log[i].find("erase"), std::string::npos);
    EXPECT_EQ(fake.flash_log[i].find("write"), std::string::npos);
  }
  EXPECT_TRUE(fake.commands.empty());
}

// Every prefix of a long option that named one option before --progress,
// --status, --plan, --json and --mark-good came still names that option;
// the new ones answer to their own unique prefixes.
TEST(OptionPrefixes, UniquePrefixesKeepTheirOption) {
  const std::vector<std::string> before = {
      "help",     "version",   "show",    "upfw",      "analysis", "list",       "system",   "sn",       "cmdline",
      "bootargs", "bootcmd",   "delay",   "auto_boot", "auto_dl",  "pri_addr",   "pri_file", "serverip", "eth0_mac",
      "eth0_ip",  "eth0_mask", "eth0_gw", "wifi0_mac", "wifi0_ip", "wifi0_mask", "wifi0_gw"};
  const struct option* table = update_long_options();
  std::map<std::string, const struct option*> by_name;
  size_t count = 0;
  for (const struct option* o = table; o->name != nullptr; ++o, ++count) by_name[o->name] = o;
  ASSERT_EQ(count, before.size() + 5);  // --progress, --status, --plan, --json, --mark-good

  // What getopt_long makes of "--word value": the option's code, or '?'.
  const auto resolve = [table](const std::string& word) {
    std::string arg = "--" + word;
    std::string value = "5";
    std::string name = "update";
    char* argv[] = {name.data(), arg.data(), value.data(), nullptr};
    optind = 0;
    opterr = 0;
    const int code = getopt_long(3, argv, "?vualS:N:C:D:E:W:", table, nullptr);
    opterr = 1;
    return code;
  };
  int checked = 0;
  for (const std::string& name : before) {
    for (size_t n = 1; n <= name.size(); ++n) {
      const std::string prefix = name.substr(0, n);
      int matches = 0;
      for (const std::string& other : before) matches += other.compare(0, n, prefix) == 0;
      if (matches != 1 && prefix != name) continue;  // ambiguous before: nothing to keep
      EXPECT_EQ(resolve(prefix), by_name.at(name)->val) << "--" << prefix;
      ++checked;
    }
  }
  EXPECT_GT(checked, 80);
  EXPECT_EQ(resolve("d"), 'D');  // a caller's "--d 5"
  EXPECT_EQ(resolve("pro"), by_name.at("progress")->val);
  EXPECT_EQ(resolve("st"), by_name.at("status")->val);
  EXPECT_EQ(resolve("pl"), by_name.at("plan")->val);
  EXPECT_EQ(resolve("j"), by_name.at("json")->val);
  EXPECT_EQ(resolve("m"), by_name.at("mark-good")->val);
  EXPECT_EQ(resolve("mark"), by_name.at("mark-good")->val);
  // No new name starts with "c": "--c" is still --cmdline.
  EXPECT_EQ(resolve("c"), 'C');
  for (const char* ambiguous : {"p", "pr", "s"}) EXPECT_EQ(resolve(ambiguous), '?') << ambiguous;
}

}  // namespace
