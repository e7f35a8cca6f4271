// A camera described on the build host (mkupfw --inspect --product ...):
// the camera's own pre-check runs against what the description says the
// camera holds. The check reads the boot environment (product code,
// installed root filesystem and bootloader records), the AI libraries and
// the sensor file through the platform; here a platform of its own answers
// those reads from the description and refuses everything else, so nothing
// of this host but the package is read and nothing at all is written.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env.h"
#include "identity/identity.h"
#include "mkupfw.h"
#include "platform/mtd.h"
#include "platform/platform.h"

namespace {

// The environment devices as the camera's store reads them: a copy at the
// start of each, its first 256 KiB; the copy starts with its CRC-32 and a
// flag byte.
constexpr const char* kEnvDevices[] = {"/dev/mtd1", "/dev/mtd2"};
constexpr size_t kEnvCopySize = 0x40000;
constexpr size_t kEnvDataOffset = 5;
constexpr uint8_t kEnvFlagActive = 1;
constexpr char kSensorFile[] = "/tmp/sensor_type";
constexpr char kAiLibraryFolder[] = "/opt/app/libs/";
// Byte c of an installed bootloader's version: its memory variant.
constexpr unsigned kMemVariantShift = 8;

std::string record_text(const char* name, uint32_t version) {
  char text[128];
  snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, version, 0u, 0u);
  return text;
}

// One environment copy holding the described camera's variables.
std::vector<uint8_t> environment_copy(const MkCamera& camera, uint32_t installed) {
  std::vector<uint8_t> copy(kEnvCopySize, 0);
  const uint32_t uboot = camera.memory == "1G" ? kMemVariant1G << kMemVariantShift : 0;
  const std::string entries[] = {"chipinfo=" + camera.product, "fs1=" + record_text("fs1", installed),
                                 "uboot=" + record_text("uboot", uboot)};
  size_t at = kEnvDataOffset;
  for (const std::string& e : entries) {
    memcpy(copy.data() + at, e.data(), e.size());
    at += e.size() + 1;  // its zero byte; the last is followed by a second one
  }
  copy[4] = kEnvFlagActive;
  put_le32(copy.data(), crc32_update(0, copy.data() + kEnvDataOffset, kEnvCopySize - kEnvDataOffset));
  return copy;
}

int refuse(int why) {
  errno = why;
  return -1;
}

// The described camera. Descriptors of the package come from the platform
// the inspector runs on and are passed on to it; the environment devices
// are memory files of their own.
class DescribedCamera : public Platform {
 public:
  DescribedCamera(Platform& host, const MkCamera& camera, uint32_t installed)
      : host_(host), camera_(camera), env_(environment_copy(camera, installed)) {}
  ~DescribedCamera() override {
    for (const int fd : devices_) ::close(fd);
  }
  DescribedCamera(const DescribedCamera&) = delete;
  DescribedCamera& operator=(const DescribedCamera&) = delete;

