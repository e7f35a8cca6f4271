// An exact positional read: the package and key readers of both tools need
// every byte they ask for or a reason, never a short count.
#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

int pread_exact(Platform& p, int fd, uint8_t* buf, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = p.pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
