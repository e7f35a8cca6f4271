// --analysis: extraction of the package's own update command to
// "/dev/shm/update", from where the camera's scripts run it.
//
// /dev/shm is writable by every user while we run as root, so the output is
// never opened by its name: the component goes to a fresh file created
// exclusively beside it, and only a complete, proved copy is renamed over
// "/dev/shm/update". A link planted there is replaced rather than followed,
// and no bytes of an older, longer file survive.
//
// On a camera that trusts keys the copy is also proved against the signed
// bytes (the component's binding from the signature check) before the
// rename: the CRC-32 alone proves nothing against someone who rewrote the
// package after its check, since anyone can forge bytes that keep it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kCopyChunkSize = 1024;
constexpr size_t kPathSize = 128;
constexpr mode_t kTempMode = 0700;
constexpr mode_t kCommandMode = 0755;  // executable by all, writable by root only
constexpr int kTempAttempts = 64;

// Failure text as the run's log wants it: the text and a line end, cut to
// the buffer, then shown with the error that caused it.
void report(char* message, const char* text) {
  snprintf(message, kMessageSize, "%s\n", text);
  perror(message);
}

// A name beside out_path for the temporary copy, e.g. "/dev/shm/.update.3f9a1c".
// The mix of a counter and a stack address (randomised per process) only
// makes names hard to guess; O_EXCL is what makes taking one safe.
int temp_name(const char* out_path, char* tmp, size_t size) {
  static uint32_t counter = 0;
  const char* slash = strrchr(out_path, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - out_path + 1);
  const char* base = out_path + dir_len;
  uint64_t mix = reinterpret_cast<uintptr_t>(&counter) ^ reinterpret_cast<uintptr_t>(tmp);
  mix = (mix ^ ++counter) * 0x9E3779B97F4A7C15ULL;
  const int n = snprintf(tmp, size, "%.*s.%s.%06x", dir_len, out_path, base, static_cast<unsigned>(mix >> 40));
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Creates a new file beside out_path that no one else can have opened.
int create_temp(Platform& p, const char* out_path, char* tmp, size_t size) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (temp_name(out_path, tmp, size) != 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = p.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Copies size bytes from the package's current position to out, chaining
// their CRC-32 and, with check, their signed-bytes tag: what is proved is
// what was written. A package that ends early is a failure: a shortened
// command must never be installed.
ExtractError copy_chunks(Platform& p, int in, int out, uint32_t size, uint32_t* crc_out, UpfwBindingCheck* check) {
  uint8_t chunk[kCopyChunkSize];
  uint32_t crc = 0;
  uint32_t copied = 0;
  while (copied < size) {
    const uint32_t want = size - copied >= kCopyChunkSize ? kCopyChunkSize : size - copied;
    const ssize_t n = p.read(in, chunk, want);
    if (n <= 0) {
      perror("read input imager");
      return ExtractError::kReadFailed;
    }
    if (p.write(out, chunk, static_cast<size_t>(n)) != n) {
      perror("write output imager");
      return ExtractError::kWriteFailed;
    }
    crc = crc32_update(crc, chunk, static_cast<size_t>(n));
    if (check != nullptr) upfw_binding_check_feed(check, chunk, static_cast<size_t>(n));
    copied += static_cast<uint32_t>(n);
  }
  *crc_out = crc;
  return ExtractError::kNone;
}

// Seeks, copies and proves the component into the open temporary file, then
// gives it its final mode. Does not close out.
ExtractError fill_temp(Platform& p, int in, int out, const ExtractSource& source) {
  if (p.lseek(in, static_cast<off_t>(source.offset), SEEK_SET) == static_cast<off_t>(-1)) {
    perror("lseek input imager");
    return ExtractError::kSeekFailed;
  }
  uint32_t crc = 0;
  UpfwBindingCheck check;  // wiped on every way out
  const UpfwBinding* signed_bytes = source.signed_bytes;
  if (signed_bytes != nullptr) upfw_binding_check_start(*signed_bytes, &check);
  const ExtractError rc = copy_chunks(p, in, out, source.size, &crc, signed_bytes != nullptr ? &check : nullptr);
  if (rc != ExtractError::kNone) return rc;
  if (crc != source.crc32) return ExtractError::kCrcMismatch;
  if (signed_bytes != nullptr && !upfw_binding_check_end(*signed_bytes, &check)) return ExtractError::kNotSignedBytes;
  if (p.fchmod(out, kCommandMode) != 0) {
    perror("chmod output imager");
    return ExtractError::kChmodFailed;
  }
  return ExtractError::kNone;
}

}  // namespace

int result_code(ExtractError error) {
  switch (error) {
    case ExtractError::kNone: return kExtractOk;
    case ExtractError::kNoOutPath:
    case ExtractError::kTempCreate:
    case ExtractError::kSeekFailed:
    case ExtractError::kReadFailed:
    case ExtractError::kWriteFailed:
    case ExtractError::kChmodFailed:
    case ExtractError::kRenameFailed: return kExtractFailed;
    case ExtractError::kCrcMismatch:
    case ExtractError::kNotSignedBytes: return kExtractCrcMismatch;
  }
  return kExtractFailed;  // only a value outside the enum gets here
}

ExtractError extract_to_file(Platform& p, int fd, const char* out_path, const ExtractSource& source) {
  if (out_path == nullptr) {
    fputs("Please check outfile\n", stderr);
    return ExtractError::kNoOutPath;
  }
  char tmp[kPathSize] = {};
  const int out = create_temp(p, out_path, tmp, sizeof tmp);
  if (out < 0) {
    perror("open output imager");
    return ExtractError::kTempCreate;
  }
  ExtractError rc = fill_temp(p, fd, out, source);
  // close() is where a file system reports writes it could not keep: an
  // explicit call, not an owner.
  if (p.close(out) != 0 && rc == ExtractError::kNone) {
    perror("write output imager");
    rc = ExtractError::kWriteFailed;
  }
  if (rc == ExtractError::kNone && p.rename(tmp, out_path) != 0) {
    perror("rename output imager");
    rc = ExtractError::kRenameFailed;
  }
  if (rc != ExtractError::kNone) {
    const int saved = errno;
    p.unlink(tmp);
    errno = saved;
  }
  return rc;
}

namespace {

// The header of the run's package, after its length check. On failure the
// text is in message.
AnalysisError read_package_header(const UpfwPackage* package, UpfwHeader* header, char* message) {
  const int fd = package->fd;
  const char* path = package->path;
  struct stat st;
  if (package->platform.fstat(fd, &st) != 0) {
    report(message, "analysis_img===fstat output imager\n");
    return AnalysisError::kStatFailed;
  }
  if (static_cast<uint64_t>(st.st_size) < kUpfwHeaderSize) {
    snprintf(message, kMessageSize, "Bad size:%lu \"%s\" is no valid image\n", static_cast<unsigned long>(st.st_size),
             path);
    perror(message);
    return AnalysisError::kTooShort;
  }
  if (upfw_header_read(package, header) != PackageError::kNone) {
    report(message, "analysis_img===read output imager\n");
    return AnalysisError::kHeaderUnreadable;
  }
  return AnalysisError::kNone;
}

bool is_command_entry(const UpfwEntry& e) { return upfw_entry_has_data(e) && strcmp(e.name, kCommandSlotName) == 0; }

// What the command of slot must be: its header fields and, when the
// signature check bound the package's components to the signed bytes, its
// binding (taken over the same held header's range; bytes of any other
// range would not prove). Without keys nothing is bound.
ExtractSource command_source(const UpfwPackage* package, int slot, const UpfwEntry& e) {
  const UpfwComponentCrcs& crcs = package->crcs;
  return ExtractSource{e.offset, e.size, e.crc32, crcs.known ? &crcs.binding[slot] : nullptr};
}

// Puts one command in place; on failure the text is in message.
AnalysisError extract_command(const UpfwPackage* package, int slot, const UpfwEntry& e, char* message) {
  printf("Create file: %s \n", kCommandOutputPath);
  const ExtractError result =
      extract_to_file(package->platform, package->fd, kCommandOutputPath, command_source(package, slot, e));
  if (result == ExtractError::kNone) return AnalysisError::kNone;
  // Bytes that are not the component's, by their CRC-32 or by their tag,
  // are a changed package.
  const bool changed = result == ExtractError::kCrcMismatch || result == ExtractError::kNotSignedBytes;
  if (changed) {
    snprintf(message, kMessageSize, "check_img_crc %s failed\n", e.name);
  } else {
    snprintf(message, kMessageSize, "write %s faild\n", kCommandOutputPath);
  }
  perror(message);
  return changed ? AnalysisError::kCommandMismatch : AnalysisError::kCommandNotWritten;
}

AnalysisError analysis(const UpfwPackage* package, char* message) {
  if (package->path == nullptr) {
    report(message, "analysis_img===Please input datafile\n");
    return AnalysisError::kNoPath;
  }
  printf("==============name %s=\n", package->path);
  if (package->fd < 0) {
    errno = package->open_errno;
    report(message, "analysis_img===open output imager\n");
    return AnalysisError::kOpenFailed;
  }
  UpfwHeader header;
  memset(&header, 0, sizeof header);
  const AnalysisError read = read_package_header(package, &header, message);
  if (read != AnalysisError::kNone) return read;

  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& e = header.entries[slot];
    if (!is_command_entry(e)) continue;
    const AnalysisError extracted = extract_command(package, slot, e, message);
    if (extracted != AnalysisError::kNone) return extracted;
  }
  return AnalysisError::kNone;
}

}  // namespace

int result_code(AnalysisError error) {
  switch (error) {
    case AnalysisError::kNone: return kAnalysisOk;
    case AnalysisError::kNoPath:
    case AnalysisError::kOpenFailed:
    case AnalysisError::kStatFailed:
    case AnalysisError::kTooShort:
    case AnalysisError::kHeaderUnreadable:
    case AnalysisError::kCommandMismatch:
    case AnalysisError::kCommandNotWritten: return kAnalysisFailed;
  }
  return kAnalysisFailed;  // only a value outside the enum gets here
}

AnalysisError analysis_img(const UpfwPackage* package, char* message) { return analysis(package, message); }