  int open(const char* path, int flags, mode_t) override {
    if (!is_env_device(path)) return refuse(ENOENT);
    if ((flags & O_ACCMODE) != O_RDONLY) return refuse(EROFS);
    const int fd = memfd_create("camera-environment", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::pwrite(fd, env_.data(), env_.size(), 0) != static_cast<ssize_t>(env_.size())) {
      ::close(fd);
      return refuse(EIO);
    }
    devices_.insert(fd);
    return fd;
  }
  int reopen(int, int) override { return refuse(EPERM); }
  int close(int fd) override {
    if (devices_.erase(fd) == 0) return host_.close(fd);
    return ::close(fd);
  }
  ssize_t read(int fd, void* buf, size_t count) override {
    return device(fd) ? ::read(fd, buf, count) : host_.read(fd, buf, count);
  }
  ssize_t write(int, const void*, size_t) override { return refuse(EROFS); }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return device(fd) ? ::pread(fd, buf, count, offset) : host_.pread(fd, buf, count, offset);
  }
  ssize_t pwrite(int, const void*, size_t, off_t) override { return refuse(EROFS); }
  off_t lseek(int fd, off_t offset, int whence) override {
    return device(fd) ? ::lseek(fd, offset, whence) : host_.lseek(fd, offset, whence);
  }
  int fstat(int fd, struct stat* st) override { return device(fd) ? ::fstat(fd, st) : host_.fstat(fd, st); }
  int fchmod(int, mode_t) override { return refuse(EROFS); }
  int stat(const char* path, struct stat* st) override {
    if (!is_env_device(path)) return refuse(ENOENT);
    *st = {};
    st->st_mode = S_IFCHR | 0600;
    return 0;
  }
  int access(const char* path, int) override {
    const std::string p = path;
    const bool library = !camera_.ai_library.empty() && p.rfind(kAiLibraryFolder, 0) == 0 &&
                         p.substr(strlen(kAiLibraryFolder)) == camera_.ai_library;
    return library ? 0 : refuse(ENOENT);
  }
  int rename(const char*, const char*) override { return refuse(EROFS); }
  int unlink(const char*) override { return refuse(EROFS); }
  int mkdir(const char*, mode_t) override { return refuse(EROFS); }
  FILE* fopen(const char* path, const char* mode) override {
    if (strcmp(path, kSensorFile) != 0 || camera_.sensor.empty() || strcmp(mode, "r") != 0) {
      errno = ENOENT;
      return nullptr;
    }
    sensor_text_ = camera_.sensor + "\n";
    return fmemopen(sensor_text_.data(), sensor_text_.size(), "r");
  }
  DIR* opendir(const char*) override {
    errno = ENOENT;
    return nullptr;
  }
  struct dirent* readdir(DIR*) override {
    return nullptr;
  }
  int closedir(DIR*) override { return refuse(EBADF); }
  int flock(int, int) override { return refuse(EPERM); }
  int ioctl_ptr(int fd, unsigned long request, void* arg) override {
    if (!device(fd) || request != kMemGetInfo) return refuse(ENOTTY);
    MtdInfoUser info{};
    info.type = kMtdNorFlash;  // no bad blocks to ask about
    info.size = 2 * kEnvCopySize;
    info.erasesize = 2 * kEnvCopySize;
    info.writesize = 1;
    memcpy(arg, &info, sizeof info);
    return 0;
  }
  int ioctl_value(int, unsigned long, unsigned long) override { return refuse(ENOTTY); }
  int system(const char*) override { return -1; }
  FILE* popen(const char*, const char*) override {
    errno = EPERM;
    return nullptr;
  }
  int pclose(FILE*) override { return refuse(ECHILD); }
  FILE* setmntent(const char*, const char*) override {
    errno = ENOENT;
    return nullptr;
  }
  struct mntent* getmntent(FILE*) override {
    return nullptr;
  }
  int endmntent(FILE*) override { return 1; }
  int umount(const char*) override { return refuse(EPERM); }
  unsigned sleep(unsigned) override { return 0; }
  int64_t clock_ms() override { return host_.clock_ms(); }
  void sync() override {}
  int fill_random(uint8_t* buf, size_t len) override { return host_.fill_random(buf, len); }

 private:
  static bool is_env_device(const char* path) {
    for (const char* d : kEnvDevices) {
      if (strcmp(path, d) == 0) return true;
    }
    return false;
  }
  bool device(int fd) const { return devices_.count(fd) != 0; }

  Platform& host_;
  const MkCamera& camera_;
  std::vector<uint8_t> env_;
  std::set<int> devices_;
  std::string sensor_text_;
};

}  // namespace

bool mkupfw_product_code_valid(const std::string& code) {
  if (code.empty() || code.size() > kProductCodeLength) return false;
  for (const char c : code) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

PrecheckError mkupfw_camera_precheck(const UpfwPackage* package, const MkCamera& camera, uint32_t installed,
                                     char* message) {
  DescribedCamera described(linux_platform(), camera, installed);
  EnvStore env(described);
  PrecheckError cause = PrecheckError::kNoChipinfo;
  if (hs_env_load(env) == EnvError::kNone) {
    // A plan's look: the camera keeps nothing it learns.
    cause = upfw_precheck(env, package, message, ChipinfoStore::kKeepAsIs);
    hs_env_release(env);
  } else {
    snprintf(message, kMessageSize, "the described camera's environment did not load\n");
  }
  return cause;
}
