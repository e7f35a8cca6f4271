// Moving environment copies between memory and the two MTD devices: reads
// skip bad NAND blocks; writes rewrite the whole erase block that holds the
// copy (read, overlay, erase, program) so the bytes behind the copy survive,
// the other device first and the current one last.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/env.h"
#include "env/env_private.h"
#include "platform/mtd.h"
#include "platform/platform.h"

namespace {

const EnvDevice& env_device(int dev) { return env_store().devices[dev]; }

uint64_t round_down(uint64_t value, uint64_t unit) { return value - value % unit; }

// A read or write that moved fewer bytes than asked without an error of its
// own still gets a meaningful error text.
void set_errno_if_short(ssize_t n) {
  if (n >= 0) errno = EIO;
}

void env_print_io_error(const char* what, int dev) {
  fprintf(stderr, "%s %s: %s\n", what, env_device(dev).path, strerror(errno));
}

int env_open(int dev, int flags) {
  const int fd = plat().open(env_device(dev).path, flags);
  if (fd < 0) env_print_io_error("Can't open", dev);
  return fd;
}

// Closes fd; -1 with the message when the device reports an error.
int env_close(int dev, int fd) {
  if (plat().close(fd) == 0) return 0;
  env_print_io_error("I/O error on", dev);
  return -1;
}

// Writes both copies, the other device first: while one device is being
// rewritten the other holds a complete copy. A copy cut short by a power
// loss fails its CRC (which covers the whole data area), so the next load
// takes the complete one; the flag byte only arbitrates between two valid
// copies.
int env_write_both(int fd_current) {
  EnvStore& env = env_store_mut();
  const int current = env.current;
  const int other = 1 - current;
  const int fd_other = env_open(other, O_RDWR);
  if (fd_other < 0) return -1;
  // A failure on either device has printed its message.
  const bool other_rewritten = env_copy_write(fd_current, fd_other, other, true) == 0;
  if (other_rewritten) env.other_flag = *env.flags;
  // What the current device gets must win the next load against whatever
  // the other device now holds: its old copy may still be valid when its
  // write failed before the erase. One counter step beyond the other's
  // (255 wraps to 0, which the selection counts as newer); on NOR the
  // current copy stays active unless the other took the change.
  if (env.flag_scheme == ENV_FLAGS_INCREMENTAL) *env.flags = env.other_flag;
  const bool current_written = env_copy_write(fd_current, fd_current, current, other_rewritten) == 0;
  // The change stands when either device took the whole new copy: after the
  // other device was written, the current one holds its old copy (older
  // counter, or marked obsolete on NOR), a copy cut short, or the new one,
  // so the next load takes the change; reporting a failure then would
  // promise the old environment to a camera that boots the new one.
  int result = other_rewritten || current_written ? 0 : -1;
  if (env_close(other, fd_other) != 0) result = -1;
  return result;
}

// The merge buffer: the whole range from erase_offset with buf laid over it
// at seek_in_block. nullptr on failure (message printed).
uint8_t* env_merge_block(int dev, int fd, const uint8_t* buf, uint32_t count, uint64_t erase_offset,
                         uint32_t erase_length, uint32_t span, uint32_t seek_in_block, uint8_t type) {
  uint8_t* block = static_cast<uint8_t*>(malloc(erase_length));
  if (block == nullptr) {
    fprintf(stderr, "Cannot malloc %u bytes: %s\n", erase_length, strerror(errno));
    return nullptr;
  }
  if (env_range_read(dev, fd, block, span, erase_offset, type) != static_cast<int>(span)) {
    free(block);
    return nullptr;
  }
  memcpy(block + seek_in_block, buf, count);
  return block;
}

// Erases and programs one write unit at position from src. 0 or -1.
int env_program_unit(int dev, int fd, uint64_t position, const uint8_t* src, uint32_t unit) {
  EraseInfoUser erase{static_cast<uint32_t>(position), unit};
  plat().ioctl_ptr(fd, kMemUnlock, &erase);
  if (plat().ioctl_ptr(fd, kMemErase, &erase) != 0) {
    env_print_io_error("MTD erase error on", dev);
    return -1;
  }
  if (plat().lseek(fd, static_cast<off_t>(position), SEEK_SET) == -1) {
    env_print_io_error("Seek error on", dev);
    return -1;
  }
  const ssize_t n = plat().write(fd, src, unit);
  if (n != static_cast<ssize_t>(unit)) {
    set_errno_if_short(n);
    env_print_io_error("Write error on", dev);
    return -1;
  }
  plat().ioctl_ptr(fd, kMemLock, &erase);
  return 0;
}

// Programs total bytes of src block by block from position, skipping bad
// blocks; the bytes handled or a negative value.
int env_program_range(int dev, int fd, const uint8_t* src, uint32_t total, uint64_t position, uint32_t unit,
                      uint8_t type) {
  const uint64_t top = env_range_top(dev);
  uint32_t done = 0;
  while (done < total) {
    const int bad = env_block_is_bad(fd, type, position);
    if (bad < 0) return bad;
    if (position + unit > top) {
      fprintf(stderr, "End of range reached, aborting\n");
      return -1;
    }
    if (bad > 0) {
      position += env_device(dev).erase_size;
      continue;
    }
    if (env_program_unit(dev, fd, position, src + done, unit) != 0) return -1;
    done += unit;
    position += unit;
  }
  return static_cast<int>(done);
}

}  // namespace

