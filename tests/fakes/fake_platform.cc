/*
 * Serves a program's system calls from memory and a temporary folder: paths of registered flash
 * devices and the EEPROM are answered by models, other paths by the host under root_. open() gives
 * a model a number from its own counter and stores a Handle for it; read, write, seek and close
 * look the number up and pass a miss to the host. Flash reads meet in read_flash(), writes in
 * program(), and erases by ioctl or shell command in erase_block(). take_power() counts each
 * program or erase step, and once it cuts the power, flash transfers on every device fail until
 * restore_power().
 */
#include "fakes/fake_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mtd.h"

namespace fs = std::filesystem;

FakePlatform::FakePlatform() {
  // TMPDIR lets a caller that makes many fakes (the fuzzers) put them on
  // a memory file system.
  const char* parent = getenv("TMPDIR");
  // mkdtemp() writes the final name over the six X characters, so the template must be a
  // modifiable string. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(parent != nullptr && parent[0] != '\0' ? parent : "/tmp") + "/update-fake-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  // Without a folder there is no prefix to keep rooted paths away from the host's real files.
  if (dir == nullptr) abort();
  root_ = dir;
  for (const char* d : {"/dev/shm", "/run", "/mnt/nand", "/mnt/nand3", "/mnt/nand4", "/tmp", "/proc", "/proc/sys/vm",
                        "/opt/app/libs"}) {
    fs::create_directories(root_ + d);
  }
  write_file("/proc/mounts", "");
}

