/*
 * Turns raw fuzz input into something the tool can run on: bytes are cut into fields, and a fake
 * camera is given its flash devices and /proc files. split_fields and join_fields are two ends of
 * one framing, so a change to one needs the same change in the other. add_camera builds on
 * add_env_flash, which keeps the last environment copy in static variables between inputs and so
 * must run on one thread at a time.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/words.h"
#include "env/env.h"
#include "env/env_steps.h"

void fuzz_quiet_output() {
  FILE* null_out = fopen("/dev/null", "w");
  FILE* null_err = fopen("/dev/null", "w");
  if (null_out == nullptr || null_err == nullptr) abort();
  stdout = null_out;
  stderr = null_err;
}

std::vector<std::string> split_fields(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> fields(count);
  size_t at = 0;
  for (size_t i = 0; i < count && at < size; ++i) {
    size_t len = data[at];
    if (at + 1 < size) len |= static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    // A lone last byte leaves at one past size; stopping here keeps size - at from wrapping round.
    // With bytes 05 00 61 62 the length 5 is cut to the 2 bytes left.
    if (at > size) break;
    if (len > size - at) len = size - at;
    fields[i].assign(reinterpret_cast<const char*>(data + at), len);
    at += len;
  }
  return fields;
}

std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) {
    // The length has 16 bits, so a longer field is cut to 65535 bytes to keep prefix and content
    // in step.
    const size_t len = f.size() > 0xFFFF ? 0xFFFF : f.size();
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.append(f, 0, len);
  }
  return out;
}

std::string as_c_text(const std::string& bytes) { return std::string(bytes.c_str()); }

EnvVars camera_env() {
  return {
      {"bootargs",
       "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
       "init=/linuxrc"},
      {"bootcmd", "nand read 0x82000000 ker1;bootm 0x82000000"},
      {"bootdelay", "1"},
      {"uboot", "name:uboot\tver:0x01020500\tsize:131072\tdate:0x07e50301 "},
      {"fs1", "name:fs1\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b "},
      {"ker1", "name:ker1\tver:0x2d07004f\tsize:4096\tdate:0x07e5091b "},
      {"chipinfo", "XQR41J7302TB200F0330P00070000000"},
  };
}

void add_env_flash(FakePlatform& fake, const EnvVars& vars) {
  static EnvVars cached_vars;
  static std::vector<uint8_t> cached_copy[2];
  // The empty test covers the first call, when an empty vars would equal the unset cache.
  if (cached_copy[0].empty() || vars != cached_vars) {
    cached_vars = vars;
    cached_copy[0] = make_env_copy(vars, 1);
    cached_copy[1] = cached_copy[0];
    // Only the flag byte differs from copy 0, so the image is patched instead of built again.
    cached_copy[1][kEnvFlagsOffset] = 0;
  }
  const char* devices[2] = {"/dev/mtd1", "/dev/mtd2"};
  for (int i = 0; i < 2; ++i) {
    FakeFlash& f = fake.add_nand(devices[i], kEnvBlockSize, 0x20000, 2048, 64);
    memcpy(f.data.data(), cached_copy[i].data(), cached_copy[i].size());
  }
}

void add_camera(FakePlatform& fake, const EnvVars& env, int bank, bool partitions) {
  add_env_flash(fake, env);
  std::string mtd = "dev:    size   erasesize  name\n";
  char line[96];
  for (int i = 0; i < kPartCount; ++i) {
    // Every partition is listed even when partitions is false; then only the environment devices
    // exist behind the names.
    snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, kFuzzPartitionSize, kFuzzEraseBlock, kPartNames[i]);
    mtd += line;
    // mtd1 and mtd2 are the environment devices added above.
    if (!partitions || i == PART_ENV1 || i == PART_ENV2) continue;
    fake.add_nand("/dev/mtd" + std::to_string(i), kFuzzPartitionSize, kFuzzEraseBlock, 2048, 64);
  }
  fake.write_file("/proc/mtd", mtd);
  fake.write_file("/proc/cmdline", bank == 2 ? "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs\n"
                                             : "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs\n");
}
