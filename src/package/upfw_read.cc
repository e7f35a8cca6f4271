// Reading a package: the header, the proof of every component's CRC-32 and
// the listing for --list. The package is only ever read.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/words.h"
#include "package/upfw.h"
#include "platform/platform.h"

namespace {

// Components pass through one buffer of this size, so memory stays fixed
// whatever the package's size.
constexpr uint32_t kChunkSize = 1024;

// The run's package, refused when it could not be opened or is shorter
// than a header; the reason is printed.
PackageError usable_package(const UpfwPackage* package) {
  if (package->path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return PackageError::kNoPath;
  }
  if (package->fd < 0) {
    errno = package->open_errno;
    perror("open output imager");
    return PackageError::kOpenFailed;
  }
  struct stat st;
  if (package->platform.fstat(package->fd, &st) != 0) {
    perror("fstat output imager");
    return PackageError::kStatFailed;
  }
  if (static_cast<uint64_t>(st.st_size) < kUpfwHeaderSize) {
    fprintf(stderr, "Bad size: \"%s\" is no valid image\n", package->path);
    return PackageError::kTooShort;
  }
  return PackageError::kNone;
}

// The header, with this reader's message on failure.
PackageError read_header(const UpfwPackage* package, UpfwHeader* header) {
  if (upfw_header_read(package, header) != PackageError::kNone) {
    perror("read output imager");
    return PackageError::kHeaderUnreadable;
  }
  return PackageError::kNone;
}

void print_date(const UpfwEntry& e) {
  char text[kDateTextSize];
  format_date(text, sizeof text, e.date);
  printf("date    = %s\n", text);
}

void print_version(const UpfwEntry& e) {
  char text[kVersionTextSize];
  format_version(text, sizeof text, e.version);
  printf("version = %s\n", text);
}

// The check's eight lines for one entry; the size in bytes and kibibytes.
void print_trace(const UpfwEntry& e) {
  printf("%s: \n", e.name);
  printf("offset  = 0x%08X\n", e.offset);
  printf("size    = 0x%08X (%d K)\n", e.size, static_cast<int>(e.size >> 10));
  printf("addr    = 0x%08X\n", e.addr);
  printf("flag    = 0x%08X\n", e.flag);
  print_date(e);
  printf("crc32   = 0x%08X\n", e.crc32);
  print_version(e);
}

// The listing's lines for one named entry: placement only when it carries
// data, the size in kibibytes only.
void print_listing(const UpfwEntry& e, UpfwNames names) {
  if (names == UpfwNames::kEscaped) {
    char text[kUpfwNameTextSize];
    upfw_name_text(e.name, text);
    printf("%s: \n", text);
  } else {
    printf("%s: \n", e.name);
  }
  if (upfw_entry_has_data(e)) {
    printf("offset  = 0x%08X\n", e.offset);
    printf("size    = %d K\n", static_cast<int>(e.size >> 10));
    printf("addr    = 0x%08X\n", e.addr);
    printf("flag    = 0x%08X\n", e.flag);
    print_date(e);
    printf("crc32   = 0x%08X\n", e.crc32);
  }
  print_version(e);
}

// CRC-32 of the size bytes at the descriptor's position, read front to back
// in chunks. A short read (an error or the file's end) is a failure.
PackageError component_crc(Platform& p, int fd, uint32_t size, uint32_t* crc_out) {
  uint8_t chunk[kChunkSize] = {};
  uint32_t crc = 0;
  uint32_t count = 0;
  while (count < size) {
    const uint32_t want = size - count >= kChunkSize ? kChunkSize : size - count;
    if (p.read(fd, chunk, want) != static_cast<ssize_t>(want)) {
      perror("read output imager");
      return PackageError::kReadFailed;
    }
    crc = crc32_update(crc, chunk, want);
    count += want;
  }
  *crc_out = crc;
  return PackageError::kNone;
}

// True while the file's stamp is as the signature check found it. A write
// through write(2) moves the change time, which no writer can set back; a
// write through a shared mapping whose pages were written before the check
// does not, nor does one within the clock tick in which the check began,
// nor one on storage whose times do not follow writes. Those are found
// when the bytes are proved against their bindings (in memory or read back
// from flash), never here.
bool unchanged_since_check(const UpfwPackage* package) {
  struct stat st;
  if (package->platform.fstat(package->fd, &st) != 0) return false;
  return upfw_same_stamp(upfw_file_stamp(st), package->crcs.stamp);
}

// What the signature check left for this slot: nothing (no keys, or
// another range), the CRC-32 it took while hashing, or word that the file
// was written after the check, so that the bytes to install are no longer
// known to be the signed ones. A forger keeps the CRC-32 (it is linear), so
// reading the component again would prove nothing: such a package fails.
enum class SignedCrc { kNone, kTaken, kFileChanged };

SignedCrc signed_crc(const UpfwPackage* package, int slot, const UpfwEntry& e, uint32_t* crc) {
  const UpfwComponentCrcs& crcs = package->crcs;
  if (!crcs.known || crcs.offset[slot] != e.offset || crcs.size[slot] != e.size) return SignedCrc::kNone;
  if (!unchanged_since_check(package)) return SignedCrc::kFileChanged;
  *crc = crcs.crc[slot];
  return SignedCrc::kTaken;
}

// Proves the entry of slot, which carries data. Unnamed entries are proved
// too: the installer writes every slot that carries data, named or not.
PackageError prove_entry(const UpfwPackage* package, int slot, const UpfwEntry& e) {
  if (upfw_entry_is_named(e)) print_trace(e);
  uint32_t crc = 0;
  const SignedCrc taken = signed_crc(package, slot, e, &crc);
  if (taken == SignedCrc::kFileChanged) {
    fprintf(stderr, "check_img_crc %s failed\n", e.name);
    return PackageError::kFileChanged;
  }
  if (taken == SignedCrc::kNone) {
    const int fd = package->fd;
    if (package->platform.lseek(fd, static_cast<off_t>(e.offset), SEEK_SET) == static_cast<off_t>(-1)) {
      perror("lseek output imager");
      return PackageError::kSeekFailed;
    }
    const PackageError read = component_crc(package->platform, fd, e.size, &crc);
    if (read != PackageError::kNone) return read;
  }
  if (crc != e.crc32) {
    fprintf(stderr, "check_img_crc %s failed\n", e.name);
    return PackageError::kCrcMismatch;
  }
  return PackageError::kNone;
}

PackageError header_info(const UpfwPackage* package, UpfwHeader* header) {
  memset(header, 0, sizeof *header);
  const PackageError usable = usable_package(package);
  if (usable != PackageError::kNone) return usable;
  return read_header(package, header);
}

PackageError prove_package(const UpfwPackage* package, int* failed_slot) {
  *failed_slot = -1;
  UpfwHeader header;
  const PackageError read = header_info(package, &header);
  if (read != PackageError::kNone) return read;
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& e = header.entries[slot];
    if (!upfw_entry_has_data(e)) continue;
    const PackageError proved = prove_entry(package, slot, e);
    if (proved != PackageError::kNone) {
      *failed_slot = slot;
      return proved;
    }
  }
  return PackageError::kNone;
}

