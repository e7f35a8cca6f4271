// Moving environment copies between memory and the two MTD devices: reads
// skip bad NAND blocks; writes rewrite the whole erase block that holds the
// copy (read, overlay, erase, program) so the bytes behind the copy survive,
// the other device first and the current one last.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "env/env.h"
#include "env/env_private.h"
#include "env/env_steps.h"
#include "platform/mtd.h"
#include "platform/platform.h"

namespace {

uint64_t round_down(uint64_t value, uint64_t unit) { return value - value % unit; }

// A read or write that moved fewer bytes than asked without an error of its
// own still gets a meaningful error text.
void set_errno_if_short(ssize_t n) {
  if (n >= 0) errno = EIO;
}

void env_print_io_error(const char* what, const EnvDevice& device) {
  fprintf(stderr, "%s %s: %s\n", what, device.path, strerror(errno));
}

// Opens device through p for one read or write; its fd is -1, the message
// printed, when the device cannot be opened.
EnvFlash env_open(Platform& p, const EnvDevice& device, int flags) {
  EnvFlash flash{p, device, p.open(device.path, flags)};
  if (flash.fd < 0) env_print_io_error("Can't open", device);
  return flash;
}

// Closes the device; false with the message when it reports an error. An
// explicit call wherever a device is closed: the message is part of the
// result.
bool env_close(const EnvFlash& flash) {
  if (flash.platform.close(flash.fd) == 0) return true;
  env_print_io_error("I/O error on", flash.device);
  return false;
}

// What the device holds after a copy write with flag: the new copy; when
// the write failed once a block was erased, nothing or (a program failing
// behind the copy) the new copy; when it failed before any erase, what it
// held before. An erase the device refused counts as nothing erased: its
// old copy may still be there, and later copies must win against it.
bool env_write_copy(const EnvFlash& flash, const uint8_t* image, uint8_t flag, EnvHolding* held) {
  bool erased = false;
  const bool written = env_copy_write(flash, image, flag, &erased);
  if (written) {
    *held = EnvHolding{ENV_HELD_COPY, flag, false};
  } else if (erased) {
    *held = EnvHolding{ENV_HELD_MAYBE, flag, false};
  }
  return written;
}

// NOR: a copy with the active flag beside another active one loses when it
// sits on device 1, so the other copy is marked obsolete.
void env_mark_obsolete(const EnvFlash& flash, EnvHolding* held) {
  const uint64_t position = flash.device.offset + kEnvFlagsOffset;
  if (env_flag_obsolete(flash, position)) held->flag = kEnvFlagObsolete;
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
bool env_settle(EnvStore& env, const bool took[2], uint8_t flag_before) {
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
  return done;
}

// Writes both copies, the other device first: the current device holds the
// newest environment (the only copy of it after a write that the other
// device alone took), and while one device is being rewritten the other
// must hold a complete copy. A copy cut short by a power loss fails its CRC
// (which covers the whole data area), so the next load takes the complete
// one; the flag byte only arbitrates between two valid copies, so each copy
// written must win against what the other device holds at that moment.
bool env_write_both(EnvStore& env, const EnvFlash& current_flash) {
  const int current = env.current;
  const int other = 1 - current;
  const EnvFlash other_flash = env_open(env.platform, env.devices[other], O_RDWR);
  if (other_flash.fd < 0) return false;
  const bool boolean = env.flag_scheme == ENV_FLAGS_BOOLEAN;
  const uint8_t flag_before = *env.flags;
  bool took[2] = {false, false};
  // A failure on either device has printed its message.
  uint8_t flag = boolean ? kEnvFlagActive : env_counter_beyond(env.holding[current], flag_before);
  took[other] = env_write_copy(other_flash, env.image, flag, &env.holding[other]);
  if (boolean && took[other]) env_mark_obsolete(current_flash, &env.holding[current]);
  flag = boolean ? kEnvFlagActive : env_counter_beyond(env.holding[other], flag);
  took[current] = env_write_copy(current_flash, env.image, flag, &env.holding[current]);
  if (boolean && took[current] && took[other]) env_mark_obsolete(current_flash, &env.holding[current]);
  const bool done = env_settle(env, took, flag_before);
  // Both copies are on flash or not whatever the close says: printed only.
  (void)env_close(other_flash);
  return done;
}

// Where a range write lands on its device.
struct EnvWriteSpan {
  uint64_t erase_offset;   // the first erase block rewritten
  uint32_t erase_length;   // from there to the end of the range: the merge buffer
  uint32_t seek_in_block;  // where the data starts in the first block
  uint32_t total;          // bytes programmed: the data's blocks
  uint32_t unit;           // bytes per erase and program
  uint32_t span;           // bytes read back to lay the data over
};

// The merge buffer: the whole range from the span's erase offset with buf
// laid over it. An empty owner on failure (message printed).
EnvBuffer env_merge_block(const EnvFlash& flash, const uint8_t* buf, uint32_t count, const EnvWriteSpan& at) {
  EnvBuffer block = env_buffer(at.erase_length);
  if (!block) {
    fprintf(stderr, "Cannot malloc %u bytes: %s\n", at.erase_length, strerror(errno));
    return block;
  }
  if (!env_range_read(flash, block.get(), at.span, at.erase_offset)) return EnvBuffer();
  memcpy(block.get() + at.seek_in_block, buf, count);
  return block;
}

// Erases and programs one write unit at position from src; *erased becomes
// true once the erase succeeded. False with the message.
bool env_program_unit(const EnvFlash& flash, uint64_t position, const uint8_t* src, uint32_t unit, bool* erased) {
  EraseInfoUser erase{static_cast<uint32_t>(position), unit};
  flash.platform.ioctl_ptr(flash.fd, kMemUnlock, &erase);
  if (flash.platform.ioctl_ptr(flash.fd, kMemErase, &erase) != 0) {
    env_print_io_error("MTD erase error on", flash.device);
    return false;
  }
  *erased = true;
  if (flash.platform.lseek(flash.fd, static_cast<off_t>(position), SEEK_SET) == -1) {
    env_print_io_error("Seek error on", flash.device);
    return false;
  }
  const ssize_t n = flash.platform.write(flash.fd, src, unit);
  if (n != static_cast<ssize_t>(unit)) {
    set_errno_if_short(n);
    env_print_io_error("Write error on", flash.device);
    return false;
  }
  flash.platform.ioctl_ptr(flash.fd, kMemLock, &erase);
  return true;
}

// Programs the span's total bytes of src unit by unit from its erase
// offset, skipping bad blocks; the bytes handled or -1.
int env_program_range(const EnvFlash& flash, const uint8_t* src, const EnvWriteSpan& at, bool* erased) {
  const uint64_t top = env_range_top(flash.device);
  uint64_t position = at.erase_offset;
  uint32_t done = 0;
  while (done < at.total) {
    const EnvBlock block = env_block_state(flash, position);
    if (block == EnvBlock::kQueryFailed) return -1;
    if (position + at.unit > top) {
      fprintf(stderr, "End of range reached, aborting\n");
      return -1;
    }
    if (block == EnvBlock::kBad) {
      position += flash.device.erase_size;
      continue;
    }
    if (!env_program_unit(flash, position, src + done, at.unit, erased)) return -1;
    done += at.unit;
    position += at.unit;
  }
  return static_cast<int>(done);
}

}  // namespace

uint64_t env_range_top(const EnvDevice& device) {
  return round_down(device.offset, device.erase_size) + static_cast<uint64_t>(device.sectors) * device.erase_size;
}

EnvError env_device_io(EnvStore& env, EnvIoMode mode) {
  if (env.image == nullptr) return EnvError::kNotLoaded;
  // Writing needs a loaded store: the flag scheme says how flags advance.
  if (mode == ENV_IO_WRITE && env.flag_scheme == ENV_FLAGS_NONE) return EnvError::kNotLoaded;
  if (mode == ENV_IO_READ) {
    const bool read = env_read_device(env.platform, &env.devices[env.current], env.image);
    return read ? EnvError::kNone : EnvError::kCopyUnreadable;
  }
  const EnvFlash flash = env_open(env.platform, env.devices[env.current], O_RDWR);
  if (flash.fd < 0) return EnvError::kDeviceUnopened;
  const bool done = env_write_both(env, flash);
  // After a write the copies are on flash whatever the close says: printed
  // only, the result stays what the devices took.
  (void)env_close(flash);
  return done ? EnvError::kNone : EnvError::kNotWritten;
}

bool env_read_device(Platform& p, EnvDevice* device, uint8_t* image) {
  EnvFlash flash = env_open(p, *device, O_RDONLY);
  if (flash.fd < 0) return false;
  const bool done = env_read_copy(&flash, image);
  device->mtd_type = flash.device.mtd_type;  // what the device said it is, kept for the writes
  // A read is only as good as its close.
  return env_close(flash) && done;
}

bool env_read_copy(EnvFlash* flash, uint8_t* image) {
  MtdInfoUser info{};
  if (mtd_get_info(flash->platform, flash->fd, &info) != MtdError::kNone) {
    perror("Cannot get MTD information");
    return false;
  }
  if (info.type != kMtdNorFlash && info.type != kMtdNandFlash) {
    fprintf(stderr, "Unsupported flash type %u\n", static_cast<unsigned>(info.type));
    return false;
  }
  flash->device.mtd_type = info.type;
  return env_range_read(*flash, image, flash->device.env_size, flash->device.offset);
}

EnvBlock env_block_state(const EnvFlash& flash, uint64_t position) {
  if (flash.device.mtd_type != kMtdNandFlash) return EnvBlock::kGood;
  switch (mtd_block_bad(flash.platform, flash.fd, position)) {
    case MtdBlock::kGood: return EnvBlock::kGood;
    case MtdBlock::kBad: return EnvBlock::kBad;
    case MtdBlock::kQueryFailed: break;
  }
  perror("Cannot read bad block mark");
  return EnvBlock::kQueryFailed;
}

bool env_range_read(const EnvFlash& flash, uint8_t* buf, uint32_t count, uint64_t offset) {
  const uint32_t erase_size = flash.device.erase_size;
  uint64_t position = round_down(offset, erase_size);
  uint32_t seek_in_block = static_cast<uint32_t>(offset - position);
  uint32_t length = count;
  uint32_t block_length = 0;
  uint64_t top = offset + count;  // NOR: no blocks to skip
  if (flash.device.mtd_type == kMtdNandFlash) {
    block_length = erase_size;
    top = env_range_top(flash.device);
    length = std::min(length, block_length - seek_in_block);
  }
  uint32_t done = 0;
  while (done < count) {
    const EnvBlock block = env_block_state(flash, position);
    if (block == EnvBlock::kQueryFailed) return false;
    // The query above comes first, so the block just past the range is asked too.
    if (position + seek_in_block + length > top) {
      fprintf(stderr, "Too few good blocks within range\n");
      return false;
    }
    if (block == EnvBlock::kGood) {
      const ssize_t n =
          flash.platform.pread(flash.fd, buf + done, length, static_cast<off_t>(position + seek_in_block));
      if (n != static_cast<ssize_t>(length)) {
        set_errno_if_short(n);
        env_print_io_error("Read error on", flash.device);
        return false;
      }
      done += length;
      length = std::min(count - done, block_length);
      seek_in_block = 0;
    }
    position += block_length;
  }
  return true;
}

int env_range_write(const EnvFlash& flash, const uint8_t* buf, uint32_t count, uint64_t offset, bool* erased) {
  bool erased_here = false;
  if (erased == nullptr) erased = &erased_here;
  *erased = false;
  const uint32_t block_length = flash.device.erase_size;
  const uint64_t top = env_range_top(flash.device);
  EnvWriteSpan at{};
  at.erase_offset = round_down(offset, block_length);
  const uint64_t seek_in_block = offset - at.erase_offset;
  // Everything written must lie inside the range; the merge buffer is only
  // as long as the range.
  if (at.erase_offset >= top || seek_in_block + count > top - at.erase_offset) {
    fprintf(stderr, "End of range reached, aborting\n");
    return -1;
  }
  at.erase_length = static_cast<uint32_t>(top - at.erase_offset);
  at.seek_in_block = static_cast<uint32_t>(seek_in_block);
  const uint64_t end = seek_in_block + count;
  at.total = static_cast<uint32_t>((end + block_length - 1) / block_length * block_length);
  // NAND is rewritten block by block (bad ones skipped); NOR range in one go.
  at.unit = flash.device.mtd_type == kMtdNandFlash ? block_length : at.erase_length;
  at.span = std::max(at.total, at.unit);

  const uint8_t* src = buf;
  EnvBuffer merged;
  if (at.span > count) {
    merged = env_merge_block(flash, buf, count, at);
    if (!merged) return -1;
    src = merged.get();
  }
  return env_program_range(flash, src, at, erased);
}

bool env_copy_write(const EnvFlash& target, const uint8_t* image, uint8_t flag, bool* erased) {
  const uint32_t size = target.device.env_size;
  EnvBuffer copy = env_buffer(size);
  if (!copy) {
    *erased = false;
    fprintf(stderr, "Cannot malloc %u bytes: %s\n", size, strerror(errno));
    return false;
  }
  memcpy(copy.get(), image, size);
  copy[kEnvFlagsOffset] = flag;
  return env_range_write(target, copy.get(), size, target.device.offset, erased) >= 0;
}

bool env_flag_obsolete(const EnvFlash& flash, uint64_t position) {
  const off_t at = flash.platform.lseek(flash.fd, static_cast<off_t>(position), SEEK_SET);
  if (at < 0) {
    fprintf(stderr, "Cannot seek to set the flag on %s \n", flash.device.path);
    return false;
  }
  const uint8_t obsolete = kEnvFlagObsolete;
  const ssize_t n = flash.platform.write(flash.fd, &obsolete, 1);
  if (n < 0) perror("Could not set obsolete flag");
  return n == 1;
}
