// mkupfw --inspect: what a package holds and whether a camera would take it,
// answered on the build host. The package is opened read-only and never
// written. The header is shown by the camera's own listing, the signature
// checked by the camera's own code, and the warnings follow the rules by
// which a camera refuses a package or fails while installing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/plan_report.h"
#include "cli/results.h"
#include "common/crc32.h"
#include "common/words.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/nand_common.h"
#include "mkupfw.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"

namespace {

// The JSON report's format, its field "format": within a format fields are
// only added; a field removed or given another meaning is the next format.
constexpr int kInspectFormat = 1;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr size_t kReadChunkSize = 65536;
constexpr char kSignatureRefusal[] = "Signature check failed: ";

// The ELF identification and header fields that tell whether the camera's
// 32-bit ARM core can run a program.
constexpr size_t kElfHeaderSize32 = 52;
constexpr uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
constexpr size_t kElfClassField = 4;
constexpr size_t kElfDataField = 5;
constexpr size_t kElfTypeField = 16;
constexpr size_t kElfMachineField = 18;
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfDataLittleEndian = 1;
constexpr uint16_t kElfTypeExecutable = 2;
constexpr uint16_t kElfTypeShared = 3;  // also a position-independent executable
constexpr uint16_t kElfMachineArm = 40;

// Slots whose component the camera writes to flash in whole pages.
constexpr int kFlashSlots[] = {SLOT_BLD, SLOT_KER, SLOT_FS, SLOT_BLD2, SLOT_AI};

struct ComponentCheck {
  bool in_file;  // the component's range lies within the file
  uint32_t crc;  // CRC-32 of that range, when in_file
};

struct SignatureReport {
  std::string state;   // "unsigned", "signed" or "malformed"
  std::string detail;  // why "malformed"
  std::string key_id;  // the trailer's key identifier, when signed
  bool checked = false;
  bool good = false;
  std::string key;    // the public key file that verified it
  std::string error;  // why the check failed
};

struct Warning {
  std::string slot;  // "" for the package as a whole
  std::string kind;
  std::string text;
};

// The verdict of a described camera.
struct CameraReport {
  const MkCamera* camera = nullptr;  // nullptr: no camera described
  uint32_t installed = 0;
  bool installed_assumed = false;
  PlanVerdict verdict{};
};

struct Inspection {
  std::string path;
  bool json = false;
  CameraReport camera;
  uint64_t file_size = 0;
  UpfwHeader header{};
  ComponentCheck components[kUpfwEntryCount] = {};
  SignatureReport signature;
  std::vector<Warning> warnings;
  std::vector<std::string> failures;
};

std::string errno_text(const std::string& what, int why) { return what + ": " + strerror(why); }

// An inspection that ends without a report: the reason on standard error,
// and with --json also as the one document on standard output.
int inspect_failed(const std::string& path, bool json, const std::string& text) {
  fprintf(stderr, "mkupfw: %s\n", text.c_str());
  if (json) {
    fflush(stderr);
    const nlohmann::json doc = {{"format", kInspectFormat}, {"package", path}, {"good", false}, {"error", text}};
    puts(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(stdout);
  }
  return kExitFailed;
}

std::string hex32(uint32_t v) {
  char text[11];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string version_text(uint32_t v) {
  char text[kVersionTextSize];
  format_version(text, sizeof text, v);
  return text;
}

std::string date_text(uint32_t d) {
  char text[kDateTextSize];
  format_date(text, sizeof text, d);
  return text;
}

int component_crc(int fd, const UpfwEntry& e, uint32_t* crc) {
  static uint8_t chunk[kReadChunkSize];
  uint32_t value = 0;
  for (uint64_t at = 0; at < e.size;) {
    const uint64_t left = e.size - at;
    const size_t want = left < kReadChunkSize ? static_cast<size_t>(left) : kReadChunkSize;
    if (pread_exact(linux_platform(), fd, chunk, want, e.offset + at) != 0) return -1;
    value = crc32_update(value, chunk, want);
    at += want;
  }
  *crc = value;
  return 0;
}

// Proves every component that carries data, named or not: the camera
// writes every such slot.
int prove_components(int fd, Inspection* r) {
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& e = r->header.entries[slot];
    if (!upfw_entry_has_data(e)) continue;
    ComponentCheck& c = r->components[slot];
    c.in_file = static_cast<uint64_t>(e.offset) + e.size <= r->file_size;
    if (!c.in_file) {
      r->failures.emplace_back(std::string(kSlotNames[slot]) + ": data end beyond the end of the file");
      continue;
    }
    if (component_crc(fd, e, &c.crc) != 0) return -1;
    if (c.crc != e.crc32) {
      r->failures.emplace_back(std::string(kSlotNames[slot]) + ": CRC-32 " + hex32(c.crc) + ", the header says " +
                               hex32(e.crc32));
    }
  }
  return 0;
}

// What follows the last component: nothing, or one signature trailer.
void read_trailer(int fd, Inspection* r) {
  SignatureReport& s = r->signature;
  const uint64_t signed_length = upfw_signed_length(r->header);
  uint8_t raw[kSigTrailerSize];
  UpfwTrailer trailer;
  if (r->file_size == signed_length) {
    s.state = "unsigned";
  } else if (r->file_size == signed_length + kSigTrailerSize &&
             pread_exact(linux_platform(), fd, raw, sizeof raw, signed_length) == 0 &&
             upfw_trailer_decode(raw, sizeof raw, &trailer) == SignatureError::kNone) {
    s.state = "signed";
    char id[kKeyIdTextSize];
    upfw_key_id_text(trailer.key_id, id);
    s.key_id = id;
  } else {
    s.state = "malformed";
    s.detail = r->file_size < signed_length ? "the file ends before its last component"
                                            : "unexpected bytes after the last component";
  }
}

// The camera's own check against the public keys given.
int check_signature(int fd, const std::vector<std::string>& key_paths, Inspection* r) {
  UpfwKeyRing ring;
  memset(&ring, 0, sizeof ring);
  for (const std::string& path : key_paths) {
    std::string error;
    if (ring.count == kMaxTrustedKeys) {
      return inspect_failed(r->path, r->json, "more than " + std::to_string(kMaxTrustedKeys) + " keys");
    }
    if (mkupfw_read_public_key(path, &ring.keys[ring.count], &error) != 0) {
      return inspect_failed(r->path, r->json, error);
    }
    ++ring.count;
  }
  SignatureReport& s = r->signature;
  s.checked = true;
  char message[kMessageSize] = {};
  int signer = -1;
  if (upfw_signature_verify(linux_platform(), fd, ring, message, &signer) == SignatureError::kNone) {
    s.good = true;
    s.key = key_paths[static_cast<size_t>(signer)];
    return 0;
  }
  // The camera's text, less its "Signature check failed: " head.
  s.error = message;
  if (s.error.rfind(kSignatureRefusal, 0) == 0) s.error.erase(0, strlen(kSignatureRefusal));
  if (!s.error.empty() && s.error.back() == '\n') s.error.pop_back();
  r->failures.push_back("signature check failed: " + s.error);
  return 0;
}

bool arm_executable(const uint8_t* h) {
  const uint16_t type = static_cast<uint16_t>(h[kElfTypeField] | h[kElfTypeField + 1] << 8);
  const uint16_t machine = static_cast<uint16_t>(h[kElfMachineField] | h[kElfMachineField + 1] << 8);
  return memcmp(h, kElfMagic, sizeof kElfMagic) == 0 && h[kElfClassField] == kElfClass32 &&
         h[kElfDataField] == kElfDataLittleEndian && (type == kElfTypeExecutable || type == kElfTypeShared) &&
         machine == kElfMachineArm;
}

void warn(Inspection* r, int slot, const char* kind, const std::string& text) {
  r->warnings.push_back({kSlotNames[slot], kind, std::string(kSlotNames[slot]) + ": " + text});
}

// "every camera refuses the package, by the compatibility check (rule: ...)
// with result -16 (exit status 240)": the check and the result as the
// update tool's plan names them.
std::string refused_by(const PlanVerdict& v) {
  return plan_refusal_text(v) + " with result " + std::to_string(v.code) + " (exit status " +
         std::to_string(result_exit_status(v.code)) + ")";
}

PlanVerdict compatibility_refusal(PrecheckError rule) {
  PlanVerdict v{};
  v.check = PlanCheck::kCompatibility;
  v.rule = rule;
  v.code = result_code(rule);
  v.report.running_bank = -1;
  v.report.slot = -1;
  return v;
}

PlanVerdict installation_refusal(RunError cause, int slot) {
  PlanVerdict v{};
  v.check = PlanCheck::kInstallation;
  v.report.cause = cause;
  v.report.running_bank = -1;
  v.report.slot = slot;
  v.code = result_code(cause);
  return v;
}

// What every camera refuses, whoever it is, by the camera's own checks:
// the pre-check's rules that hold for every product, and the components
// every installation needs.
void warn_every_camera(Inspection* r) {
  const UpfwHeader& h = r->header;
  const PrecheckError rule = precheck_every_device(h);
  if (rule != PrecheckError::kNone) {
    warn(r, kFirmwareVersionSlot, "version_too_old",
         "version " + version_text(h.entries[kFirmwareVersionSlot].version) +
             ": every camera refuses the package, by " + refused_by(compatibility_refusal(rule)));
  }
  // The installation stops at the first component it lacks; a header given
  // that one shows the next.
  UpfwHeader probe = h;
  for (RunError missing; (missing = missing_component(probe)) != RunError::kNone;) {
    const bool fs = missing == RunError::kNoRootfs;
    const int slot = fs ? SLOT_FS : SLOT_KER;
    warn(r, slot, fs ? "no_root_filesystem" : "no_kernel",
         "no data: every camera refuses the package, by " + refused_by(installation_refusal(missing, -1)));
    probe.entries[slot].offset = kUpfwHeaderSize;
    probe.entries[slot].size = kPadUnit;
  }
}

// Standard output and error pointed at /dev/null while the camera's own
// steps run, which trace as on the camera; the descriptors that keep them
// (-1: not set aside).
struct Aside {
  int out;
  int err;
};

Aside set_aside() {
  fflush(stdout);
  fflush(stderr);
  Aside a{-1, -1};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return a;
  a.out = ::dup(STDOUT_FILENO);
  if (a.out >= 0 && ::dup2(null, STDOUT_FILENO) < 0) {
    ::close(a.out);
    a.out = -1;
  }
  a.err = ::dup(STDERR_FILENO);
  if (a.err >= 0 && ::dup2(null, STDERR_FILENO) < 0) {
    ::close(a.err);
    a.err = -1;
  }
  ::close(null);
  return a;
}

void take_back(const Aside& a) {
  fflush(stdout);
  fflush(stderr);
  if (a.out >= 0) {
    (void)::dup2(a.out, STDOUT_FILENO);
    ::close(a.out);
  }
  if (a.err >= 0) {
    (void)::dup2(a.err, STDERR_FILENO);
    ::close(a.err);
  }
}

// The described camera's verdict, its checks in the camera's order: the
// signature (when public keys were given: the keys it trusts), the version
// floor, the pre-check, then the installation's steps that read only the
// package: the integrity check and the components it needs.
void judge_camera(const UpfwPackage* package, Inspection* r) {
  CameraReport& c = r->camera;
  const MkCamera& camera = *c.camera;
  PlanVerdict& v = c.verdict;
  v.report.running_bank = -1;
  v.report.slot = -1;
  c.installed_assumed = !camera.installed.has_value();
  c.installed = camera.installed.value_or(r->header.entries[kFirmwareVersionSlot].version);
  if (r->signature.checked && !r->signature.good) {
    v.check = PlanCheck::kSignature;
    v.code = kSignatureRefused;
    snprintf(v.message, sizeof v.message, "%s", r->signature.error.c_str());
  } else if (camera.min_version.has_value() &&
             version_floor_verdict(r->header, *camera.min_version, v.message) != VersionFloorError::kNone) {
    v.check = PlanCheck::kVersionFloor;
    v.code = kVersionFloorRefused;
  } else {
    const Aside aside = set_aside();
    const PrecheckError rule = mkupfw_camera_precheck(package, camera, c.installed, v.message);
    const CrcCheck integrity =
        rule == PrecheckError::kNone ? check_img_crc(package) : CrcCheck{PackageError::kNone, -1};
    take_back(aside);
    const RunError missing = missing_component(r->header);
    if (rule != PrecheckError::kNone) {
      v = compatibility_refusal(rule);
    } else if (integrity.error != PackageError::kNone) {
      v = installation_refusal(RunError::kPackageCorrupt, integrity.failed_slot);
    } else if (missing != RunError::kNone) {
      v = installation_refusal(missing, -1);
    }
  }
  if (v.code != 0) r->failures.push_back("the described camera refuses the package, by " + refused_by(v));
}

std::string optional_text(const std::string& text) { return text.empty() ? "none" : text; }

nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

std::string camera_line(const CameraReport& c) {
  const MkCamera& m = *c.camera;
  std::string line = "Camera: product " + m.product + ", memory " + m.memory + ", AI library " +
                     optional_text(m.ai_library) + ", installed firmware " + version_text(c.installed);
  if (c.installed_assumed) line += " (assumed: the package's CPU family)";
  line += ", sensor " + optional_text(m.sensor) + ", version floor " +
          (m.min_version.has_value() ? version_text(*m.min_version) : "none");
  return line;
}

std::string verdict_line(const CameraReport& c) {
  if (c.verdict.code != 0) return "Verdict: the camera refuses the package, by " + refused_by(c.verdict);
  return "Verdict: no check refuses the package before the camera plans its writes (the fit in its flash is "
         "checked on the camera)";
}

nlohmann::json camera_json(const Inspection& r) {
  const CameraReport& c = r.camera;
  const MkCamera& m = *c.camera;
  const nlohmann::json plan = nlohmann::json::parse(plan_document(c.verdict, r.path.c_str()), nullptr, false);
  return {{"product", m.product},
          {"memory", m.memory},
          {"ai_library", text_or_null(m.ai_library)},
          {"installed_version", version_text(c.installed)},
          {"installed_version_assumed", c.installed_assumed},
          {"sensor", text_or_null(m.sensor)},
          {"min_version", m.min_version.has_value() ? nlohmann::json(version_text(*m.min_version)) : nullptr},
          {"accepted", c.verdict.code == 0},
          {"result", c.verdict.code},
          {"exit_status", result_exit_status(c.verdict.code)},
          {"refused_by", plan.is_discarded() ? nlohmann::json(nullptr) : plan["refused_by"]},
          {"text", verdict_line(c)}};
}

// What a camera would refuse or trip over.
int find_warnings(int fd, Inspection* r) {
  const UpfwHeader& h = r->header;
  for (const int slot : kFlashSlots) {
    const UpfwEntry& e = h.entries[slot];
    if (upfw_entry_has_data(e) && e.size % kMaxPageSize != 0) {
      warn(r, slot, "not_whole_pages",
           std::to_string(e.size) + " bytes, not a whole number of " + std::to_string(kMaxPageSize) +
               "-byte flash pages: a camera fails its read-back check after writing it");
    }
  }
  // The camera extracts and runs every component named "cmd".
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& e = h.entries[slot];
    if (!upfw_entry_has_data(e) || strcmp(e.name, kCommandSlotName) != 0 || !r->components[slot].in_file) continue;
    uint8_t elf[kElfHeaderSize32];
    bool arm = false;
    if (e.size >= sizeof elf) {
      if (pread_exact(linux_platform(), fd, elf, sizeof elf, e.offset) != 0) return -1;
      arm = arm_executable(elf);
    }
    if (!arm) {
      warn(r, slot, "not_arm_executable",
           "not an ARM executable (32-bit little-endian ELF for ARM): a camera cannot run the extracted command");
    }
  }
  // The camera takes slot 1's date whether or not the slot carries data.
  const UpfwEntry& bld = h.entries[SLOT_BLD];
  if (bld.date <= kLastRefusedBootloaderDate) {
    warn(r, SLOT_BLD, "bootloader_date",
         std::string(upfw_entry_has_data(bld) ? "" : "no data, ") + "date " + date_text(bld.date) + " not after " +
             date_text(kLastRefusedBootloaderDate) +
             ": a camera whose bootloader is for the 1 GiB board refuses the package");
  }
  warn_every_camera(r);
  return 0;
}

// Bytes after the last component that are not exactly one trailer: a camera
// without keys never reads them, but one that trusts keys refuses the
// package, signed or not. (A file that ends before its last component
// already fails.)
void warn_trailer(Inspection* r) {
  const uint64_t signed_length = upfw_signed_length(r->header);
  if (r->signature.state != "malformed" || r->file_size <= signed_length) return;
  r->warnings.push_back({"", "malformed_trailer",
                         "trailer: " + std::to_string(r->file_size - signed_length) +
                             " bytes after the last component, not one " + std::to_string(kSigTrailerSize) +
                             "-byte signature trailer: a camera with trusted keys refuses the package"});
}

nlohmann::json entry_json(const Inspection& r, int slot) {
  const UpfwEntry& e = r.header.entries[slot];
  nlohmann::json j = {{"slot", slot},
                      {"slot_name", kSlotNames[slot]},
                      {"name", e.name},
                      {"named", upfw_entry_is_named(e)},
                      {"has_data", upfw_entry_has_data(e)},
                      {"offset", e.offset},
                      {"size", e.size},
                      {"addr", e.addr},
                      {"flag", e.flag},
                      {"date", date_text(e.date)},
                      {"version", version_text(e.version)},
                      {"crc32", e.crc32}};
  if (upfw_entry_has_data(e)) {
    const ComponentCheck& c = r.components[slot];
    j["in_file"] = c.in_file;
    j["crc32_computed"] = c.in_file ? nlohmann::json(c.crc) : nlohmann::json(nullptr);
    j["crc_good"] = c.in_file && c.crc == e.crc32;
  }
  return j;
}

void print_json(const Inspection& r) {
  nlohmann::json entries = nlohmann::json::array();
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) entries.push_back(entry_json(r, slot));
  const SignatureReport& s = r.signature;
  nlohmann::json signature = {{"state", s.state}, {"checked", s.checked}};
  if (!s.detail.empty()) signature["detail"] = s.detail;
  if (!s.key_id.empty()) signature["key_id"] = s.key_id;
  if (s.checked) signature["good"] = s.good;
  if (s.good) signature["key"] = s.key;
  if (!s.error.empty()) signature["error"] = s.error;
  nlohmann::json warnings = nlohmann::json::array();
  for (const Warning& w : r.warnings) {
    const nlohmann::json slot = w.slot.empty() ? nlohmann::json(nullptr) : nlohmann::json(w.slot);
    warnings.push_back({{"slot", slot}, {"kind", w.kind}, {"text", w.text}});
  }
  nlohmann::json doc = {{"format", kInspectFormat},  {"package", r.path},
                        {"file_size", r.file_size},  {"ai_mask", r.header.ai_upfw_val},
                        {"entries", entries},        {"signature", signature},
                        {"warnings", warnings},      {"failures", r.failures},
                        {"good", r.failures.empty()}};
  if (r.camera.camera != nullptr) doc["camera"] = camera_json(r);
  // Names and paths are bytes, not always UTF-8: replaced, never thrown on.
  puts(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void print_components(const Inspection& r) {
  puts("Components:");
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& e = r.header.entries[slot];
    if (!upfw_entry_has_data(e)) continue;
    const ComponentCheck& c = r.components[slot];
    std::string verdict;
    if (!c.in_file) {
      verdict = "FAILED (data end beyond the end of the file)";
    } else if (c.crc == e.crc32) {
      verdict = "good";
    } else {
      verdict = "FAILED (data give " + hex32(c.crc) + ")";
    }
    printf("  %-5s offset 0x%08X size 0x%08X crc32 0x%08X %s\n", kSlotNames[slot], e.offset, e.size, e.crc32,
           verdict.c_str());
  }
}

void print_signature(const SignatureReport& s) {
  std::string line = "Signature: ";
  if (s.state == "signed") {
    line += "signed by key " + s.key_id;
  } else if (s.state == "unsigned") {
    line += "not signed";
  } else {
    line += "no valid signature trailer (" + s.detail + ")";
  }
  if (!s.checked) {
    if (s.state == "signed") line += ", not checked (no public key given)";
  } else if (s.good) {
    line += ", good (" + s.key + ")";
  } else {
    line += ", check FAILED: " + s.error;
  }
  puts(line.c_str());
}

void print_text(const Inspection& r, UpfwPackage* package) {
  printf("Package %s: %llu bytes\n", r.path.c_str(), static_cast<unsigned long long>(r.file_size));
  // The camera's listing (update --list), word for word, but for names: a
  // byte that could drive the terminal shows as \xNN.
  upfw_list(package, UpfwNames::kEscaped);
  printf("ai mask = 0x%016llX\n", static_cast<unsigned long long>(r.header.ai_upfw_val));
  print_components(r);
  print_signature(r.signature);
  for (const Warning& w : r.warnings) printf("warning: %s\n", w.text.c_str());
  if (r.camera.camera != nullptr) {
    puts(camera_line(r.camera).c_str());
    puts(verdict_line(r.camera).c_str());
  }
}

int inspect_fd(int fd, const std::vector<std::string>& public_keys, bool json, Inspection* r) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return inspect_failed(r->path, json, errno_text("cannot read " + r->path, errno));
  if (!S_ISREG(st.st_mode)) return inspect_failed(r->path, json, "cannot read " + r->path + ": not a regular file");
  r->file_size = static_cast<uint64_t>(st.st_size);
  if (r->file_size < kUpfwHeaderSize) {
    return inspect_failed(r->path, json, r->path + ": no package (shorter than its 2048-byte header)");
  }
  // The package record the camera's steps read: the header bytes held once,
  // here from the descriptor the inspection already opened (the package
  // owns a duplicate of it).
  UpfwPackage package(linux_platform());
  package.path = r->path.c_str();
  package.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const ssize_t got = ::pread(fd, package.header_raw, kUpfwHeaderSize, 0);
  package.header_held = got == static_cast<ssize_t>(kUpfwHeaderSize);
  package.header_errno = got < 0 ? errno : EIO;
  if (upfw_header_read(&package, &r->header) != PackageError::kNone || prove_components(fd, r) != 0 ||
      find_warnings(fd, r) != 0) {
    return inspect_failed(r->path, json, errno_text("cannot read " + r->path, errno));
  }
  read_trailer(fd, r);
  warn_trailer(r);
  if (!public_keys.empty() && check_signature(fd, public_keys, r) != 0) return kExitFailed;
  if (r->camera.camera != nullptr) judge_camera(&package, r);
  fflush(stderr);
  if (json) {
    print_json(*r);
  } else {
    print_text(*r, &package);
  }
  fflush(stdout);
  for (const std::string& f : r->failures) fprintf(stderr, "mkupfw: %s: %s\n", r->path.c_str(), f.c_str());
  return r->failures.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int mkupfw_report(const std::string& path, const std::vector<std::string>& public_keys, bool json) {
  return mkupfw_report(path, public_keys, json, nullptr);
}

int mkupfw_report(const std::string& path, const std::vector<std::string>& public_keys, bool json,
                  const MkCamera* camera) {
  // Looked at before the open: opening a device can have effects of its
  // own. Non-blocking, in case a FIFO takes the name meanwhile.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return inspect_failed(path, json, "cannot read " + path + ": not a regular file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return inspect_failed(path, json, errno_text("cannot read " + path, errno));
  Inspection r;
  r.path = path;
  r.json = json;
  r.camera.camera = camera;
  const int rc = inspect_fd(fd, public_keys, json, &r);
  ::close(fd);
  return rc;
}
