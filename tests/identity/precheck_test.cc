#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "identity/identity.h"
#include "identity_fixture.h"

// Cases name only the fields they change; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr uint32_t kV45_7_0_78 = 0x2D07004E;
constexpr uint32_t kV45_7_0_77 = 0x2D07004D;
constexpr uint32_t kDate20210422 = 0x07E50416;
constexpr uint32_t kDate20210423 = 0x07E50417;

// Partition record texts as the installer writes them.
std::string record(const char* name, uint32_t ver) {
  char text[128];
  snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, ver, 2048u, 0x07E5091Bu);
  return text;
}

// A code whose AI flag is set and letters name variant 1, so the AI step
// neither stores nor refuses a package with mask bit 1.
const std::string kCode = code_with('4', "1C");
constexpr uint64_t kMask = 0x02;

struct Device {
  std::optional<std::string> fs1 = record("fs1", 0x2D070040);
  std::optional<std::string> fs2;
  std::optional<std::string> uboot = record("uboot", 0x01000400);  // not the 1 GiB board
  std::string code = kCode;
  std::optional<std::string> sensor;
};

struct Package {
  uint32_t version = kV45_7_0_78;
  uint32_t bld_date = kDate20210423;
  uint64_t mask = kMask;
};

class PrecheckTest : public IdentityTest {
 protected:
  void set_up(const Device& device, const Package& package) {
    EnvVars vars = {{"chipinfo", device.code}};
    if (device.fs1) vars.emplace_back("fs1", *device.fs1);
    if (device.fs2) vars.emplace_back("fs2", *device.fs2);
    if (device.uboot) vars.emplace_back("uboot", *device.uboot);
    load_env(vars);
    if (device.sensor) fake.write_file("/tmp/sensor_type", *device.sensor);
    write_package(fake, package.version, package.bld_date, package.mask);
  }

  // Runs the check; the message buffer starts as the run sequence has it.
  int run(std::string* out = nullptr, std::string* err = nullptr) {
    memset(message, 0, sizeof message);
    OutputCapture capture;
    errno = 0;
    int result = with_package(
        fake, kPackagePath, [this](UpfwPackage* package) { return result_code(upfw_precheck(env, package, message)); });
    if (out != nullptr) *out = capture.out();
    if (err != nullptr) *err = capture.err();
    return result;
  }

  char message[kMessageSize];
};

struct RuleCase {
  const char* name;
  Device device;
  Package package;
  int result;
  const char* text;  // message buffer after the check
};