FakePlatform::~FakePlatform() {
  // Closes the streams that popen() gave out and nobody passed to pclose(), which takes its stream
  // out of the set so that none is closed twice.
  for (FILE* f : pipes_) fclose(f);
  // The error_code overload reports file system errors without throwing, which would end the
  // process inside a destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FakePlatform::write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(root_ + path).parent_path());
  std::ofstream out(root_ + path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string FakePlatform::read_file(const std::string& path) const {
  std::ifstream in(root_ + path, std::ios::binary);
  // A missing file and an empty one look the same to the caller; file_exists() tells them apart.
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FakePlatform::file_exists(const std::string& path) const {
  struct stat st;
  // lstat() does not follow a final symbolic link, so a dangling link counts as existing.
  return ::lstat((root_ + path).c_str(), &st) == 0;
}

FakeFlash& FakePlatform::add_nand(const std::string& path, uint32_t size, uint32_t erasesize, uint32_t writesize,
                                  uint32_t oobsize) {
  auto f = std::make_unique<FakeFlash>();
  f->path = path;
  f->type = kMtdNandFlash;
  f->size = size;
  f->erasesize = erasesize;
  f->writesize = writesize;
  f->oobsize = oobsize;
  f->data.assign(size, 0xFF);
  // The device lives on the heap, so this reference survives the move and later additions. Adding
  // the same path again destroys the earlier device, to which open handles hold raw pointers.
  FakeFlash& ref = *f;
  flashes_[path] = std::move(f);
  return ref;
}

FakeFlash& FakePlatform::add_nor(const std::string& path, uint32_t size, uint32_t erasesize) {
  // The changed type makes program() skip the page alignment check and treat a whole call as one
  // unit.
  FakeFlash& f = add_nand(path, size, erasesize, 1, 0);
  f.type = kMtdNorFlash;
  return f;
}

FakeFlash* FakePlatform::flash(const std::string& path) {
  auto it = flashes_.find(path);
  return it == flashes_.end() ? nullptr : it->second.get();
}

// Handles point at the device without owning it, so close its descriptors before removing it.
void FakePlatform::remove_flash(const std::string& path) { flashes_.erase(path); }

FakeEeprom& FakePlatform::add_eeprom(const std::string& path) {
  eeprom_ = std::make_unique<FakeEeprom>();
  eeprom_path_ = path;
  return *eeprom_;
}

// Returns null for a descriptor the fake did not hand out, which is how callers recognise a host
// file.
FakePlatform::Handle* FakePlatform::handle(int fd) {
  auto it = handles_.find(fd);
  return it == handles_.end() ? nullptr : &it->second;
}

int FakePlatform::open(const char* path, int flags, mode_t mode) {
  if (FakeFlash* f = flash(path)) {
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    // When both errors are set, fail_open wins; a read-only open ignores fail_open_write.
    if (f->fail_open != 0 || (writable && f->fail_open_write != 0)) {
      errno = f->fail_open != 0 ? f->fail_open : f->fail_open_write;
      return -1;
    }
    // O_PATH reaches no driver: it opens nothing of the device.
    if ((flags & O_PATH) == 0) ++f->open_count;
    // Numbers start at 1 << 20 (1048576), well above usual host descriptors, and are not reused,
    // so a closed one does not come back as another device.
    int fd = next_fd_++;
    handles_[fd] = Handle{f, false, writable, 0};
    return fd;
  }
  if (eeprom_ && path == eeprom_path_) {
    ++eeprom_->opens;
    if (eeprom_->fail_open != 0) {
      errno = eeprom_->fail_open;
      return -1;
    }
    int fd = next_fd_++;
    handles_[fd] = Handle{nullptr, true, true, 0};
    return fd;
  }
  // Keyed by the literal path, before root_ is added. Registered devices have returned by now and
  // use their own fail_open.
  auto denied = fail_open_path.find(path);
  if (denied != fail_open_path.end()) {
    errno = denied->second;
    return -1;
  }
  return ::open(host_path(path).c_str(), flags, mode);
}

int FakePlatform::reopen(int fd, int flags) {
  if (handle(fd) != nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Opening the /proc link yields a new open file description for the same file, with its own
  // offset and flags, even if the file was renamed since.
  return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags);
}

int FakePlatform::close(int fd) {
  if (Handle* h = handle(fd)) {
    // The pointer is copied first because erasing the entry destroys *h. The descriptor is gone
    // even when the close is made to fail.
    FakeFlash* f = h->flash;
    handles_.erase(fd);
    if (f != nullptr && f->fail_close != 0) {
      errno = f->fail_close;
      return -1;
    }
    return 0;
  }
  return ::close(fd);
}

// Charges one operation to the budget. With power_budget 2, two calls succeed and leave 0; the
// third sets powered_off and returns false, with flash_ops at 3. A negative budget is never
// counted down.
bool FakePlatform::take_power(FakeFlash& f, const char* what) {
  (void)f;
  (void)what;
  if (powered_off) return false;
  ++flash_ops;
  if (power_budget == 0) {
    powered_off = true;
    return false;
  }
  if (power_budget > 0) --power_budget;
  return true;
}

int FakePlatform::erase_block(FakeFlash& f, uint32_t block) {
  if (powered_off) {
    errno = EIO;
    return -1;
  }
  // A bad block is refused before take_power(), so the attempt uses no budget and is not in
  // flash_ops.
  if (f.bad_blocks.count(block) != 0) {
    errno = EIO;
    return -1;
  }
  const size_t start = static_cast<size_t>(block) * f.erasesize;
  // On the operation that cuts the power, the first half of the block becomes 0xFF and the second
  // half keeps its old bytes. Later calls stop at the powered_off check above and change nothing.
  if (!take_power(f, "erase")) {
    // The erase in flight is left half done.
    memset(f.data.data() + start, 0xFF, f.erasesize / 2);
    errno = EIO;
    return -1;
  }
  memset(f.data.data() + start, 0xFF, f.erasesize);
  ++f.erase_count;
  return 0;
}

ssize_t FakePlatform::program(FakeFlash& f, const void* buf, size_t count, off_t offset) {
  if (powered_off) {
    errno = EIO;
    return -1;
  }
  // fail_write_at is compared with the start of the whole call, so a write that merely covers that
  // offset goes through. A negative value matches every write.
  if (f.fail_write != 0 && (f.fail_write_at < 0 || f.fail_write_at == offset)) {
    errno = f.fail_write;
    return -1;
  }
  if (offset < 0 || static_cast<uint64_t>(offset) + count > f.size) {
    errno = ENOSPC;
    return -1;
  }
  const bool nand = f.type == kMtdNandFlash;
  // With 2048-byte pages, 2048 bytes at 4096 pass, while 1000 bytes at 4096 fail with EINVAL.
  if (nand && (offset % f.writesize != 0 || count % f.writesize != 0)) {
    errno = EINVAL;
    return -1;
  }
  size_t to_write = count;
  // Returns before the log, the power budget and the cells are touched. For count 2048 and
  // short_write 48 the result is 2000; it never drops below 0.
  if (f.short_write > 0) {
    errno = EIO;
    return static_cast<ssize_t>(count > static_cast<size_t>(f.short_write) ? count - static_cast<size_t>(f.short_write)
                                                                           : 0);
  }
  // Logged once per call and ahead of the bad block and power checks, so a write that fails on
  // those is listed too.
  flash_log.push_back("write " + f.path + " 0x" + (std::stringstream() << std::hex << offset).str() + " 0x" +
                      (std::stringstream() << std::hex << count).str());
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  // NAND is charged per page and NOR per call: 8192 bytes take four power steps with 2048-byte
  // pages, but one on NOR.
  const size_t unit = nand ? f.writesize : count;
  for (size_t done = 0; done < to_write; done += unit) {
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    // Checks each block from the unit's first byte to its last, since a NOR write may span
    // several. Units programmed before the bad block is met stay programmed.
    for (uint64_t b = at / f.erasesize; b <= (at + unit - 1) / f.erasesize; ++b) {
      if (f.bad_blocks.count(static_cast<uint32_t>(b)) != 0) {
        errno = EIO;
        return -1;
      }
    }
    const bool powered = take_power(f, "program");
    const size_t n = powered ? unit : unit / 2;  // a cut leaves the page half programmed
    // Plain pointers keep unoptimised test builds fast.
    uint8_t* cell = f.data.data() + at;
    const uint8_t* from = src + done;
    // Programming can only turn 1 bits into 0: writing 0xF0 over 0xCC leaves 0xC0. Getting a 1
    // back takes an erase.
    for (size_t i = 0; i < n; ++i) cell[i] &= from[i];
    if (!powered) {
      errno = EIO;
      return -1;
    }
    // Runs after the cells are set, so the hook can alter what is stored. A unit interrupted by
    // the power cut does not reach it.
    if (after_program) after_program(f, at, cell, n);
    ++f.program_count;
  }
  return static_cast<ssize_t>(count);
}

ssize_t FakePlatform::read_flash(FakeFlash& f, void* buf, size_t count, off_t offset) {
  if (powered_off) {
    errno = EIO;
    return -1;
  }
  if (f.fail_read != 0) {
    errno = f.fail_read;
    return -1;
  }
  if (offset < 0 || static_cast<uint64_t>(offset) >= f.size) return 0;
  // Clips at the end of the device: with size 0x1000, 0x200 bytes at 0xF00 give 0x100. short_read
  // is then taken off the clipped count, and a result of 0 looks like end of file.
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, f.size - static_cast<uint64_t>(offset)));
  if (f.short_read > 0) n = n > static_cast<size_t>(f.short_read) ? n - static_cast<size_t>(f.short_read) : 0;
  memcpy(buf, f.data.data() + offset, n);
  // The hook gets the caller's buffer, so changing those bytes leaves the stored cells as they
  // were.
  if (after_read) after_read(f, static_cast<uint64_t>(offset), static_cast<uint8_t*>(buf), n);
  return static_cast<ssize_t>(n);
}

ssize_t FakePlatform::read(int fd, void* buf, size_t count) {
  Handle* h = handle(fd);
  if (h == nullptr) {
    file_reads.push_back(count);
    return ::read(fd, buf, count);
  }
  if (h->eeprom) {
    FakeEeprom& e = *eeprom_;
    if (count < 1) return 0;
    uint8_t* b = static_cast<uint8_t*>(buf);
    // The first byte of the buffer carries the address in and the value out, so the caller must
    // set it again before each read. As a uint8_t it stays within bytes[256], and the default of
    // -1 in the two fault fields matches no address.
    const int addr = b[0];
    ++e.reads;
    if (addr == e.fail_at_address) {
      errno = EIO;
      return -1;
    }
    if (addr == e.zero_read_at) return 0;
    b[0] = e.bytes[addr];
    return 1;
  }
  ssize_t n = read_flash(*h->flash, buf, count, h->pos);
  // The position moves only by the bytes delivered; an error or end of device leaves it in place.
  if (n > 0) h->pos += n;
  return n;
}

ssize_t FakePlatform::write(int fd, const void* buf, size_t count) {
  Handle* h = handle(fd);
  if (h == nullptr) return ::write(fd, buf, count);
  if (h->eeprom) {
    errno = EIO;
    return -1;
  }
  ssize_t n = program(*h->flash, buf, count, h->pos);
  if (n > 0) h->pos += n;
  return n;
}

ssize_t FakePlatform::pread(int fd, void* buf, size_t count, off_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return ::pread(fd, buf, count, offset);
  if (h->eeprom) {
    errno = EIO;
    return -1;
  }
  // Uses the given offset and leaves h->pos alone, unlike read().
  return read_flash(*h->flash, buf, count, offset);
}

ssize_t FakePlatform::pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Handle* h = handle(fd);
  if (h == nullptr) return ::pwrite(fd, buf, count, offset);
  if (h->eeprom) {
    errno = EIO;
    return -1;
  }
  return program(*h->flash, buf, count, offset);
}

