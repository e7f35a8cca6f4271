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

// Decides whether a package may go onto a camera that keeps a minimum version: the floor file is
// parsed into one 32-bit word, and the versions in the package header are compared with it.
// upfw_version_floor_check drives this, loading the floor first and turning to the package only
// when a floor exists. Apart from the bare parser, each refusal writes its reason into the
// caller's message buffer and returns its cause, which result_code reduces to accepted or refused.
constexpr char kRefusal[] = "Version floor check failed: ";
// Four fields of at most 255 fill the 32-bit version word exactly, one byte each, with the first
// field on top.
constexpr int kVersionFields = 4;
constexpr unsigned kFieldMax = 255;
constexpr uint32_t kFamilyMask = 0xFF000000u;
constexpr uint32_t kBelowFamilyMask = 0x00FFFFFFu;

// Hands back the cause it was given, so a caller can write the message and leave in one return
// statement.
VersionFloorError refuse(char* message, VersionFloorError cause, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// printf-style on purpose: the compiler checks every call's format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
VersionFloorError refuse(char* message, VersionFloorError cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  message_vformat(message, kRefusal, format, args);
  va_end(args);
  return cause;
}

// One entry's version against the floor; what names it in the refusal.
VersionFloorError entry_verdict(const char* what, uint32_t version, uint32_t floor, char* message) {
  char have[kVersionTextSize];
  char least[kVersionTextSize];
  format_version(have, sizeof have, version);
  format_version(least, sizeof least, floor);
  if ((version & kFamilyMask) != (floor & kFamilyMask)) {
    return refuse(message, VersionFloorError::kOtherFamily,
                  "%s version %s is not of CPU family %u of the floor %s in %s\n", what, have, version_a(floor), least,
                  kVersionFloorPath);
  }
  if ((version & kBelowFamilyMask) < (floor & kBelowFamilyMask)) {
    return refuse(message, VersionFloorError::kBelowFloor, "%s version %s is below the floor %s in %s\n", what, have,
                  least, kVersionFloorPath);
  }
  return VersionFloorError::kNone;
}

// Must stay the directory part of kVersionFloorPath, because the link test in version_floor_load
// is given both.
constexpr char kVersionFloorParent[] = "/etc/upfw";

}  // namespace

// *floor is written only after the whole text is accepted, so a failed parse leaves the caller's
// value as it was.
VersionFloorError version_floor_parse(const char* text, size_t len, uint32_t* floor) {
  if (text == nullptr || floor == nullptr) return VersionFloorError::kMalformed;
  // Only one line end is dropped; a second one stays and fails the end test below. Empty text
  // fails in the first field, which finds no digit.
  if (len > 0 && text[len - 1] == '\n') --len;
  size_t at = 0;
  uint32_t word = 0;
  for (int field = 0; field < kVersionFields; ++field) {
    if (field > 0) {
      if (at == len || text[at] != '.') return VersionFloorError::kMalformed;
      ++at;
    }
    const size_t first = at;
    unsigned value = 0;
    while (at < len && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      // Tested after each digit, so value never gets past 2559 and cannot overflow.
      if (value > kFieldMax) return VersionFloorError::kMalformed;  // also bounds the digit count
    }
    const size_t digits = at - first;
    if (digits == 0 || (digits > 1 && text[first] == '0')) return VersionFloorError::kMalformed;
    word = word << 8 | value;
  }
  if (at != len) return VersionFloorError::kMalformed;
  *floor = word;
  return VersionFloorError::kNone;
}

VersionFloorError version_floor_load(Platform& p, bool* present, uint32_t* floor, char* message) {
  *present = false;
  *floor = 0;
  // Non-blocking: a FIFO in its place must not stop the run.
  PlatformFd fd(p, p.open(kVersionFloorPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, because the link test may change errno before the message is built.
    const int why = errno;
    if (why == ENOENT && !missing_behind_link(p, kVersionFloorPath, kVersionFloorParent))
      return VersionFloorError::kNone;  // no floor on this camera
    return refuse(message, VersionFloorError::kUnreadable, "cannot read %s: %s\n", kVersionFloorPath, strerror(why));
  }
  struct stat st;
  // Examines the open descriptor rather than the path, so the type tested belongs to the very file
  // that is read below.
  if (p.fstat(fd.get(), &st) != 0) {
    return refuse(message, VersionFloorError::kUnreadable, "cannot read %s: %s\n", kVersionFloorPath, strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(message, VersionFloorError::kNotRegularFile, "%s is not a regular file\n", kVersionFloorPath);
  }
  // The extra byte makes an overlong file show as 17 bytes instead of being cut to a text that
  // might parse.
  char text[kVersionFloorMaxSize + 1];
  size_t len = 0;
  for (;;) {
    const ssize_t n = p.read(fd.get(), text + len, sizeof text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refuse(message, VersionFloorError::kUnreadable, "cannot read %s: %s\n", kVersionFloorPath,
                    strerror(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text) break;  // longer than any floor file
  }
  fd.reset();
  if (len > kVersionFloorMaxSize || version_floor_parse(text, len, floor) != VersionFloorError::kNone) {
    *floor = 0;
    return refuse(message, VersionFloorError::kMalformed, "malformed %s (one version a.b.c.d expected)\n",
                  kVersionFloorPath);
  }
  *present = true;
  return VersionFloorError::kNone;
}

VersionFloorError version_floor_verdict(const UpfwHeader& header, uint32_t floor, char* message) {
  const VersionFloorError rc = entry_verdict("root filesystem", header.entries[SLOT_FS].version, floor, message);
  if (rc != VersionFloorError::kNone) return rc;
  const UpfwEntry& ker = header.entries[SLOT_KER];
  if (!upfw_entry_has_data(ker)) return VersionFloorError::kNone;
  return entry_verdict("kernel", ker.version, floor, message);
}

VersionFloorError upfw_version_floor_check(Platform& p, const UpfwPackage* package, char* message) {
  bool present = false;
  uint32_t floor = 0;
  const VersionFloorError rc = version_floor_load(p, &present, &floor, message);
  // kNone alone does not mean a floor was loaded, so present is tested too; without a floor even a
  // null package passes.
  if (rc != VersionFloorError::kNone || !present) return rc;
  UpfwHeader header;
  if (package == nullptr || upfw_header_read(package, &header) != PackageError::kNone) {
    const char* path = package == nullptr || package->path == nullptr ? "" : package->path;
    return refuse(message, VersionFloorError::kHeaderUnreadable, "cannot read the header of package %s: %s\n", path,
                  strerror(errno));
  }
  return version_floor_verdict(header, floor, message);
}

int result_code(VersionFloorError error) {
  switch (error) {
    case VersionFloorError::kNone: return kVersionFloorOk;
    case VersionFloorError::kUnreadable:
    case VersionFloorError::kNotRegularFile:
    case VersionFloorError::kMalformed:
    case VersionFloorError::kOtherFamily:
    case VersionFloorError::kBelowFloor:
    case VersionFloorError::kHeaderUnreadable: return kVersionFloorRefused;
  }
  return kVersionFloorRefused;  // only a value outside the enum: never success
}
