#include "platform/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform_fd.h"

namespace {

constexpr mode_t kRunFolderMode = 0755;

// The folder as a descriptor; a link is not followed (ENOTDIR).
int open_folder(Platform& p) { return p.open(kRunFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

int ensure_run_folder(Platform& p) {
  bool made = false;
  PlatformFd folder(open_folder(p));
  if (!folder.valid() && errno == ENOENT) {
    // Another run may make it between the open and the mkdir: that one is
    // as good as ours.
    if (p.mkdir(kRunFolder, kRunFolderMode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return -1;
    }
    folder.reset(open_folder(p));
  }
  if (!folder.valid()) return -1;
  struct stat st {};
  if (p.fstat(folder.get(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return -1;
  }
  // A umask may have taken bits from the new folder; readers of what the
  // tool keeps there need to pass through it.
  if (made && (st.st_mode & 07777) != kRunFolderMode && p.fchmod(folder.get(), kRunFolderMode) != 0) return -1;
  return 0;
}
