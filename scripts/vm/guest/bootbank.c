/* bootbank: the bank the bootloader would boot from the environment on
   /dev/mtd1 and /dev/mtd2: the copy whose CRC-32 holds, the one with the
   newer write counter when both do (the counter's wrap from 255 to 0 is one
   step forward), and the digit after "ubi.mtd=fs" in its bootargs. Prints
   that digit, or "default" when neither copy is valid (the bootloader then
   uses its built-in environment), or "none" when bootargs names no bank.

   The virtual camera's model of a boot; written apart from the tool's own
   environment code, so that a fault there does not hide itself. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define ENV_SIZE 0x40000

static uint8_t copies[2][ENV_SIZE + 1]; /* a zero byte after each copy */

static uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static int valid(const uint8_t* c) {
  const uint32_t stored = c[0] | c[1] << 8 | c[2] << 16 | (uint32_t)c[3] << 24;
  return crc32_of(c + 5, ENV_SIZE - 5) == stored;
}

static int load(const char* path, uint8_t* c) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = pread(fd, c, ENV_SIZE, 0);
  close(fd);
  return n == ENV_SIZE ? 0 : -1;
}

int main(void) {
  int ok0 = load("/dev/mtd1", copies[0]) == 0 && valid(copies[0]);
  int ok1 = load("/dev/mtd2", copies[1]) == 0 && valid(copies[1]);
  int pick;
  if (!ok0 && !ok1) {
    puts("default");
    return 0;
  }
  if (ok0 && ok1) {
    const uint8_t f0 = copies[0][4], f1 = copies[1][4];
    if (f0 == 255 && f1 == 0) pick = 1;
    else if (f0 == 0 && f1 == 255) pick = 0;
    else pick = f1 > f0 ? 1 : 0;
  } else {
    pick = ok0 ? 0 : 1;
  }
  const uint8_t* data = copies[pick] + 5;
  size_t pos = 0;
  while (pos < ENV_SIZE - 5 && data[pos] != 0) {
    const char* entry = (const char*)data + pos;
    size_t len = strnlen(entry, ENV_SIZE - 5 - pos);
    if (len > 9 && strncmp(entry, "bootargs=", 9) == 0) {
      const char* fs = strstr(entry, "ubi.mtd=fs");
      if (fs != NULL && (fs[10] == '1' || fs[10] == '2')) {
        printf("%c\n", fs[10]);
        return 0;
      }
    }
    pos += len + 1;
  }
  puts("none");
  return 0;
}
