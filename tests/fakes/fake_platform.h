// Test double of the platform seam.
//
// - Files: every literal path ("/mnt/nand/upfw.log", "/proc/cmdline", ...)
//   is rooted in a temporary folder that the fake creates and removes.
// - Flash: MTD devices registered with add_nand()/add_nor() behave like
//   flash: erased bytes read 0xFF, programming only clears bits and, on NAND,
//   takes whole aligned pages; bad blocks answer MEMGETBADBLOCK and refuse
//   erase and program; every request can be made to fail; and the power can
//   be cut after N erase or program operations, leaving the operation in
//   flight half done and every later flash operation failing.
// - Shell: every command is recorded; "/usr/sbin/flash_erase DEV 0 0" erases
//   the model, "rm -f PATH" removes the rooted file, "cat /proc/mtd " prints
//   the rooted /proc/mtd; popen() serves "cat FILE | grep NAME \n".
// - Mount table: the rooted /proc/mounts; umount() removes the entry unless
//   the mount is set busy.
// - Clock: sleep() records the seconds and returns at once; clock_ms()
//   reads now_ms, which moves only when a test (or clock_hook) moves it.
// - Random bytes: fill_random() gives a fixed sequence, the same in every
//   fake, and can be made to fail.
// - Identity EEPROM: /dev/i2c-2 answers one-byte reads of its 32 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

class FakePlatform;

struct FakeFlash {
  std::string path;
  uint8_t type = 4;  // 3 NOR, 4 NAND
  uint32_t size = 0;
  uint32_t erasesize = 0;
  uint32_t writesize = 0;
  uint32_t oobsize = 0;
  std::vector<uint8_t> data;
  std::set<uint32_t> bad_blocks;  // block indexes

  // Fault injection: an errno value makes that request fail with it.
  int fail_stat = 0;
  int fail_open = 0;        // any open
  int fail_open_write = 0;  // opens for writing only
  int fail_close = 0;
  int fail_getinfo = 0;
  int fail_badblock = 0;
  int fail_erase = 0;
  int fail_seek = 0;
  int fail_read = 0;
  int fail_write = 0;
  int64_t fail_seek_at = -1;     // with fail_seek: only seeks to this offset fail
  int64_t fail_write_at = -1;    // with fail_write: only writes starting at this offset fail
  int short_read = 0;            // a read returns this many bytes fewer
  int short_write = 0;           // a write returns this many bytes fewer (nothing written)
  int erase_command_status = 0;  // non-zero: flash_erase on it fails (erases nothing)

  // Statistics.
  int erase_count = 0;    // blocks erased
  int program_count = 0;  // pages (NAND) or write calls (NOR) programmed
  int open_count = 0;

  bool block_is_bad(uint64_t offset) const { return bad_blocks.count(static_cast<uint32_t>(offset / erasesize)) != 0; }
  void mark_bad(uint32_t block) { bad_blocks.insert(block); }
  // Bytes [offset, offset + len) as a vector.
  std::vector<uint8_t> bytes(uint32_t offset, uint32_t len) const {
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(len));
  }
};

struct FakeEeprom {
  uint8_t bytes[256] = {};
  int fail_open = 0;
  int fail_at_address = -1;                                       // a read at this address fails with EIO
  int zero_read_at = -1;                                          // a read at this address returns 0 bytes
  std::vector<std::pair<unsigned long, unsigned long>> requests;  // ioctl_value calls
  int reads = 0;
  int opens = 0;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The temporary folder that stands for "/".
  const std::string& root() const { return root_; }
  std::string host_path(const std::string& path) const { return root_ + path; }
  void write_file(const std::string& path, const std::string& content);  // creates parent folders
  std::string read_file(const std::string& path) const;                  // "" when missing
  bool file_exists(const std::string& path) const;

  FakeFlash& add_nand(const std::string& path, uint32_t size, uint32_t erasesize = 0x20000, uint32_t writesize = 2048,
                      uint32_t oobsize = 64);
  FakeFlash& add_nor(const std::string& path, uint32_t size, uint32_t erasesize = 0x10000);
  FakeFlash* flash(const std::string& path);
  void remove_flash(const std::string& path);

  FakeEeprom& add_eeprom(const std::string& path = "/dev/i2c-2");
  FakeEeprom* eeprom() { return eeprom_.get(); }

