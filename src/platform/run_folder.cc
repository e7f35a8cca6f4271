#include "platform/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Proves the folder open on fd; makes its mode kRunFolderMode when it was
// just made (the process's umask may have taken bits away).
int prove_folder(Platform& p, int fd, bool made) {
  struct stat st;
  if (p.fstat(fd, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_uid != 0 || (st.st_mode & kWritableByOthers) != 0) {
    errno = EPERM;
    return -1;
  }
  if (made && (st.st_mode & 07777) != kRunFolderMode && p.fchmod(fd, kRunFolderMode) != 0) return -1;
  return 0;
}

bool is_link(Platform& p) {
  const int fd = p.open(kRunFolder, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool link = p.fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
  (void)p.close(fd);
  return link;
}

}  // namespace

int ensure_run_folder(Platform& p) {
  const bool made = p.mkdir(kRunFolder, kRunFolderMode) == 0;
  if (!made && errno != EEXIST) return -1;
  // The folder itself, never what a link by its name points at (O_PATH
  // would not take the fchmod).
  const int fd = p.open(kRunFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link gives ENOTDIR here as a file does: tell the two apart.
    if (errno == ENOTDIR) errno = is_link(p) ? ELOOP : ENOTDIR;
    return -1;
  }
  const int rc = prove_folder(p, fd, made);
  const int saved = errno;
  (void)p.close(fd);
  errno = saved;
  return rc;
}

const char* run_folder_problem(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link, not a folder";
    case ENOTDIR: return "not a folder";
    case EPERM: return "not a folder that only root can write";
    default: return strerror(err);
  }
}
