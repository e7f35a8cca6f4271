// Maps each partition name to its MTD character device through the
// kernel's partition table.
#include <cstdio>
#include <cstring>

#include "install/install.h"
#include "platform/platform.h"

namespace {

constexpr char kProcMtd[] = "/proc/mtd";
constexpr size_t kLineSize = 1024;
// Longest device name that still fits "/dev/" + name into MtdDevice::dev.
constexpr size_t kMaxDeviceName = 26;

// The device name before the first colon of a /proc/mtd line. A line
// without a colon, or a name too long for the path, gives no device: a cut
// name could point at another partition's device.
void take_device_name(const char* line, char* name) {
  name[0] = '\0';
  const char* colon = strchr(line, ':');
  if (colon == nullptr) return;
  const size_t length = static_cast<size_t>(colon - line);
  if (length > kMaxDeviceName) return;
  memcpy(name, line, length);
  name[length] = '\0';
}

// Finds the device of one partition; -1 when the search cannot start.
int find_device(Platform& p, const char* part_name, MtdDevice* device) {
  copy_text(device->name, sizeof device->name, part_name);
  char command[128];
  snprintf(command, sizeof command, "cat %s | grep %s \n", kProcMtd, part_name);
  FILE* pipe = p.popen(command, "r");
  if (pipe == nullptr) {
    perror("popen /proc/mtd");
    return -1;
  }
  char device_name[kMaxDeviceName + 1] = "";
  char line[kLineSize];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (strstr(line, part_name) != nullptr) {
      take_device_name(line, device_name);
      break;
    }
  }
  p.pclose(pipe);
  snprintf(device->dev, sizeof device->dev, "/dev/%s", device_name);
  return 0;
}

}  // namespace

MtdError get_mtd_info(Platform& p, MtdDevice* devices) {
  memset(devices, 0, sizeof(MtdDevice) * kPartCount);
  for (int i = 0; i < kPartCount; ++i) {
    if (find_device(p, kPartNames[i], &devices[i]) != 0) return MtdError::kNoPartitionTable;
  }
  return MtdError::kNone;
}
