// Whole installations on a camera whose root filesystem holds a version
// floor, and on one that holds none.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "identity/version_floor.h"
#include "install/road_fixture.h"
#include "support/test_keys.h"

namespace {

constexpr char kFloorRefusal[] = "Version floor check failed: ";
constexpr char kMalformed[] = "malformed /etc/upfw/min-version (one version a.b.c.d expected)\n";
constexpr int kRefusedStatus = 235;  // -21

// The road package with kernel and root filesystem at fs (45.7.0.79 by
// default), the kernel at ker when given.
MkPackage package_at(uint32_t fs, uint32_t ker = 0) {
  MkPackage p = road::default_package();
  p.slots[SLOT_FS].version = fs;
  p.slots[SLOT_KER].version = ker != 0 ? ker : fs;
  return p;
}

// One camera of its own per case: the road camera without chipinfo, whose
// pre-check stores one, so a refusal that came after the pre-check would
// show on the environment devices.
class FloorCamera {
 public:
  explicit FloorCamera(const MkPackage& package, const char* floor = nullptr) {
    road::build(f, package);
    EXPECT_EQ(chmod(f.host_path(road::kPackagePath).c_str(), 0644), 0);
    if (floor != nullptr) f.write_file(kVersionFloorPath, floor);
  }
  FloorCamera(const FloorCamera&) = delete;
  FloorCamera& operator=(const FloorCamera&) = delete;

  RunResult run(const std::vector<std::string>& words) { return run_update(&f, words); }

  std::map<std::string, std::vector<uint8_t>> flash() {
    std::map<std::string, std::vector<uint8_t>> all;
    for (const char* dev :
         {road::kUboot, "/dev/mtd1", "/dev/mtd2", road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi}) {
      all[dev] = f.flash(dev)->data;
    }
    return all;
  }

  std::string bootcmd() {
    for (const auto& [name, value] : read_env_copy(f, "/dev/mtd1")) {
      if (name == "bootcmd") return value;
    }
    return "<absent>";
  }

  FakePlatform f;
};

// A refused installation: the code in the log with the text, the text
// alone on standard error, and nothing else done: no flash operation but
// device queries, no command, no file.
void expect_refused(FloorCamera& c, const std::string& why, const std::string& what) {
  const std::string text = kFloorRefusal + why;
  const auto before = c.flash();
  c.f.write_file(kLog, "old result");
  c.f.commands.clear();
  c.f.flash_log.clear();
  const RunResult r = c.run({"-a", "-u"});
  EXPECT_EQ(r.status, kRefusedStatus) << what << r.err;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, text) << what;
  EXPECT_EQ(c.f.read_file(kLog), log_image("-21\n", text)) << what;
  EXPECT_TRUE(c.f.commands.empty()) << what << ": " << c.f.commands.front();
  EXPECT_TRUE(c.flash() == before) << what << ": flash changed";
  for (const std::string& op : c.f.flash_log) {
    EXPECT_TRUE(op.rfind("getinfo ", 0) == 0) << what << ": " << op;
  }
  EXPECT_FALSE(c.f.file_exists("/dev/shm/update")) << what;
}

void expect_installs(FloorCamera& c, const std::string& what) {
  const RunResult r = c.run({"-u"});
  EXPECT_EQ(r.status, 0) << what << r.err;
  EXPECT_TRUE(ends_with(r.err, "update success!\n")) << what << r.err;
  EXPECT_EQ(c.f.read_file(kLog), log_image("0\n", "update success!\n")) << what;
  EXPECT_EQ(c.bootcmd(), road::kBootcmdKer2) << what;
}

// Floor 45.7.0.80: a package below it, or of another CPU family, or whose
// kernel is below it, is refused before the pre-check; nothing is written.
TEST(VersionFloorRun, BelowTheFloorIsRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* name;
    uint32_t fs;
    uint32_t ker;
    const char* why;
  };
  const Row rows[] = {
      {"one build below", 0x2D07004F, 0,
       "root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"another family", 0x2E080000, 0,
       "root filesystem version 46.8.0.0 is not of CPU family 45 of the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"kernel below", 0x2D070051, 0x2D070001,
       "kernel version 45.7.0.1 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
  };
  for (const Row& row : rows) {
    FloorCamera c(package_at(row.fs, row.ker), "45.7.0.80\n");
    expect_refused(c, row.why, row.name);
  }
}

// A package at the floor or above it installs as on a camera without one.
TEST(VersionFloorRun, AtOrAboveTheFloorInstalls) {
  {
    FloorCamera c(package_at(road::kFsVer), "45.7.0.79");
    expect_installs(c, "equal");
  }
  FloorCamera c(package_at(road::kFsVer), "45.6.255.255\n");
  expect_installs(c, "above");
}

