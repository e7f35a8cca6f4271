// A descriptor from a platform's open() that the same platform closes when
// its scope ends (errno kept; the close's result is not wanted). A close
// whose failure is reported stays an explicit close() after release().
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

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

// True when path names a symbolic link (whatever its target), looked at
// without following it and without opening what it points to.
inline bool path_is_link(Platform& p, const char* path) {
  const PlatformFd fd(p, p.open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  return p.fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A settings file that is missing for a reason: a link to nothing (say,
// into a data partition that is not mounted), or under a folder link to
// nothing. Such a file is not "no file". A folder link whose target is
// there, without the file in it, is a camera without it.
inline bool missing_behind_link(Platform& p, const char* file, const char* parent) {
  if (path_is_link(p, file)) return true;
  struct stat st;
  return path_is_link(p, parent) && p.stat(parent, &st) != 0;
}