off_t FakePlatform::lseek(int fd, off_t offset, int whence) {
  Handle* h = handle(fd);
  if (h == nullptr) return ::lseek(fd, offset, whence);
  // A negative fail_seek_at fails every seek; otherwise only a SEEK_SET to exactly that offset
  // fails.
  if (h->flash != nullptr && h->flash->fail_seek != 0 &&
      (h->flash->fail_seek_at < 0 || (whence == SEEK_SET && h->flash->fail_seek_at == offset))) {
    errno = h->flash->fail_seek;
    return -1;
  }
  // Any other whence counts from the end, which is the device size for flash and 0 for the EEPROM.
  // Seeking past the end is allowed: a read there returns 0, and a flash write of data gets
  // ENOSPC.
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? h->pos : (h->flash ? h->flash->size : 0);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  h->pos = base + offset;
  return h->pos;
}

int FakePlatform::fstat(int fd, struct stat* st) {
  Handle* h = handle(fd);
  if (h == nullptr) {
    if (::fstat(fd, st) != 0) return -1;
    if (file_owner.has_value()) {
      // Without file_owner, only files of the effective user are shown as uid 0; other owners are
      // reported as they are.
      st->st_uid = *file_owner;
    } else if (st->st_uid == ::geteuid()) {
      st->st_uid = 0;
    }
    if (still_file_times) st->st_mtim = st->st_ctim = timespec{};
    return 0;
  }
  // Devices appear as character devices with every other field zero, including the size.
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0600;
  return 0;
}

