// A platform that passes every call unchanged to another one.
//
// Test doubles that watch or alter a few calls derive from it and override
// only those; everything else reaches the inner platform as it was called.
#pragma once

#include "platform/platform.h"

// Each override makes one call on inner_ and hands back its result, so the class holds no state
// but that reference. Handles such as descriptors, FILE and DIR pointers come from the inner
// platform and must go back to it. A virtual call added to Platform needs a forwarder here too, or
// it would not reach inner_.
class ForwardingPlatform : public Platform {
 public:
  // Explicit, so a plain Platform is not silently wrapped where a ForwardingPlatform is expected.
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  // Overriding this catches only calls made through the wrapper: if inner_ opens a file inside its
  // own fopen, that does not come back here.
  int open(const char* path, int flags, mode_t mode) override { return inner_.open(path, flags, mode); }
  int reopen(int fd, int flags) override { return inner_.reopen(fd, flags); }
  int close(int fd) override { return inner_.close(fd); }
  ssize_t read(int fd, void* buf, size_t count) override { return inner_.read(fd, buf, count); }
  ssize_t write(int fd, const void* buf, size_t count) override { return inner_.write(fd, buf, count); }
  // Forwarded separately from read, so a double that watches all reads must override both; the
  // same holds for write and pwrite.
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override { return inner_.pread(fd, buf, count, offset); }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return inner_.pwrite(fd, buf, count, offset);
  }
  off_t lseek(int fd, off_t offset, int whence) override { return inner_.lseek(fd, offset, whence); }
  int fstat(int fd, struct stat* st) override { return inner_.fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  int stat(const char* path, struct stat* st) override { return inner_.stat(path, st); }
  int access(const char* path, int mode) override { return inner_.access(path, mode); }
  int rename(const char* from, const char* to) override { return inner_.rename(from, to); }
  int unlink(const char* path) override { return inner_.unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return inner_.mkdir(path, mode); }
  FILE* fopen(const char* path, const char* mode) override { return inner_.fopen(path, mode); }
  DIR* opendir(const char* path) override { return inner_.opendir(path); }
  struct dirent* readdir(DIR* dir) override {
    return inner_.readdir(dir);
  }
  int closedir(DIR* dir) override { return inner_.closedir(dir); }
  // Pointer and integer arguments take separate paths, so a double that intercepts a request must
  // override the variant its caller uses.
  int ioctl_ptr(int fd, unsigned long request, void* arg) override { return inner_.ioctl_ptr(fd, request, arg); }
  int ioctl_value(int fd, unsigned long request, unsigned long value) override {
    return inner_.ioctl_value(fd, request, value);
  }
  int system(const char* command) override { return inner_.system(command); }
  FILE* popen(const char* command, const char* mode) override { return inner_.popen(command, mode); }
  int pclose(FILE* stream) override { return inner_.pclose(stream); }
  FILE* setmntent(const char* file, const char* mode) override { return inner_.setmntent(file, mode); }
  struct mntent* getmntent(FILE* stream) override {
    return inner_.getmntent(stream);
  }
  int endmntent(FILE* stream) override { return inner_.endmntent(stream); }
  int umount(const char* target) override { return inner_.umount(target); }
  // Independent of clock_ms here: a double that skips the wait leaves the inner clock where it
  // was.
  unsigned sleep(unsigned seconds) override { return inner_.sleep(seconds); }
  void sync() override { inner_.sync(); }
  int fill_random(uint8_t* buf, size_t len) override { return inner_.fill_random(buf, len); }
  int64_t clock_ms() override { return inner_.clock_ms(); }

 private:
  // Not owned: the inner platform must outlive this object.
  Platform& inner_;
};
