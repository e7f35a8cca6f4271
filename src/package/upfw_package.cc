// Opening the package of one run: once, and only when it is a regular file.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/upfw.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

PackageError refuse_not_regular(UpfwPackage* package, const struct stat& st) {
  fprintf(stderr, "\"%s\" is not a regular file\n", package->path);
  package->open_errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return PackageError::kNotRegularFile;
}

// The header's bytes, read once for every step of the run, in one read
// from the file's start. A file shorter than a header holds none; the
// steps report that as they always did.
void hold_header(UpfwPackage* package) {
  const ssize_t n = package->platform.read(package->fd, package->header_raw, kUpfwHeaderSize);
  if (n != static_cast<ssize_t>(kUpfwHeaderSize)) {
    package->header_errno = n < 0 ? errno : EIO;
    return;
  }
  package->header_held = true;
}

}  // namespace

PackageError upfw_package_open(const char* path, UpfwPackage* package) {
  upfw_package_close(package);
  package->path = path;
  package->open_errno = EINVAL;
  package->header_held = false;
  package->header_errno = 0;
  if (path == nullptr) return PackageError::kNoPath;
  // The name is resolved once, without opening what it names: opening a
  // FIFO waits for a writer, and opening a device can have effects of its
  // own. Only the regular file found there is then opened for reading, by
  // its descriptor, so a name switched in between changes nothing.
  Platform& p = package->platform;
  PlatformFd path_fd(p, p.open(path, O_PATH | O_CLOEXEC));
  if (!path_fd.valid()) {
    package->open_errno = errno;
    return PackageError::kOpenFailed;
  }
  struct stat st;
  if (p.fstat(path_fd.get(), &st) != 0) {
    package->open_errno = errno;
    return PackageError::kStatFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    path_fd.reset();
    return refuse_not_regular(package, st);
  }
  const int fd = p.reopen(path_fd.get(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  path_fd.reset();  // errno kept
  if (fd < 0) {
    package->open_errno = errno;
    return PackageError::kOpenFailed;
  }
  package->fd = fd;
  package->open_errno = 0;
  hold_header(package);
  return PackageError::kNone;
}

UpfwPackage::~UpfwPackage() { upfw_package_close(this); }

void upfw_package_close(UpfwPackage* package) {
  if (package->fd >= 0) package->platform.close(package->fd);
  package->fd = -1;
  // The keys and tags of the signed-bytes proof die with the package.
  sodium_memzero(&package->crcs, sizeof package->crcs);
}