int FakePlatform::fchmod(int fd, mode_t mode) {
  if (handle(fd) != nullptr) return 0;
  return ::fchmod(fd, mode);
}

int FakePlatform::stat(const char* path, struct stat* st) {
  if (FakeFlash* f = flash(path)) {
    if (f->fail_stat != 0) {
      errno = f->fail_stat;
      return -1;
    }
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    return 0;
  }
  if (eeprom_ && path == eeprom_path_) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    return 0;
  }
  return ::stat(host_path(path).c_str(), st);
}

int FakePlatform::access(const char* path, int mode) {
  if (flash(path) != nullptr || (eeprom_ && path == eeprom_path_)) return 0;
  return ::access(host_path(path).c_str(), mode);
}

int FakePlatform::rename(const char* from, const char* to) {
  return ::rename(host_path(from).c_str(), host_path(to).c_str());
}

int FakePlatform::unlink(const char* path) { return ::unlink(host_path(path).c_str()); }

int FakePlatform::mkdir(const char* path, mode_t mode) { return ::mkdir(host_path(path).c_str(), mode); }

FILE* FakePlatform::fopen(const char* path, const char* mode) { return ::fopen(host_path(path).c_str(), mode); }

DIR* FakePlatform::opendir(const char* path) { return ::opendir(host_path(path).c_str()); }
struct dirent* FakePlatform::readdir(DIR* dir) {
  return ::readdir(dir);
}
int FakePlatform::closedir(DIR* dir) { return ::closedir(dir); }

