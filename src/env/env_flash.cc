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

// What device dev holds after a copy write with flag: the new copy; when
// the write failed once a block was erased, nothing or (a program failing
// behind the copy) the new copy; when it failed before any erase, what it
// held before. An erase the device refused counts as nothing erased: its
// old copy may still be there, and later copies must win against it.
bool env_write_copy(int fd, int dev, uint8_t flag) {
  bool erased = false;
  const int rc = env_copy_write(fd, dev, flag, &erased);
  EnvHolding& held = env_store_mut().holding[dev];
  if (rc == 0) {
    held = EnvHolding{ENV_HELD_COPY, flag, false};
  } else if (erased) {
    held = EnvHolding{ENV_HELD_MAYBE, flag, false};
  }
  return rc == 0;
}

// NOR: a copy with the active flag beside another active one loses when it
// sits on device 1, so the other copy is marked obsolete.
void env_mark_obsolete(int dev, int fd) {
  const uint64_t position = env_device(dev).offset + kEnvFlagsOffset;
  if (env_flag_obsolete(dev, fd, position) == 1) env_store_mut().holding[dev].flag = kEnvFlagObsolete;
}

// A counter that wins the selection against whatever device `other` may
// hold: one step beyond its copy's (255 wraps to 0, which the selection
// counts as newer); with no copy there, one step beyond `fallback`.
uint8_t env_counter_beyond(const EnvHolding& other, uint8_t fallback) {
  return static_cast<uint8_t>((other.held == ENV_HELD_NONE ? fallback : other.flag) + 1);
}

// After both copy writes: the change stands when the copy that a load now
// selects took it; a copy that took it but loses the selection (NOR, both
// flags active) does not count. The device that alone holds the newest
// environment becomes current, so the next write never erases it first,
// and memory's flag byte is that of the copy a load selects.
int env_settle(const bool took[2], uint8_t flag_before) {
  EnvStore& env = env_store_mut();
  EnvHolding* held = env.holding;
  const bool valid0 = held[0].held == ENV_HELD_COPY;
  const bool valid1 = held[1].held == ENV_HELD_COPY;
  const int selected = env_select_copy(env.flag_scheme, valid0, valid1, held[0].flag, held[1].flag);
  const bool done = (valid0 || valid1) && took[selected];
  if (done) {
    for (int dev : {0, 1}) held[dev].newest = took[dev];
  }
  if (held[0].newest != held[1].newest) env.current = held[0].newest ? 0 : 1;
  if (done) {
    *env.flags = held[selected].flag;
  } else {
    *env.flags = held[env.current].held == ENV_HELD_COPY ? held[env.current].flag : flag_before;
  }
  return done ? 0 : -1;
}

// Writes both copies, the other device first: the current device holds the
// newest environment (the only copy of it after a write that the other
// device alone took), and while one device is being rewritten the other
// must hold a complete copy. A copy cut short by a power loss fails its CRC
// (which covers the whole data area), so the next load takes the complete
// one; the flag byte only arbitrates between two valid copies, so each copy
// written must win against what the other device holds at that moment.
int env_write_both(int fd_current) {
  EnvStore& env = env_store_mut();
  const int current = env.current;
  const int other = 1 - current;
  const int fd_other = env_open(other, O_RDWR);
  if (fd_other < 0) return -1;
  const bool boolean = env.flag_scheme == ENV_FLAGS_BOOLEAN;
  const uint8_t flag_before = *env.flags;
  bool took[2] = {false, false};
  // A failure on either device has printed its message.
  uint8_t flag = boolean ? kEnvFlagActive : env_counter_beyond(env.holding[current], flag_before);
  took[other] = env_write_copy(fd_other, other, flag);
  if (boolean && took[other]) env_mark_obsolete(current, fd_current);
  flag = boolean ? kEnvFlagActive : env_counter_beyond(env.holding[other], flag);
  took[current] = env_write_copy(fd_current, current, flag);
  if (boolean && took[current] && took[other]) env_mark_obsolete(current, fd_current);
  const int result = env_settle(took, flag_before);
  // Both copies are on flash or not whatever the close says: printed only.
  env_close(other, fd_other);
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

// Erases and programs one write unit at position from src; *erased becomes
// true once the erase succeeded. 0 or -1.
int env_program_unit(int dev, int fd, uint64_t position, const uint8_t* src, uint32_t unit, bool* erased) {
  EraseInfoUser erase{static_cast<uint32_t>(position), unit};
  plat().ioctl_ptr(fd, kMemUnlock, &erase);
  if (plat().ioctl_ptr(fd, kMemErase, &erase) != 0) {
    env_print_io_error("MTD erase error on", dev);
    return -1;
  }
  *erased = true;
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
                      uint8_t type, bool* erased) {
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
    if (env_program_unit(dev, fd, position, src + done, unit, erased) != 0) return -1;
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
  // After a write the copies are on flash whatever the close says: printed
  // only, the result stays what the devices took.
  if (env_close(current, fd) != 0 && mode == ENV_IO_READ) return -1;
  return result;
}

int env_read_copy(int fd) {
  EnvStore& env = env_store_mut();
  MtdInfoUser info{};
  if (mtd_get_info(fd, &info) < 0) {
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
  const int rc = mtd_block_bad(fd, position);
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

int env_range_write(int dev, int fd, const uint8_t* buf, uint32_t count, uint64_t offset, uint8_t type, bool* erased) {
  bool erased_here = false;
  if (erased == nullptr) erased = &erased_here;
  *erased = false;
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
  const int done = env_program_range(dev, fd, src, total, erase_offset, unit, type, erased);
  free(merged);
  return done;
}

int env_copy_write(int fd_target, int target, uint8_t flag, bool* erased) {
  EnvStore& env = env_store_mut();
  *env.flags = flag;
  const EnvDevice& dev = env.devices[target];
  const int rc = env_range_write(target, fd_target, env.image, env.devices[env.current].env_size, dev.offset,
                                 dev.mtd_type, erased);
  return rc < 0 ? rc : 0;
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
