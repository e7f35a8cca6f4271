// Opening the package of one run: once, and only when it is a regular file.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/upfw.h"
#include "platform/platform.h"

namespace {

int refuse_not_regular(UpfwPackage* package, const struct stat& st) {
  fprintf(stderr, "\"%s\" is not a regular file\n", package->path);
  package->open_errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return -1;
}

// The header's bytes, read once for every step of the run, in one read
// from the file's start. A file shorter than a header holds none; the
// steps report that as they always did.
void hold_header(UpfwPackage* package) {
  const ssize_t n = plat().read(package->fd, package->header_raw, kUpfwHeaderSize);
  if (n != static_cast<ssize_t>(kUpfwHeaderSize)) {
    package->header_errno = n < 0 ? errno : EIO;
    return;
  }
  package->header_held = true;
}

}  // namespace

int upfw_package_open(const char* path, UpfwPackage* package) {
  memset(package, 0, sizeof *package);
  package->path = path;
  package->fd = -1;
  package->open_errno = EINVAL;
  if (path == nullptr) return -1;
  // Looked at before the open: opening a FIFO waits for a writer, and
  // opening a device can have effects of its own.
  struct stat st;
  if (plat().stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return refuse_not_regular(package, st);
  // Non-blocking, in case a FIFO took the name since: a regular file reads
  // the same either way.
  const int fd = plat().open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    package->open_errno = errno;
    return -1;
  }
  if (plat().fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    plat().close(fd);
    return refuse_not_regular(package, st);
  }
  package->fd = fd;
  package->open_errno = 0;
  hold_header(package);
  return 0;
}

void upfw_package_close(UpfwPackage* package) {
  if (package->fd >= 0) plat().close(package->fd);
  package->fd = -1;
}