uint64_t env_range_top(int dev) {
  const EnvDevice& d = env_device(dev);
  return round_down(d.offset, d.erase_size) + static_cast<uint64_t>(d.sectors) * d.erase_size;
}

int env_device_io(EnvIoMode mode) {
  const EnvStore& env = env_store();
  if (env.image == nullptr) return -1;
  // Writing needs a loaded store: the flag scheme says how flags advance.
  if (mode == ENV_IO_WRITE && env.flag_scheme == ENV_FLAGS_NONE) return -1;
  const int current = env.current;
  const int fd = env_open(current, mode == ENV_IO_WRITE ? O_RDWR : O_RDONLY);
  if (fd < 0) return -1;
  const int result = mode == ENV_IO_WRITE ? env_write_both(fd) : env_read_copy(fd);
  if (env_close(current, fd) != 0) return -1;
  return result;
}

int env_read_copy(int fd) {
  EnvStore& env = env_store_mut();
  MtdInfoUser info{};
  if (plat().ioctl_ptr(fd, kMemGetInfo, &info) < 0) {
    perror("Cannot get MTD information");
    return -1;
  }
  if (info.type != kMtdNorFlash && info.type != kMtdNandFlash) {
    fprintf(stderr, "Unsupported flash type %u\n", static_cast<unsigned>(info.type));
    return -1;
  }
  EnvDevice& dev = env.devices[env.current];
  dev.mtd_type = info.type;
  const int n = env_range_read(env.current, fd, env.image, dev.env_size, dev.offset, info.type);
  return n == static_cast<int>(dev.env_size) ? 0 : -1;
}

int env_block_is_bad(int fd, uint8_t type, uint64_t position) {
  if (type != kMtdNandFlash) return 0;
  // MEMGETBADBLOCK takes the address of a 64-bit (loff_t) offset.
  int64_t offset = static_cast<int64_t>(position);
  const int rc = plat().ioctl_ptr(fd, kMemGetBadBlock, &offset);
  if (rc < 0) perror("Cannot read bad block mark");
  return rc;
}

