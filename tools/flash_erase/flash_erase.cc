// Stand-in for the camera's erase program, for machines that lack it.
//
//   flash_erase DEV START COUNT
//
// Erases COUNT erase blocks of the MTD device DEV from byte offset START
// (0 COUNT: up to the device's end), skipping the blocks the flash marks
// bad. The installer runs it as "flash_erase DEV 0 0" and relies on one
// contract: exit status 0 only when every good block asked for is erased.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void usage() { fputs("usage: flash_erase DEV START COUNT\n", stderr); }

bool parse_number(const char* text, unsigned long long* out) {
  if (text[0] == '\0' || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *out = strtoull(text, &end, 0);
  return errno == 0 && *end == '\0';
}

// 0 good, 1 bad, -1 the query failed. Devices without bad-block support
// (NOR) answer EOPNOTSUPP: every block is good there.
int block_state(int fd, uint64_t offset) {
  loff_t at = static_cast<loff_t>(offset);
  const int answer = ioctl(fd, MEMGETBADBLOCK, &at);
  if (answer < 0) return errno == EOPNOTSUPP ? 0 : -1;
  return answer > 0 ? 1 : 0;
}

int erase_blocks(const char* dev, int fd, const mtd_info_user& info, uint64_t start, uint64_t count) {
  int status = kExitOk;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = start + i * info.erasesize;
    const int state = block_state(fd, offset);
    if (state < 0) {
      fprintf(stderr, "flash_erase: %s: bad block query at 0x%llx: %s\n", dev, static_cast<unsigned long long>(offset),
              strerror(errno));
      status = kExitFailed;
      continue;
    }
    if (state > 0) {
      fprintf(stderr, "flash_erase: skipping bad block at 0x%llx\n", static_cast<unsigned long long>(offset));
      continue;
    }
    erase_info_user request{static_cast<uint32_t>(offset), info.erasesize};
    if (ioctl(fd, MEMERASE, &request) < 0) {
      fprintf(stderr, "flash_erase: %s: erase at 0x%llx: %s\n", dev, static_cast<unsigned long long>(offset),
              strerror(errno));
      status = kExitFailed;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long start = 0;
  unsigned long long count = 0;
  if (argc != 4 || !parse_number(argv[2], &start) || !parse_number(argv[3], &count)) {
    usage();
    return kExitUsage;
  }
  const char* dev = argv[1];
  const int fd = open(dev, O_RDWR);
  if (fd < 0) {
    fprintf(stderr, "flash_erase: %s: %s\n", dev, strerror(errno));
    return kExitFailed;
  }
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) < 0) {
    fprintf(stderr, "flash_erase: %s: MEMGETINFO: %s\n", dev, strerror(errno));
    close(fd);
    return kExitFailed;
  }
  const uint64_t blocks = info.erasesize == 0 ? 0 : info.size / info.erasesize;
  if (info.erasesize == 0 || start % info.erasesize != 0 || start / info.erasesize > blocks) {
    fprintf(stderr, "flash_erase: %s: start 0x%llx is not an erase block inside the device\n", dev, start);
    close(fd);
    return kExitUsage;
  }
  const uint64_t left = blocks - start / info.erasesize;
  if (count == 0) count = left;
  if (count > left) {
    fprintf(stderr, "flash_erase: %s: %llu blocks asked, %llu left\n", dev, count,
            static_cast<unsigned long long>(left));
    close(fd);
    return kExitUsage;
  }
  const int status = erase_blocks(dev, fd, info, start, count);
  if (close(fd) < 0 && status == kExitOk) return kExitFailed;
  return status;
}
