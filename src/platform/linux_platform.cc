/*
 * Forwards a platform object's calls to the C library and keeps no state of its own, so
 * descriptors and streams stay the caller's to close. A few methods do more than forward: reopen()
 * builds a path, those that start a command or pause flush stdio first, fill_random() loops until
 * the buffer is full, and clock_ms() converts units. Callers reach the single instance through
 * linux_platform().
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

class LinuxPlatform final : public Platform {
 public:
  // The leading :: matters: a bare open() here would find this method and call itself.
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int reopen(int fd, int flags) override {
    char path[32];
    // For fd 7 this gives "/proc/self/fd/7". The prefix, the longest int and the final zero need
    // 26 bytes, so 32 cannot truncate. No mode is passed on, so flags must not hold O_CREAT.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, flags);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
  ssize_t write(int fd, const void* buf, size_t count) override { return ::write(fd, buf, count); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override { return ::pread(fd, buf, count, offset); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return ::pwrite(fd, buf, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int access(const char* path, int mode) override { return ::access(path, mode); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  FILE* fopen(const char* path, const char* mode) override { return ::fopen(path, mode); }
  DIR* opendir(const char* path) override { return ::opendir(path); }
  struct dirent* readdir(DIR* dir) override {
    // Null means either the end or an error; only an errno cleared beforehand tells them apart.
    return ::readdir(dir);
  }
  int closedir(DIR* dir) override { return ::closedir(dir); }

  int ioctl_ptr(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int ioctl_value(int fd, unsigned long request, unsigned long value) override { return ::ioctl(fd, request, value); }

  int system(const char* command) override {
    fflush(nullptr);
    return ::system(command);  // NOLINT(cert-env33-c): running the camera's fixed commands is this call's job
  }
  FILE* popen(const char* command, const char* mode) override {
    fflush(nullptr);
    return ::popen(command, mode);  // NOLINT(cert-env33-c): as system()
  }
  int pclose(FILE* stream) override { return ::pclose(stream); }

  FILE* setmntent(const char* file, const char* mode) override { return ::setmntent(file, mode); }
  struct mntent* getmntent(FILE* stream) override {
    return ::getmntent(stream);
  }
  int endmntent(FILE* stream) override { return ::endmntent(stream); }
  int umount(const char* target) override { return ::umount(target); }

  unsigned sleep(unsigned seconds) override {
    // Puts buffered text out before the pause, not after it.
    fflush(nullptr);
    return ::sleep(seconds);
  }
  void sync() override { ::sync(); }

  // Flags 0: the call waits until the kernel's generator is seeded, and then
  // never fails for want of entropy. GRND_NONBLOCK would fail with EAGAIN
  // instead early after a boot, and the signed package would be refused for
  // a passing reason; bytes drawn before the seeding (GRND_INSECURE, or
  // /dev/urandom) may be guessable and would prove nothing.
  int fill_random(uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      // A large request may come back short: if 256 of 600 bytes arrive, the next call asks for
      // 344 at buf + 256.
      const ssize_t n = ::getrandom(buf + done, len - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  int64_t clock_ms() override {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, since a 32-bit product would overflow after about 24 days. 12 s
    // and 345678901 ns give 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
};

}  // namespace

Platform& linux_platform() {
  // Built on the first call, so use during static initialisation works too.
  static LinuxPlatform platform;
  return platform;
}
