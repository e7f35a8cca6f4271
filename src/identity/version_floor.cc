// The anti-rollback floor file and its verdict on a package header.
#include "identity/version_floor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/message.h"
#include "common/words.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

constexpr char kRefusal[] = "Version floor check failed: ";
constexpr int kVersionFields = 4;
constexpr unsigned kFieldMax = 255;
constexpr uint32_t kFamilyMask = 0xFF000000u;
constexpr uint32_t kBelowFamilyMask = 0x00FFFFFFu;

int refuse(char* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf-style on purpose: the compiler checks every call's format.
int refuse(char* message, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  message_vformat(message, kRefusal, format, args);
  va_end(args);
  return kVersionFloorRefused;
}

// One entry's version against the floor; what names it in the refusal.
int entry_verdict(const char* what, uint32_t version, uint32_t floor, char* message) {
  char have[kVersionTextSize];
  char least[kVersionTextSize];
  format_version(have, sizeof have, version);
  format_version(least, sizeof least, floor);
  if ((version & kFamilyMask) != (floor & kFamilyMask)) {
    return refuse(message, "%s version %s is not of CPU family %u of the floor %s in %s\n", what, have,
                  version_a(floor), least, kVersionFloorPath);
  }
  if ((version & kBelowFamilyMask) < (floor & kBelowFamilyMask)) {
    return refuse(message, "%s version %s is below the floor %s in %s\n", what, have, least, kVersionFloorPath);
  }
  return 0;
}

constexpr char kVersionFloorParent[] = "/etc/upfw";

}  // namespace

int version_floor_parse(const char* text, size_t len, uint32_t* floor) {
  if (text == nullptr || floor == nullptr) return -1;
  if (len > 0 && text[len - 1] == '\n') --len;
  size_t at = 0;
  uint32_t word = 0;
  for (int field = 0; field < kVersionFields; ++field) {
    if (field > 0) {
      if (at == len || text[at] != '.') return -1;
      ++at;
    }
    const size_t first = at;
    unsigned value = 0;
    while (at < len && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      if (value > kFieldMax) return -1;  // also bounds the digit count
    }
    const size_t digits = at - first;
    if (digits == 0 || (digits > 1 && text[first] == '0')) return -1;
    word = word << 8 | value;
  }
  if (at != len) return -1;
  *floor = word;
  return 0;
}

int version_floor_load(Platform& p, bool* present, uint32_t* floor, char* message) {
  *present = false;
  *floor = 0;
  // Non-blocking: a FIFO in its place must not stop the run.
  PlatformFd fd(p, p.open(kVersionFloorPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int why = errno;
    if (why == ENOENT && !missing_behind_link(p, kVersionFloorPath, kVersionFloorParent))
      return 0;  // no floor on this camera
    return refuse(message, "cannot read %s: %s\n", kVersionFloorPath, strerror(why));
  }
  struct stat st;
  if (p.fstat(fd.get(), &st) != 0) {
    return refuse(message, "cannot read %s: %s\n", kVersionFloorPath, strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(message, "%s is not a regular file\n", kVersionFloorPath);
  }
  char text[kVersionFloorMaxSize + 1];
  size_t len = 0;
  for (;;) {
    const ssize_t n = p.read(fd.get(), text + len, sizeof text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refuse(message, "cannot read %s: %s\n", kVersionFloorPath, strerror(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text) break;  // longer than any floor file
  }
  fd.reset();
  if (len > kVersionFloorMaxSize || version_floor_parse(text, len, floor) != 0) {
    *floor = 0;
    return refuse(message, "malformed %s (one version a.b.c.d expected)\n", kVersionFloorPath);
  }
  *present = true;
  return 0;
}

int version_floor_verdict(const UpfwHeader& header, uint32_t floor, char* message) {
  const int rc = entry_verdict("root filesystem", header.entries[SLOT_FS].version, floor, message);
  if (rc != 0) return rc;
  const UpfwEntry& ker = header.entries[SLOT_KER];
  if (!upfw_entry_has_data(ker)) return 0;
  return entry_verdict("kernel", ker.version, floor, message);
}

int upfw_version_floor_check(Platform& p, const UpfwPackage* package, char* message) {
  bool present = false;
  uint32_t floor = 0;
  const int rc = version_floor_load(p, &present, &floor, message);
  if (rc != 0 || !present) return rc;
  UpfwHeader header;
  if (package == nullptr || upfw_header_read(package, &header) != 0) {
    const char* path = package == nullptr || package->path == nullptr ? "" : package->path;
    return refuse(message, "cannot read the header of package %s: %s\n", path, strerror(errno));
  }
  return version_floor_verdict(header, floor, message);
}
