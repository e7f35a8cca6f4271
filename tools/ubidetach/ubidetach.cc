// Stand-in for the camera's UBI detach program, for machines that lack it.
//
//   ubidetach -d NUM [CTRL]
//
// Detaches UBI device NUM through the UBI control device CTRL (default
// /dev/ubi_ctrl). The installer runs it as "ubidetach -d 1 /dev/ubi_ctrl".
// Exit status 0 when the kernel detached the device.
#include <fcntl.h>
#include <mtd/ubi-user.h>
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
constexpr char kDefaultCtrl[] = "/dev/ubi_ctrl";

void usage() { fputs("usage: ubidetach -d NUM [CTRL]\n", stderr); }

bool parse_device_number(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (text[0] == '\0' || *end != '\0' || errno != 0 || n < 0 || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t number = -1;
  if ((argc != 3 && argc != 4) || strcmp(argv[1], "-d") != 0 || !parse_device_number(argv[2], &number)) {
    usage();
    return kExitUsage;
  }
  const char* ctrl = argc == 4 ? argv[3] : kDefaultCtrl;
  const int fd = open(ctrl, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "ubidetach: %s: %s\n", ctrl, strerror(errno));
    return kExitFailed;
  }
  int status = kExitOk;
  if (ioctl(fd, UBI_IOCDET, &number) < 0) {
    fprintf(stderr, "ubidetach: detach UBI device %d: %s\n", number, strerror(errno));
    status = kExitFailed;
  }
  close(fd);
  return status;
}
