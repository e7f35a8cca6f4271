// Owners that release a buffer, a descriptor or a stream when their scope
// ends, so that every return path of a function frees what it took.
//
// Allocation never throws: the tool has no exceptions, and a camera short of
// memory must get the same code and message as before (the callers test for
// nullptr and report). A closer keeps errno, so that a perror() after an
// early return still names the failure that caused it. A close whose failure
// is reported is not left to an owner: it stays an explicit call.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// A malloc'ed buffer of T.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// count elements of T from malloc, uninitialised; empty when memory is
// short (errno as malloc left it) or the size does not fit size_t. count 0
// still asks for one byte, so an empty component is no shortage.
template <typename T>
MallocPtr<T> malloc_owned(size_t count) {
  if (count > SIZE_MAX / sizeof(T)) {
    errno = ENOMEM;
    return MallocPtr<T>();
  }
  const size_t bytes = count == 0 ? 1 : count * sizeof(T);
  return MallocPtr<T>(static_cast<T*>(malloc(bytes)));
}

// A stdio stream closed with fclose; its result is not wanted (read-only
// files) and errno survives the close.
struct FileCloser {
  void operator()(FILE* f) const {
    const int saved = errno;
    (void)fclose(f);
    errno = saved;
  }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

// A descriptor closed by Close (a callable taking the descriptor) when the
// scope ends, errno kept. -1 holds nothing.
template <typename Close>
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes what is held (errno kept) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      Close{}(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Gives the descriptor up without closing it, for a close whose result
  // the caller reports.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
