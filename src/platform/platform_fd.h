// A descriptor from plat().open() that the platform closes when its scope
// ends (errno kept; the close's result is not wanted). A close whose failure
// is reported stays an explicit plat().close() after release().
#pragma once

#include "common/scoped.h"
#include "platform/platform.h"

struct PlatformClose {
  void operator()(int fd) const { (void)plat().close(fd); }
};
using PlatformFd = ScopedFd<PlatformClose>;
