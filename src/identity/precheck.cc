// The checks that decide, from the package header alone, whether a package
// suits this device before it is installed or extracted.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/scoped.h"
#include "common/words.h"
#include "env/env.h"
#include "identity/identity.h"
#include "install/part_record.h"
#include "platform/platform.h"

namespace {

constexpr size_t kProductBufferSize = 64;
constexpr size_t kSensorTextSize = 32;

constexpr char kSensorFile[] = "/tmp/sensor_type";
constexpr char kImx334[] = "imx334";

// Firmware versions up to XX.7.0.76 are too old for this board.
constexpr unsigned kMinVersionMinor = 7;
constexpr unsigned kMinVersionBuild = 77;

// Model positions in the product code.
constexpr size_t kModelPos = 6;  // "61": lancerCamB
constexpr size_t kDomePos = 16;  // 'X': orbitDomeQ

// Writes the refusal text with a line end into the message buffer and
// reports it with the current error number.
PrecheckError refuse(char* message, PrecheckError error, const char* text) {
  snprintf(message, kMessageSize, "%s\n", text);
  perror(message);
  return error;
}

// Reads the package header; kNone, or a refusal already reported.
PrecheckError read_package_header(const UpfwPackage* package, UpfwHeader* header, char* message) {
  if (package->fd < 0) {
    errno = package->open_errno;
    return refuse(message, PrecheckError::kOpenFailed, "open output imager");
  }
  if (upfw_header_read(package, header) != PackageError::kNone) {
    return refuse(message, PrecheckError::kHeaderUnreadable, "read output imager");
  }
  char version[kVersionTextSize];
  format_version(version, sizeof version, header->entries[kFirmwareVersionSlot].version);
  printf("\n$$$$$$ ai_val=%lld \n\n", static_cast<long long>(header->ai_upfw_val));
  printf("version = %s\n", version);
  return PrecheckError::kNone;
}

// The record of an installed partition; zero when the variable is absent or
// a field does not parse.
PartRecord installed_record(const EnvStore& env, const char* name) {
  PartRecord record = {};
  const char* text = hs_getenv(env, name);
  if (text != nullptr) (void)part_record_parse(text, &record);
  return record;
}

// Passes when one installed root filesystem bank, fs1 first, has the
// package's CPU family.
PrecheckError check_cpu_family(const EnvStore& env, unsigned family, char* message) {
  PartRecord record = installed_record(env, kPartNames[PART_FS1]);
  if (version_a(record.ver) == family) return PrecheckError::kNone;
  record = installed_record(env, kPartNames[PART_FS2]);
  if (version_a(record.ver) == family) return PrecheckError::kNone;
  snprintf(message, kMessageSize, "CPU not match firmware, version[%d, %d], update exit.",
           static_cast<int>(version_a(record.ver)), static_cast<int>(family));
  perror(message);
  return PrecheckError::kCpuMismatch;
}

bool version_too_old(unsigned minor, unsigned build) {
  return minor < kMinVersionMinor || (minor == kMinVersionMinor && build < kMinVersionBuild);
}

bool bootloader_degrade(const EnvStore& env, const UpfwHeader& header) {
  const PartRecord uboot = installed_record(env, kPartNames[PART_UBOOT]);
  return version_c(uboot.ver) == kMemVariant1G && header.entries[SLOT_BLD].date <= kLastRefusedBootloaderDate;
}

// The sensor file holds the sensor's name and a line end; everything but its
// last character is compared, so a line end or its absence both match.
bool sensor_is_imx334(Platform& p) {
  char text[kSensorTextSize + 1] = {};
  const ScopedFile file(p.fopen(kSensorFile, "r"));
  if (file == nullptr) return false;
  // The zero-filled buffer ends the text wherever the read stopped.
  (void)fread(text, 1, kSensorTextSize, file.get());
  const size_t length = strlen(text);
  if (length == 0) return false;
  return strncmp(text, kImx334, length - 1) == 0;
}

// Boards that need firmware build 78 or later. Applies only below it.
PrecheckError check_build_78(Platform& p, unsigned minor, unsigned build, const char* code, char* message) {
  if (minor > 6 && build > 77) return PrecheckError::kNone;
  if (sensor_is_imx334(p)) return refuse(message, PrecheckError::kImx334TooOld, "imx334 Sensor version must >= 78 \n");
  if (code[kModelPos] == '6' && code[kModelPos + 1] == '1')
    return refuse(message, PrecheckError::kLancerCamBTooOld, "lancerCamB version must >= 78 \n");
  if (code[kDomePos] == 'X')
    return refuse(message, PrecheckError::kOrbitDomeQTooOld, "orbitDomeQ version must >= 78 \n");
  return PrecheckError::kNone;
}

PrecheckError precheck(EnvStore& env, const UpfwPackage* package, char* message, ChipinfoStore store) {
  // Both come from the run sequence; without them there is nothing to check
  // and nowhere to say why.
  if (package == nullptr || package->path == nullptr || message == nullptr) return PrecheckError::kNoArguments;

  char code[kProductBufferSize] = {};
  UpfwHeader header = {};
  PrecheckError result = read_package_header(package, &header, message);
  if (result != PrecheckError::kNone) return result;

  const uint32_t version = header.entries[kFirmwareVersionSlot].version;
  const unsigned family = version_a(version);
  const unsigned minor = version_b(version);
  const unsigned build = version_d(version);

  if (product_info_get(env, code, store) != IdentityError::kNone)
    return refuse(message, PrecheckError::kNoChipinfo, "Can't read chipinfo.");
  printf("\n$$$$$$ product=%s \n\n", code);

  if (ai_firmware_check(env, &header, code, store) != IdentityError::kNone)
    return refuse(message, PrecheckError::kAiMismatch, "Firmware Update AI Failed!");

  result = check_cpu_family(env, family, message);
  if (result != PrecheckError::kNone) return result;

  if (precheck_every_device(header) == PrecheckError::kVersionTooOld)
    return refuse(message, PrecheckError::kVersionTooOld, "AV300/DV300 version must >= XX.7.0.77.");

  if (bootloader_degrade(env, header))
    return refuse(message, PrecheckError::kBootloaderDegrade, "1G ddr can not be degrade to 2021.4.25.");

  return check_build_78(env.platform, minor, build, code, message);
}

}  // namespace