int env_range_read(int dev, int fd, uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type) {
  const uint32_t erase_size = env_device(dev).erase_size;
  uint64_t position = round_down(offset, erase_size);
  uint32_t seek_in_block = static_cast<uint32_t>(offset - position);
  uint32_t length = count;
  uint32_t block_length = 0;
  uint64_t top = offset + count;  // NOR: no blocks to skip
  if (type == kMtdNandFlash) {
    block_length = erase_size;
    top = env_range_top(dev);
    length = std::min(length, block_length - seek_in_block);
  }
  uint32_t done = 0;
  while (done < count) {
    const int bad = env_block_is_bad(fd, type, position);
    if (bad < 0) return -1;
    // The query above comes first, so the block just past the range is asked too.
    if (position + seek_in_block + length > top) {
      fprintf(stderr, "Too few good blocks within range\n");
      return -1;
    }
    if (bad == 0) {
      const ssize_t n = plat().pread(fd, buf + done, length, static_cast<off_t>(position + seek_in_block));
      if (n != static_cast<ssize_t>(length)) {
        set_errno_if_short(n);
        env_print_io_error("Read error on", dev);
        return -1;
      }
      done += length;
      length = std::min(count - done, block_length);
      seek_in_block = 0;
    }
    position += block_length;
  }
  return static_cast<int>(done);
}

int env_range_write(int dev, int fd, const uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type) {
  const uint32_t block_length = env_device(dev).erase_size;
  const uint64_t top = env_range_top(dev);
  const uint64_t erase_offset = round_down(offset, block_length);
  const uint64_t seek_in_block = offset - erase_offset;
  // Everything written must lie inside the range; the merge buffer is only
  // as long as the range.
  if (erase_offset >= top || seek_in_block + count > top - erase_offset) {
    fprintf(stderr, "End of range reached, aborting\n");
    return -1;
  }
  const uint32_t erase_length = static_cast<uint32_t>(top - erase_offset);
  const uint64_t end = seek_in_block + count;
  const uint32_t total = static_cast<uint32_t>((end + block_length - 1) / block_length * block_length);
  // NAND is rewritten block by block (bad ones skipped); NOR range in one go.
  const uint32_t unit = type == kMtdNandFlash ? block_length : erase_length;
  const uint32_t span = std::max(total, unit);

  const uint8_t* src = buf;
  uint8_t* merged = nullptr;
  if (span > count) {
    merged = env_merge_block(dev, fd, buf, count, erase_offset, erase_length, span,
                             static_cast<uint32_t>(seek_in_block), type);
    if (merged == nullptr) return -1;
    src = merged;
  }
  const int done = env_program_range(dev, fd, src, total, erase_offset, unit, type);
  free(merged);
  return done;
}

int env_copy_write(int fd_current, int fd_target, int target, bool retire_current) {
  EnvStore& env = env_store_mut();
  const int current = env.current;
  if (env.flag_scheme == ENV_FLAGS_BOOLEAN) {
    *env.flags = kEnvFlagActive;
  } else {
    *env.flags = static_cast<uint8_t>(*env.flags + 1);
  }
  const EnvDevice& dev = env.devices[target];
  const int rc = env_range_write(target, fd_target, env.image, env.devices[current].env_size, dev.offset, dev.mtd_type);
  if (rc < 0) return rc;
  if (env.flag_scheme == ENV_FLAGS_BOOLEAN && retire_current) {
    // The outcome does not matter: the copy just written is active either way.
    env_flag_obsolete(current, fd_current, env.devices[current].offset + kEnvFlagsOffset);
  }
  return 0;
}

long env_flag_obsolete(int dev, int fd, uint64_t position) {
  const off_t at = plat().lseek(fd, static_cast<off_t>(position), SEEK_SET);
  if (at < 0) {
    fprintf(stderr, "Cannot seek to set the flag on %s \n", env_device(dev).path);
    return static_cast<long>(at);
  }
  const uint8_t obsolete = kEnvFlagObsolete;
  const ssize_t n = plat().write(fd, &obsolete, 1);
  if (n < 0) perror("Could not set obsolete flag");
  return static_cast<long>(n);
}
