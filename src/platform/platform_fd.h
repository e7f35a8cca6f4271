// A descriptor from a platform's open() that the same platform closes when
// its scope ends (errno kept; the close's result is not wanted). A close
// whose failure is reported stays an explicit close() after release().
#pragma once

#include <cerrno>

#include "platform/platform.h"

class PlatformFd {
 public:
  PlatformFd() = default;
  PlatformFd(Platform& p, int fd) : platform_(&p), fd_(fd) {}
  PlatformFd(const PlatformFd&) = delete;
  PlatformFd& operator=(const PlatformFd&) = delete;
  ~PlatformFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes what is held (errno kept) and holds fd of p instead.
  void reset(Platform& p, int fd) {
    reset();
    platform_ = &p;
    fd_ = fd;
  }
  // Closes what is held (errno kept); holds nothing then.
  void reset() {
    if (fd_ >= 0 && platform_ != nullptr) {
      const int saved = errno;
      (void)platform_->close(fd_);
      errno = saved;
    }
    fd_ = -1;
  }
  // Gives the descriptor up without closing it, for a close whose result
  // the caller reports.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  Platform* platform_ = nullptr;
  int fd_ = -1;
};