int result_code(PrecheckError error) {
  switch (error) {
    case PrecheckError::kNone: return kPrecheckPassed;
    case PrecheckError::kNoArguments:
    case PrecheckError::kOpenFailed:
    case PrecheckError::kHeaderUnreadable:
    case PrecheckError::kNoChipinfo:
    case PrecheckError::kAiMismatch: return kPrecheckRefused;
    case PrecheckError::kCpuMismatch: return kPrecheckCpuMismatch;
    case PrecheckError::kVersionTooOld:
    case PrecheckError::kBootloaderDegrade:
    case PrecheckError::kImx334TooOld:
    case PrecheckError::kLancerCamBTooOld:
    case PrecheckError::kOrbitDomeQTooOld: return kPrecheckVersionTooOld;
  }
  return kPrecheckRefused;  // only a value outside the enum gets here
}

PrecheckError precheck_every_device(const UpfwHeader& header) {
  const uint32_t version = header.entries[kFirmwareVersionSlot].version;
  return version_too_old(version_b(version), version_d(version)) ? PrecheckError::kVersionTooOld : PrecheckError::kNone;
}

PrecheckError upfw_precheck(EnvStore& env, const UpfwPackage* package, char* message, ChipinfoStore store) {
  return precheck(env, package, message, store);
}

const char* precheck_rule(PrecheckError error) {
  switch (error) {
    case PrecheckError::kNone: return "";
    case PrecheckError::kNoArguments:
    case PrecheckError::kOpenFailed: return "package cannot be opened";
    case PrecheckError::kHeaderUnreadable: return "package header unreadable";
    case PrecheckError::kNoChipinfo: return "product code unreadable";
    case PrecheckError::kAiMismatch: return "AI variant";
    case PrecheckError::kCpuMismatch: return "CPU family";
    case PrecheckError::kVersionTooOld: return "version at least XX.7.0.77";
    case PrecheckError::kBootloaderDegrade: return "bootloader date on a 1 GiB board";
    case PrecheckError::kImx334TooOld: return "imx334 sensor needs build 78";
    case PrecheckError::kLancerCamBTooOld: return "lancerCamB needs build 78";
    case PrecheckError::kOrbitDomeQTooOld: return "orbitDomeQ needs build 78";
  }
  return "package cannot be opened";  // only a value outside the enum gets here
}