PackageError list_package(const UpfwPackage* package, UpfwNames names) {
  if (package->path == nullptr) {
    fputs("Please input datafile\n", stderr);
    return PackageError::kNoPath;
  }
  UpfwHeader header;
  const PackageError read = header_info(package, &header);
  if (read != PackageError::kNone) return read;
  puts("Image info: ");
  for (const UpfwEntry& e : header.entries) {
    if (upfw_entry_is_named(e)) print_listing(e, names);
  }
  return PackageError::kNone;
}

}  // namespace

int result_code(PackageError error) {
  switch (error) {
    case PackageError::kNone: return kPackageOk;
    case PackageError::kNoPath:
    case PackageError::kOpenFailed:
    case PackageError::kNotRegularFile:
    case PackageError::kStatFailed:
    case PackageError::kTooShort:
    case PackageError::kHeaderUnreadable:
    case PackageError::kSeekFailed:
    case PackageError::kReadFailed:
    case PackageError::kFileChanged:
    case PackageError::kCrcMismatch: return kPackageFailed;
  }
  return kPackageFailed;  // only a value outside the enum gets here
}

PackageError upfw_header_read(const UpfwPackage* package, UpfwHeader* header) {
  if (!package->header_held) {
    errno = package->header_errno != 0 ? package->header_errno : EIO;
    return PackageError::kHeaderUnreadable;
  }
  upfw_header_decode(package->header_raw, header);
  return PackageError::kNone;
}

PackageError image_get_header_info(const UpfwPackage* package, UpfwHeader* header) {
  return header_info(package, header);
}

CrcCheck check_img_crc(const UpfwPackage* package) {
  CrcCheck check{PackageError::kNone, -1};
  check.error = prove_package(package, &check.failed_slot);
  return check;
}

PackageError upfw_list(const UpfwPackage* package, UpfwNames names) { return list_package(package, names); }

void upfw_name_text(const char* name, char out[kUpfwNameTextSize]) {
  constexpr char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  for (size_t i = 0; i < kUpfwNameSize && name[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out[at++] = static_cast<char>(byte);
    } else {
      out[at++] = '\\';
      out[at++] = 'x';
      out[at++] = kHex[byte >> 4];
      out[at++] = kHex[byte & 0xF];
    }
  }
  out[at] = '\0';
}
