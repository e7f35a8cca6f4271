#include "install/result_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

// Writes one whole record; a write that moves nothing counts as failed.
bool write_record(Platform& p, const PlatformFd& fd, const char* record) {
  size_t done = 0;
  while (done < kLogRecordSize) {
    const ssize_t n = p.write(fd.get(), record + done, kLogRecordSize - done);
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that moves nothing reports an I/O error
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int upfw_log_result(Platform& p, int code, const char* text) {
  char record[kLogRecordSize] = {};
  // The log is closed on every return; its close was never reported.
  const PlatformFd fd(p, p.open(kResultLog, O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) {
    perror("open /mnt/nand/upfw.log");
    return -1;
  }
  snprintf(record, sizeof record, "%d\n", code);
  if (!write_record(p, fd, record)) {
    perror("write /mnt/nand/upfw.log");
    return -1;
  }
  fputs(text, stderr);
  memset(record, 0, sizeof record);
  snprintf(record, sizeof record, "%s", text);
  if (!write_record(p, fd, record)) {
    perror("write upfw.log");
    return -1;
  }
  return static_cast<int>(kLogRecordSize);
}
