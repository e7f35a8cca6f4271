// The one seam between the tool and the operating system.
//
// The sole reason for providing this as an interface is unit testing: every
// request that a development host cannot carry out for real (MTD and I2C
// requests, shell commands and command pipes, the mount table and unmount,
// sleep and sync, and the fixed device and file paths) goes through here.
// The production implementation (linux_platform.cc) passes each call
// unchanged to the C library with the literal path it was given; nothing in
// it redirects a path or a command. Tests install a fake that roots the same
// literal paths in a temporary folder and models the flash.
//
// Every method keeps the C library's contract: the same return values, and
// errno set on failure. Flash changes only through write/pwrite and the
// MEMERASE request on an MTD descriptor, and through the shell commands the
// installer runs (flash_erase).
#pragma once

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdio>

class Platform {
 public:
  virtual ~Platform() = default;

  // Files and device nodes. Descriptors returned by open() are only valid
  // with the other descriptor methods of the same platform.
  virtual int open(const char* path, int flags, mode_t mode = 0) = 0;
  // Opens again, with flags, the very file that fd (opened with O_PATH)
  // names, whatever its path now names ("/proc/self/fd/N").
  virtual int reopen(int fd, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int access(const char* path, int mode) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  // Buffered reading of small text files (/proc/cmdline, steering files).
  virtual FILE* fopen(const char* path, const char* mode) = 0;
  // Directory listing (the trusted key folder).
  virtual DIR* opendir(const char* path) = 0;
  virtual struct dirent* readdir(DIR* dir) = 0;
  virtual int closedir(DIR* dir) = 0;

  // Advisory whole-file lock (flock(2)) on a descriptor from open(). The
  // kernel drops it when the last descriptor of that open file closes, so
  // also when the process dies, however it dies.
  virtual int flock(int fd, int operation) = 0;

  // Device requests: MTD requests take a pointer argument, I2C requests a
  // plain value. Both return what ioctl() returns.
  virtual int ioctl_ptr(int fd, unsigned long request, void* arg) = 0;
  virtual int ioctl_value(int fd, unsigned long request, unsigned long value) = 0;

  // The system shell. system() flushes stdio first so that the command's
  // output follows ours in order. popen()/pclose() read a command's output.
  virtual int system(const char* command) = 0;
  virtual FILE* popen(const char* command, const char* mode) = 0;
  virtual int pclose(FILE* stream) = 0;

  // The mount table reader and unmount.
  virtual FILE* setmntent(const char* file, const char* mode) = 0;
  virtual struct mntent* getmntent(FILE* stream) = 0;
  virtual int endmntent(FILE* stream) = 0;
  virtual int umount(const char* target) = 0;

  // Time and buffers. clock_ms() reads a clock that only moves forward
  // (CLOCK_MONOTONIC), in milliseconds; it paces the progress document.
  virtual unsigned sleep(unsigned seconds) = 0;
  virtual int64_t clock_ms() = 0;
  virtual void sync() = 0;

  // Fills buf with len secret random bytes from the kernel (getrandom(2)),
  // waiting, if it must, until the kernel's generator is seeded. 0, or -1
  // with errno (ENOSYS: a kernel without the call).
  virtual int fill_random(uint8_t* buf, size_t len) = 0;
};

// Reads exactly size bytes at offset through p, again after EINTR. 0, or -1
// with errno (a file that ends first reads as EIO). Nothing on flash.
int pread_exact(Platform& p, int fd, uint8_t* buf, size_t size, uint64_t offset);

// The production platform: real calls, literal paths. Needs nothing,
// returns the one process-wide instance; nothing on flash.
Platform& linux_platform();