int FakePlatform::ioctl_ptr(int fd, unsigned long request, void* arg) {
  Handle* h = handle(fd);
  // Plain files and the EEPROM both get ENOTTY, as these requests are for flash only.
  if (h == nullptr || h->flash == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  FakeFlash& f = *h->flash;
  if (powered_off) {
    errno = EIO;
    return -1;
  }
  switch (request) {
    case kMemGetInfo: {
      flash_log.push_back("getinfo " + f.path);
      if (f.fail_getinfo != 0) {
        errno = f.fail_getinfo;
        return -1;
      }
      MtdInfoUser info{};
      info.type = f.type;
      info.size = f.size;
      info.erasesize = f.erasesize;
      info.writesize = f.writesize;
      info.oobsize = f.oobsize;
      memcpy(arg, &info, sizeof info);
      return 0;
    }
    case kMemGetBadBlock: {
      int64_t ofs;
      // arg is untyped, so the value is copied out rather than read through a cast pointer that
      // might be misaligned.
      memcpy(&ofs, arg, sizeof ofs);
      if (f.fail_badblock != 0) {
        errno = f.fail_badblock;
        return -1;
      }
      if (ofs < 0 || static_cast<uint64_t>(ofs) >= f.size) {
        errno = EINVAL;
        return -1;
      }
      // Answers 1 for bad and 0 for good, leaving -1 for errors. With erasesize 0x20000, offset
      // 0x50000 falls in block 2.
      return f.block_is_bad(static_cast<uint64_t>(ofs)) ? 1 : 0;
    }
    // Accepted without keeping any lock state, so erase and program work with or without an
    // unlock.
    case kMemUnlock:
    case kMemLock: return 0;
    case kMemErase: {
      EraseInfoUser req;
      memcpy(&req, arg, sizeof req);
      flash_log.push_back("erase " + f.path + " 0x" + (std::stringstream() << std::hex << req.start).str() + " 0x" +
                          (std::stringstream() << std::hex << req.length).str());
      if (f.fail_erase != 0) {
        errno = f.fail_erase;
        return -1;
      }
      // The sum is taken in 64 bits so that a large start and length cannot wrap round and pass.
      if (req.start % f.erasesize != 0 || req.length % f.erasesize != 0 ||
          static_cast<uint64_t>(req.start) + req.length > f.size) {
        errno = EINVAL;
        return -1;
      }
      // Start 0x40000 and length 0x40000 with 0x20000 blocks erase blocks 2 and 3. The first
      // failure ends the request, and blocks erased before it stay erased.
      for (uint32_t b = req.start / f.erasesize; b < (req.start + req.length) / f.erasesize; ++b) {
        if (erase_block(f, b) != 0) return -1;
      }
      return 0;
    }
    default: errno = ENOTTY; return -1;
  }
}

int FakePlatform::ioctl_value(int fd, unsigned long request, unsigned long value) {
  Handle* h = handle(fd);
  if (h == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (h->eeprom) {
    eeprom_->requests.emplace_back(request, value);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int FakePlatform::erase_all(FakeFlash& f) {
  if (f.erase_command_status != 0) return f.erase_command_status;
  for (uint32_t b = 0; b < f.size / f.erasesize; ++b) {
    // Bad blocks are skipped here, whereas the ioctl fails on one. A power cut during the loop
    // gives exit status 1.
    if (f.bad_blocks.count(b) != 0) continue;
    if (erase_block(f, b) != 0) return 1;
  }
  return 0;
}

int FakePlatform::system(const char* command) {
  fflush(nullptr);
  const std::string cmd = command;
  commands.push_back(cmd);
  // The hook sees every command, even with the power off; returning no value lets the built-in
  // handling go on.
  if (shell_hook) {
    if (auto r = shell_hook(cmd)) return *r;
  }
  if (powered_off) return 1;
  auto st = command_status.find(cmd);
  if (st != command_status.end()) return st->second;
  const std::string erase = "/usr/sbin/flash_erase ";
  // For "/usr/sbin/flash_erase /dev/mtd2 0 0" the prefix and the four-character tail are cut off,
  // leaving "/dev/mtd2". The size test makes sure a name remains between them.
  if (cmd.rfind(erase, 0) == 0 && cmd.size() > erase.size() + 4 && cmd.substr(cmd.size() - 4) == " 0 0") {
    FakeFlash* f = flash(cmd.substr(erase.size(), cmd.size() - erase.size() - 4));
    return f == nullptr ? 1 : erase_all(*f);
  }
  if (cmd.rfind("rm -f ", 0) == 0) {
    ::unlink(host_path(cmd.substr(6)).c_str());
    // Succeeds even when the file did not exist, as rm -f does.
    return 0;
  }
  if (cmd == "cat /proc/mtd ") {
    std::string text = read_file("/proc/mtd");
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return 0;
  }
  // A command that nothing above recognises is only recorded and reported as successful.
  return 0;
}

FILE* FakePlatform::popen(const char* command, const char* mode) {
  (void)mode;
  fflush(nullptr);
  const std::string cmd = command;
  commands.push_back(cmd);
  // Runs before the file is read, so the hook can still change what the command will output.
  if (popen_hook) popen_hook(cmd);
  if (popen_fail != 0) {
    errno = popen_fail;
    return nullptr;
  }
  // "cat FILE | grep NAME \n"
  std::string output;
  char file[256] = {}, name[256] = {};
  // The width of 255 leaves room for the terminating zero in each array. NAME is matched as a
  // plain substring, not a pattern, and a command of another form yields an empty stream.
  if (sscanf(command, "cat %255s | grep %255s", file, name) == 2) {
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(name) != std::string::npos) output += line + "\n";
    }
  }
  // A temporary file stands in for the pipe; it is rewound so that the caller reads from the first
  // byte.
  FILE* f = tmpfile();
  if (f == nullptr) return nullptr;
  fwrite(output.data(), 1, output.size(), f);
  rewind(f);
  pipes_.insert(f);
  return f;
}

int FakePlatform::pclose(FILE* stream) {
  pipes_.erase(stream);
  fclose(stream);
  return 0;
}

FILE* FakePlatform::setmntent(const char* file, const char* mode) {
  if (setmntent_fail != 0) {
    errno = setmntent_fail;
    return nullptr;
  }
  return ::setmntent(host_path(file).c_str(), mode);
}

struct mntent* FakePlatform::getmntent(FILE* stream) {
  return ::getmntent(stream);
}

int FakePlatform::endmntent(FILE* stream) { return ::endmntent(stream); }

int FakePlatform::umount(const char* target) {
  umounts.push_back(target);
  if (umount_busy_count != 0) {
    // A count of 2 fails two calls and lets the third through; a negative count is never used up.
    if (umount_busy_count > 0) --umount_busy_count;
    errno = EBUSY;
    return -1;
  }
  // Drop the entries mounted at target from the rooted /proc/mounts.
  std::istringstream in(read_file("/proc/mounts"));
  std::string line, kept;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir;
    fields >> dev >> dir;
    // The second field of an entry is its mount point. Every entry with exactly this target is
    // dropped, and when there is none the call ends in EINVAL.
    if (dir == target) {
      found = true;
      continue;
    }
    kept += line + "\n";
  }
  write_file("/proc/mounts", kept);
  if (!found) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

unsigned FakePlatform::sleep(unsigned seconds) {
  fflush(nullptr);
  sleeps.push_back(seconds);
  return 0;
}

void FakePlatform::sync() { ++syncs; }

int FakePlatform::fill_random(uint8_t* buf, size_t len) {
  if (fail_random != 0) {
    errno = fail_random;
    return -1;
  }
  // SplitMix64 of the position: every byte differs from its neighbours and
  // from every earlier draw, and a run draws the same bytes every time.
  for (size_t i = 0; i < len; ++i, ++random_bytes) {
    // The position divided by 8 picks the 64-bit word and the remainder its byte: position 10 uses
    // multiplier 2 and byte 2. Drawing 3 bytes and then 5 therefore gives the same bytes as
    // drawing 8 at once.
    uint64_t z = (random_bytes / 8 + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    buf[i] = static_cast<uint8_t>(z >> (8 * (random_bytes % 8)));
  }
  return 0;
}

int64_t FakePlatform::clock_ms() {
  // Called before now_ms is read, so time the hook adds shows in this very result.
  if (clock_hook) clock_hook();
  return now_ms;
}