// Without the file nothing changes: a package that any floor would refuse
// (its kernel's version is of another family) installs. A floor that the
// package meets adds nothing: the same output, log, commands and flash.
TEST(VersionFloorRun, NoFloorFileChangesNothing) {
  {
    FloorCamera c(road::default_package());
    expect_installs(c, "no floor");
  }
  FloorCamera plain(package_at(road::kFsVer));
  const RunResult without = plain.run({"-a", "-u"});
  EXPECT_EQ(without.status, 0) << without.err;
  FloorCamera held(package_at(road::kFsVer), "45.7.0.79\n");
  const RunResult with = held.run({"-a", "-u"});
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(held.f.read_file(kLog), plain.f.read_file(kLog));
  EXPECT_EQ(held.f.commands, plain.f.commands);
  EXPECT_TRUE(held.flash() == plain.flash());
}

// The extraction is held to the floor as the installation is: the
// command it hands out is the package's own installer, which may know no
// floor. A listing alone never reads the floor file.
TEST(VersionFloorRun, ExtractionIsHeldToTheFloorListingIsNot) {
  FloorCamera c(package_at(0x2D070001), "45.7.0.80\n");
  const std::string text = std::string(kFloorRefusal) +
                           "root filesystem version 45.7.0.1 is below the floor 45.7.0.80 in /etc/upfw/min-version\n";
  RunResult r = c.run({"-a"});
  EXPECT_EQ(r.status, kRefusedStatus) << r.err;
  EXPECT_EQ(r.err, text);
  EXPECT_EQ(c.f.read_file(kLog), log_image("-21\n", text));
  EXPECT_FALSE(c.f.file_exists("/dev/shm/update"));

  c.f.fail_open_path[kVersionFloorPath] = EIO;
  r = c.run({"-l", road::kPackagePath});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A floor file that cannot be read or is not one version refuses every
// installation, naming the file, even of a package far above any floor.
TEST(VersionFloorRun, BrokenFloorFileFailsClosed) {
  const char* const malformed[] = {"",
                                   "45.7.0",
                                   "45.7.0.80\r\n",
                                   "45.7.0.80 # release 12\n",
                                   "45.07.0.80\n",
                                   "45.7.0.80\n45.7.0.81\n",
                                   "v45.7.0.80\n"};
  for (const char* text : malformed) {
    FloorCamera c(package_at(0x2D0900FF), text);
    expect_refused(c, kMalformed, std::string("malformed \"") + text + '"');
  }
  {
    FloorCamera c(package_at(0x2D0900FF), "45.7.0.80\n");
    c.f.fail_open_path[kVersionFloorPath] = EACCES;
    expect_refused(c, "cannot read /etc/upfw/min-version: Permission denied\n", "unreadable");
  }
  {
    // A link to a floor on a data partition that is not mounted.
    FloorCamera c(package_at(0x2D0900FF));
    ASSERT_TRUE(std::filesystem::create_directories(c.f.host_path("/etc/upfw")));
    ASSERT_EQ(symlink("../../mnt/data/min-version", c.f.host_path(kVersionFloorPath).c_str()), 0);
    expect_refused(c, "cannot read /etc/upfw/min-version: No such file or directory\n", "a link to nothing");
  }
  FloorCamera c(package_at(0x2D0900FF));
  ASSERT_TRUE(std::filesystem::create_directories(c.f.host_path(kVersionFloorPath)));
  expect_refused(c, "/etc/upfw/min-version is not a regular file\n", "a folder");
}

// With a floor, a package without a whole header is refused by the floor
// (the pre-check would refuse it too, after it may have stored chipinfo).
TEST(VersionFloorRun, NoHeaderNoInstallation) {
  FloorCamera c(package_at(road::kFsVer), "45.7.0.79\n");
  c.f.write_file(road::kPackagePath, std::string(100, 'x'));
  expect_refused(c, "cannot read the header of package /dev/shm/updateFM.bin: Input/output error\n", "short package");
}

// The signature check comes first: on a camera that trusts a key, an
// unsigned package below the floor is refused for its signature.
TEST(VersionFloorRun, SignatureCheckComesFirst) {
  FloorCamera c(package_at(0x2D070001), "45.7.0.80\n");
  trust(c.f, test_key(1), "release.pub");
  const RunResult r = c.run({"-u"});
  EXPECT_EQ(r.status, 236);
  EXPECT_EQ(r.err, "Signature check failed: package is not signed\n");
}

}  // namespace