  // Power: -1 never cuts; otherwise the budget of erase/program operations
  // that complete before the power fails.
  int64_t power_budget = -1;
  bool powered_off = false;
  uint64_t flash_ops = 0;  // erase/program operations carried out or started
  void restore_power() {
    power_budget = -1;
    powered_off = false;
  }

  // Corruption hooks: after_program sees the cells of every page (NAND) or
  // write call (NOR) just programmed, after_read the bytes every read of a
  // flash device has just delivered; either may change them (a bit that
  // flips in the cell, or on its way back).
  using FlashBytesHook = std::function<void(FakeFlash& f, uint64_t offset, uint8_t* bytes, size_t count)>;
  FlashBytesHook after_program;
  FlashBytesHook after_read;

  // Every flash operation, e.g. "erase /dev/mtd2 0x0 0x80000",
  // "write /dev/mtd2 0x0 0x80000", "getinfo /dev/mtd1".
  std::vector<std::string> flash_log;

  // Shell.
  std::vector<std::string> commands;                                 // system() and popen() in order
  std::map<std::string, int> command_status;                         // status returned for a command, default 0
  std::function<std::optional<int>(const std::string&)> shell_hook;  // consulted first
  int popen_fail = 0;                                                // errno for a failing popen()
  std::function<void(const std::string&)> popen_hook;                // called with every popen() command

  // Mount table.
  std::vector<std::string> umounts;
  int umount_busy_count = 0;  // this many umount() calls fail with EBUSY; -1 always
  int setmntent_fail = 0;

  // Plain files: an errno value here makes every open() of that literal
  // path fail with it (root reads any file, so a test cannot deny it with
  // permission bits). file_owner, when set, is the owner that fstat() reports
  // for every plain file; otherwise the runner's own files show as root's.
  std::map<std::string, int> fail_open_path;
  std::optional<uid_t> file_owner;
  // Storage whose file times do not follow writes (a share written from
  // elsewhere): fstat() of a host file reports its times as zero.
  bool still_file_times = false;

  // The byte count asked for by every read() of a plain file, in order.
  std::vector<size_t> file_reads;

  std::vector<unsigned> sleeps;
  int syncs = 0;
  int64_t now_ms = 0;
  std::function<void()> clock_hook;  // called before every clock_ms()

  // Random bytes: an errno value here makes fill_random() fail with it.
  int fail_random = 0;
  uint64_t random_bytes = 0;  // bytes handed out so far (the sequence's position)

  // Platform.
  int open(const char* path, int flags, mode_t mode) override;
  int reopen(int fd, int flags) override;  // plain files only (their descriptors are the host's)
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  int fchmod(int fd, mode_t mode) override;
  int stat(const char* path, struct stat* st) override;
  int access(const char* path, int mode) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  FILE* fopen(const char* path, const char* mode) override;
  DIR* opendir(const char* path) override;
  struct dirent* readdir(DIR* dir) override;
  int closedir(DIR* dir) override;
  int ioctl_ptr(int fd, unsigned long request, void* arg) override;
  int ioctl_value(int fd, unsigned long request, unsigned long value) override;
  int system(const char* command) override;
  FILE* popen(const char* command, const char* mode) override;
  int pclose(FILE* stream) override;
  FILE* setmntent(const char* file, const char* mode) override;
  struct mntent* getmntent(FILE* stream) override;
  int endmntent(FILE* stream) override;
  int umount(const char* target) override;
  unsigned sleep(unsigned seconds) override;
  void sync() override;
  int fill_random(uint8_t* buf, size_t len) override;
  int64_t clock_ms() override;

  // Erases every good block of a flash device as the erase program does;
  // returns the program's exit status.
  int erase_all(FakeFlash& f);

 private:
  struct Handle {
    FakeFlash* flash = nullptr;
    bool eeprom = false;
    bool writable = false;
    off_t pos = 0;
  };
  Handle* handle(int fd);
  bool take_power(FakeFlash& f, const char* what);  // false: power is gone
  int erase_block(FakeFlash& f, uint32_t block);    // 0 or -1 with errno
  ssize_t program(FakeFlash& f, const void* buf, size_t count, off_t offset);
  ssize_t read_flash(FakeFlash& f, void* buf, size_t count, off_t offset);

  std::string root_;
  std::map<std::string, std::unique_ptr<FakeFlash>> flashes_;
  std::unique_ptr<FakeEeprom> eeprom_;
  std::string eeprom_path_;
  std::map<int, Handle> handles_;
  int next_fd_ = 1 << 20;
  std::set<FILE*> pipes_;
};
