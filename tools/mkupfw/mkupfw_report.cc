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

#include "common/crc32.h"
#include "common/words.h"
#include "identity/identity.h"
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

struct Inspection {
  std::string path;
  uint64_t file_size = 0;
  UpfwHeader header{};
  ComponentCheck components[kUpfwEntryCount] = {};
  SignatureReport signature;
  std::vector<Warning> warnings;
  std::vector<std::string> failures;
};

std::string errno_text(const std::string& what, int why) { return what + ": " + strerror(why); }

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
             upfw_trailer_decode(raw, sizeof raw, &trailer) == 0) {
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
      fprintf(stderr, "mkupfw: more than %d keys\n", kMaxTrustedKeys);
      return -1;
    }
    if (mkupfw_read_public_key(path, &ring.keys[ring.count], &error) != 0) {
      fprintf(stderr, "mkupfw: %s\n", error.c_str());
      return -1;
    }
    ++ring.count;
  }
  SignatureReport& s = r->signature;
  s.checked = true;
  char message[kMessageSize] = {};
  int signer = -1;
  if (upfw_signature_verify(linux_platform(), fd, ring, message, &signer) == 0) {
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
  const nlohmann::json doc = {{"format", kInspectFormat},  {"package", r.path},
                              {"file_size", r.file_size},  {"ai_mask", r.header.ai_upfw_val},
                              {"entries", entries},        {"signature", signature},
                              {"warnings", warnings},      {"failures", r.failures},
                              {"good", r.failures.empty()}};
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
}

int inspect_fd(int fd, const std::vector<std::string>& public_keys, bool json, Inspection* r) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    fprintf(stderr, "mkupfw: %s\n", errno_text("cannot read " + r->path, errno).c_str());
    return kExitFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "mkupfw: cannot read %s: not a regular file\n", r->path.c_str());
    return kExitFailed;
  }
  r->file_size = static_cast<uint64_t>(st.st_size);
  if (r->file_size < kUpfwHeaderSize) {
    fprintf(stderr, "mkupfw: %s: no package (shorter than its 2048-byte header)\n", r->path.c_str());
    return kExitFailed;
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
  if (upfw_header_read(&package, &r->header) != 0 || prove_components(fd, r) != 0 || find_warnings(fd, r) != 0) {
    fprintf(stderr, "mkupfw: %s\n", errno_text("cannot read " + r->path, errno).c_str());
    return kExitFailed;
  }
  read_trailer(fd, r);
  warn_trailer(r);
  if (!public_keys.empty() && check_signature(fd, public_keys, r) != 0) return kExitFailed;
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
  // Looked at before the open: opening a device can have effects of its
  // own. Non-blocking, in case a FIFO takes the name meanwhile.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fprintf(stderr, "mkupfw: cannot read %s: not a regular file\n", path.c_str());
    return kExitFailed;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "mkupfw: %s\n", errno_text("cannot read " + path, errno).c_str());
    return kExitFailed;
  }
  Inspection r;
  r.path = path;
  const int rc = inspect_fd(fd, public_keys, json, &r);
  ::close(fd);
  return rc;
}