// Each rule in turn: its refusal text and code, the thresholds, and the
// order in which the rules are applied.
TEST_F(PrecheckTest, RulesTextsAndCodes) {
  const char* kCpu45 = "CPU not match firmware, version[0, 45], update exit.";
  const char* kFloor = "AV300/DV300 version must >= XX.7.0.77.\n";
  const char* kDdr = "1G ddr can not be degrade to 2021.4.25.\n";
  const char* kImx = "imx334 Sensor version must >= 78 \n\n";
  const char* kLancer = "lancerCamB version must >= 78 \n\n";
  const char* kDome = "orbitDomeQ version must >= 78 \n\n";
  const std::string uboot_1g = record("uboot", 0x01000500);
  const std::string code_61 = [] {
    std::string c = kCode;
    c[6] = '6';
    c[7] = '1';
    return c;
  }();
  const std::string code_x = [] {
    std::string c = kCode;
    c[16] = 'X';
    return c;
  }();
  const std::string code_61_x = [&] {
    std::string c = code_61;
    c[16] = 'X';
    return c;
  }();
  const std::string code_ai00 = code_with('4', "00");

  const RuleCase cases[] = {
      {"passes", {}, {}, 0, ""},
      {"AI mask does not serve the device",
       {.code = code_ai00},
       {.mask = 0x02},
       kPrecheckRefused,
       "Firmware Update AI Failed!\n"},
      {"AI before CPU",
       {.fs1 = std::nullopt, .code = code_ai00},
       {.mask = 0},
       kPrecheckRefused,
       "Firmware Update AI Failed!\n"},
      {"no fs records", {.fs1 = std::nullopt}, {}, kPrecheckCpuMismatch, kCpu45},
      {"fs1 44, fs2 45", {.fs1 = record("fs1", 0x2C070040), .fs2 = record("fs2", 0x2D07004F)}, {}, 0, ""},
      {"fs1 45, fs2 44", {.fs2 = record("fs2", 0x2C070040)}, {}, 0, ""},
      {"fs1 44, fs2 46 shows fs2",
       {.fs1 = record("fs1", 0x2C070040), .fs2 = record("fs2", 0x2E070040)},
       {},
       kPrecheckCpuMismatch,
       "CPU not match firmware, version[46, 45], update exit."},
      {"fs1 unparsable counts as 0", {.fs1 = "ver:0x2d070040"}, {}, kPrecheckCpuMismatch, kCpu45},
      {"CPU before version floor", {.fs1 = std::nullopt}, {.version = 0x2D06004E}, kPrecheckCpuMismatch, kCpu45},
      {"minor 6", {}, {.version = 0x2D06FF63}, kPrecheckVersionTooOld, kFloor},
      {"7.1.76: byte c does not help", {}, {.version = 0x2D07014C}, kPrecheckVersionTooOld, kFloor},
      {"7.0.77 on a plain device", {}, {.version = kV45_7_0_77}, 0, ""},
      {"8.0.0 passes the floor", {}, {.version = 0x2D080000}, 0, ""},
      {"1G board, dated 2021-04-22", {.uboot = uboot_1g}, {.bld_date = kDate20210422}, kPrecheckVersionTooOld, kDdr},
      {"1G board, empty bootloader slot", {.uboot = uboot_1g}, {.bld_date = 0}, kPrecheckVersionTooOld, kDdr},
      {"1G board, dated 2021-04-23", {.uboot = uboot_1g}, {.bld_date = kDate20210423}, 0, ""},
      {"512M board, empty bootloader slot", {}, {.bld_date = 0}, 0, ""},
      {"no uboot record", {.uboot = std::nullopt}, {.bld_date = 0}, 0, ""},
      {"version floor before bootloader date",
       {.uboot = uboot_1g},
       {.version = 0x2D060050, .bld_date = 0},
       kPrecheckVersionTooOld,
       kFloor},
      {"bootloader date before sensor",
       {.uboot = uboot_1g, .sensor = "imx334\n"},
       {.version = kV45_7_0_77, .bld_date = 0},
       kPrecheckVersionTooOld,
       kDdr},
      {"imx334 with line end", {.sensor = "imx334\n"}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kImx},
      {"imx334 without line end", {.sensor = "imx334"}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kImx},
      {"imx and line end", {.sensor = "imx\n"}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kImx},
      {"single character", {.sensor = "q"}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kImx},
      {"other sensor", {.sensor = "imx335\n"}, {.version = kV45_7_0_77}, 0, ""},
      {"other long sensor", {.sensor = "os08a10\n"}, {.version = kV45_7_0_77}, 0, ""},
      {"empty sensor file", {.sensor = ""}, {.version = kV45_7_0_77}, 0, ""},
      {"sensor file of 40 bytes", {.sensor = "imx334" + std::string(34, ' ')}, {.version = kV45_7_0_77}, 0, ""},
      {"imx334 at build 78", {.sensor = "imx334\n"}, {}, 0, ""},
      {"imx334 at 8.0.10", {.sensor = "imx334\n"}, {.version = 0x2D08000A}, kPrecheckVersionTooOld, kImx},
      {"imx334 before models",
       {.code = code_61_x, .sensor = "imx334\n"},
       {.version = kV45_7_0_77},
       kPrecheckVersionTooOld,
       kImx},
      {"lancerCamB", {.code = code_61}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kLancer},
      {"lancerCamB before orbitDomeQ", {.code = code_61_x}, {.version = kV45_7_0_77}, kPrecheckVersionTooOld, kLancer},
      {"orbitDomeQ", {.code = code_x}, {.version = 0x2D08000A}, kPrecheckVersionTooOld, kDome},
      {"models at build 78", {.code = code_61_x}, {.version = kV45_7_0_78}, 0, ""},
      {"models at 9.0.200", {.code = code_61_x}, {.version = 0x2D0900C8}, 0, ""},
      {"empty code: no model rule", {.code = ""}, {.version = kV45_7_0_77, .mask = 0}, 0, ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    new_run();
    fake.unlink("/tmp/sensor_type");
    set_up(c.device, c.package);
    std::string err;
    EXPECT_EQ(run(nullptr, &err), c.result);
    if (c.result == 0) continue;
    EXPECT_STREQ(message, c.text);
    // perror() of the buffer: the text, ": " and the error's own text.
    EXPECT_EQ(err.rfind(std::string(c.text) + ": ", 0), 0u) << err;
  }
}

// The traces of a passing check, in order, on standard output only.
TEST_F(PrecheckTest, PassingOutput) {
  set_up({.code = code_with('0', "10")}, {.version = 0x2D070050, .mask = 0x03});
  std::string out, err;
  EXPECT_EQ(run(&out, &err), 0);
  const std::string code = code_with('0', "10");
  EXPECT_EQ(out, "\n$$$$$$ ai_val=3 \n\nversion = 45.7.0.80\n\n$$$$$$ product=" + code +
                     " \n\n====ai_upfw_val=3======\n====update=chipinfo=" + code + "======\n");
  EXPECT_EQ(err, "");
}

// The package cannot be opened or is shorter than a header.
TEST_F(PrecheckTest, UnreadablePackage) {
  set_up({}, {});
  fake.unlink(kPackagePath);
  std::string out, err;
  EXPECT_EQ(run(&out, &err), kPrecheckRefused);
  EXPECT_STREQ(message, "open output imager\n");
  EXPECT_EQ(err, "open output imager\n: No such file or directory\n");
  EXPECT_EQ(out, "");

  fake.write_file(kPackagePath, std::string(2047, '\0'));
  EXPECT_EQ(run(&out, &err), kPrecheckRefused);
  EXPECT_STREQ(message, "read output imager\n");
  EXPECT_EQ(out, "");
}

// Only the header is read: a package whose components are damaged passes,
// and a bare all-zero header fails at the version floor at the latest.
TEST_F(PrecheckTest, HeaderOnly) {
  set_up({}, {});
  std::string bytes = fake.read_file(kPackagePath);
  bytes.back() = '\0';  // inside the padding covered by the CRC
  fake.write_file(kPackagePath, bytes);
  EXPECT_EQ(run(), 0);

  new_run();
  set_up({.fs1 = record("fs1", 0), .code = code_with('0', "00")}, {});
  fake.write_file(kPackagePath, std::string(2048, '\0'));
  EXPECT_EQ(run(), kPrecheckVersionTooOld);
  EXPECT_STREQ(message, "AV300/DV300 version must >= XX.7.0.77.\n");
}

// A device without chipinfo reads the EEPROM; the code read is stored even
// when the package is refused afterwards.
TEST_F(PrecheckTest, EepromCodeStoredBeforeRefusal) {
  load_env({{"fs1", record("fs1", 0x2D070040)}});
  FakeEeprom& e = fake.add_eeprom();
  const std::string code = code_with('4', "1C");
  memcpy(e.bytes, code.data(), code.size());
  write_package(fake, 0x2D060000, kDate20210423, kMask);
  std::string out;
  EXPECT_EQ(run(&out), kPrecheckVersionTooOld);
  EXPECT_EQ(chipinfo_on_flash("/dev/mtd1"), code);
  EXPECT_NE(out.find("\n$$$$$$ product=" + code + " \n\n"), std::string::npos);
}

// Unreadable EEPROM: the default code serves and the AI step stores it, so
// the next run finds it in the environment.
TEST_F(PrecheckTest, DefaultCodeStoredByAiStep) {
  load_env({{"fs1", record("fs1", 0x2D070040)}});
  write_package(fake, kV45_7_0_78, kDate20210423, 0);
  std::string out;
  EXPECT_EQ(run(&out), 0);
  const std::string code = kBaseCode;
  EXPECT_EQ(out,
            "\n$$$$$$ ai_val=0 \n\nversion = 45.7.0.78\nUnable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n"
            "\n$$$$$$ product=" +
                code + " \n\n====ai_upfw_val=0======\n====update=chipinfo=" + code + "======\n");
  EXPECT_EQ(chipinfo_on_flash("/dev/mtd1"), kBaseCode);
  EXPECT_EQ(chipinfo_on_flash("/dev/mtd2"), kBaseCode);
}

// With no valid environment on flash (the bootloader runs on its own), the
// automatic chipinfo stores of a check write nothing to either device.
TEST_F(PrecheckTest, DefaultEnvironmentLeavesFlashAlone) {
  load_default_env();
  FakeEeprom& e = fake.add_eeprom();
  const std::string code = code_with('0', "00");  // AI flag clear: stored on every check
  memcpy(e.bytes, code.data(), code.size());
  write_package(fake, kV45_7_0_78, kDate20210423, 0);
  std::string out;
  EXPECT_EQ(run(&out), kPrecheckCpuMismatch);  // no fs records in the default environment
  EXPECT_NE(out.find("====update=chipinfo=" + code + "======\n"), std::string::npos);
  EXPECT_STREQ(hs_getenv(env, "chipinfo"), code.c_str());
  EXPECT_EQ(flash_changes(), 0);
  bool crc_ok = true;
  read_env_copy(fake, "/dev/mtd1", &crc_ok);
  EXPECT_FALSE(crc_ok);
}

}  // namespace
