// Environment devices, the default environment and loading: read both
// copies, keep the one the bootloader would boot with.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env.h"
#include "env/env_private.h"
#include "env/env_steps.h"
#include "platform/mtd.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kEnvCopySize = 0x40000;
constexpr uint32_t kEnvEraseSize = 0x80000;

// The redundant pair; each copy sits at the start of its device's first
// 512 KiB block and takes its first half.
constexpr EnvDevice kEnvDeviceTable[2] = {
    {"/dev/mtd1", 0, kEnvCopySize, kEnvEraseSize, 1, 0},
    {"/dev/mtd2", 0, kEnvCopySize, kEnvEraseSize, 1, 0},
};

// The bootloader's generic default, used when neither copy is valid.
constexpr size_t kEnvDefaultSize = 180;
constexpr char kDefaultText[] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";
// The literal's own terminating NUL is the last of the two closing NULs.
static_assert(sizeof kDefaultText == kEnvDefaultSize, "the default environment is 180 bytes");

void env_point_views(EnvStore& env, uint8_t* copy) {
  env.crc = copy + kEnvCrcOffset;
  env.flags = copy + kEnvFlagsOffset;
  env.data = copy + kEnvDataOffset;
}

EnvBuffer env_alloc_copy(const EnvDevice& device) {
  EnvBuffer copy = env_zeroed_buffer(device.env_size);
  if (!copy) fprintf(stderr, "Not enough memory for environment (%ld bytes)\n", static_cast<long>(device.env_size));
  return copy;
}

bool env_copy_crc_ok(const uint8_t* copy, const EnvDevice& device) {
  const uint32_t data_size = device.env_size - static_cast<uint32_t>(kEnvDataOffset);
  return get_le32(copy + kEnvCrcOffset) == crc32_update(0, copy + kEnvDataOffset, data_size);
}

// Both devices must be NOR or both NAND; the pair fixes how flags are read.
EnvFlagScheme env_scheme_for(uint8_t type0, uint8_t type1) {
  if (type0 == kMtdNorFlash && type1 == kMtdNorFlash) return ENV_FLAGS_BOOLEAN;
  if (type0 == kMtdNandFlash && type1 == kMtdNandFlash) return ENV_FLAGS_INCREMENTAL;
  return ENV_FLAGS_NONE;
}

// Reads the copy of device into a fresh buffer; an empty owner on failure.
EnvBuffer env_load_copy(Platform& p, EnvDevice* device) {
  EnvBuffer copy = env_alloc_copy(*device);
  if (!copy || !env_read_device(p, device, copy.get())) return EnvBuffer();
  return copy;
}

}  // namespace

bool env_devices_init(EnvStore& env) {
  memcpy(env.devices, kEnvDeviceTable, sizeof env.devices);
  for (const EnvDevice& dev : env.devices) {
    struct stat st;
    if (env.platform.stat(dev.path, &st) != 0) {
      fprintf(stderr, "Cannot access MTD device %s: %s\n", dev.path, strerror(errno));
      return false;
    }
  }
  return true;
}

uint32_t env_data_size(const EnvStore& env) {
  return env.devices[env.current].env_size - static_cast<uint32_t>(kEnvDataOffset);
}

int env_select_copy(EnvFlagScheme scheme, bool valid0, bool valid1, uint8_t f0, uint8_t f1) {
  if (valid0 != valid1) return valid0 ? 0 : 1;
  if (!valid0) return 0;
  if (scheme == ENV_FLAGS_BOOLEAN) {
    if (f0 == kEnvFlagActive && f1 == kEnvFlagObsolete) return 0;
    if (f0 == kEnvFlagObsolete && f1 == kEnvFlagActive) return 1;
    if (f0 == f1) return 0;
    if (f0 == 0xFF) return 0;
    if (f1 == 0xFF) return 1;
    return 0;
  }
  // Incremental: an 8-bit write counter; 255 -> 0 is one step forward.
  if (f0 == 255 && f1 == 0) return 1;
  if (f0 == 0 && f1 == 255) return 0;
  return f1 > f0 ? 1 : 0;
}

EnvError hs_env_load(EnvStore& env) {
  hs_env_release(env);
  if (!env_devices_init(env)) return EnvError::kNoDevices;

  // A failed load leaves the store not loaded; the buffers go at once.
  EnvBuffer copy0 = env_load_copy(env.platform, &env.devices[0]);
  if (!copy0) return EnvError::kCopyUnreadable;
  const bool valid0 = env_copy_crc_ok(copy0.get(), env.devices[0]);
  const uint8_t f0 = copy0[kEnvFlagsOffset];

  EnvBuffer copy1 = env_load_copy(env.platform, &env.devices[1]);
  if (!copy1) return EnvError::kCopyUnreadable;

  const EnvFlagScheme scheme = env_scheme_for(env.devices[0].mtd_type, env.devices[1].mtd_type);
  if (scheme == ENV_FLAGS_NONE) {
    fprintf(stderr, "Incompatible flash types!\n");
    return EnvError::kIncompatibleFlash;
  }
  const bool valid1 = env_copy_crc_ok(copy1.get(), env.devices[1]);
  const uint8_t f1 = copy1[kEnvFlagsOffset];

  const int selected = env_select_copy(scheme, valid0, valid1, f0, f1);
  env.using_default = !valid0 && !valid1;
  if (env.using_default) {
    fprintf(stderr, "Warning: Bad CRC, using default environment\n");
    memcpy(copy0.get() + kEnvDataOffset, kDefaultText, kEnvDefaultSize);
  }
  env.current = selected;
  env.holding[0] = EnvHolding{valid0 ? ENV_HELD_COPY : ENV_HELD_NONE, f0, valid0 && selected == 0};
  env.holding[1] = EnvHolding{valid1 ? ENV_HELD_COPY : ENV_HELD_NONE, f1, valid1 && selected == 1};
  // The store keeps the selected copy until hs_env_release.
  env.loaded = std::move(selected == 0 ? copy0 : copy1);
  env.image = env.loaded.get();
  env_point_views(env, env.image);
  env.flag_scheme = scheme;
  return EnvError::kNone;
}

void hs_env_release(EnvStore& env) {
  env.loaded.reset();
  env.image = env.crc = env.flags = env.data = nullptr;
  env.flag_scheme = ENV_FLAGS_NONE;
  env.using_default = false;
}

int result_code(EnvError error) {
  switch (error) {
    case EnvError::kNone: return kEnvOk;
    case EnvError::kNoDevices:
    case EnvError::kCopyUnreadable:
    case EnvError::kIncompatibleFlash:
    case EnvError::kNotLoaded:
    case EnvError::kNoNameOrValue:
    case EnvError::kNotTerminated:
    case EnvError::kOverflow:
    case EnvError::kNoRollbackMemory:
    case EnvError::kDeviceUnopened:
    case EnvError::kNotWritten: return kEnvFailed;
  }
  return kEnvFailed;  // only a value outside the enum: never success
}

bool env_is_default(const EnvStore& env) { return env.flag_scheme != ENV_FLAGS_NONE && env.using_default; }

const char* env_loaded_source(const EnvStore& env) {
  if (env.image == nullptr) return nullptr;
  if (env.using_default) return "default";
  return env.devices[env.current].path;
}
