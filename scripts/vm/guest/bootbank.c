/* bootbank: one boot of the virtual camera as its bootloader would make it
   from the environment on /dev/mtd1 and /dev/mtd2: the copy whose CRC-32
   holds, the one with the newer write counter when both do (the counter's
   wrap from 255 to 0 is one step forward).

   The boot-count limit, with the count kept in the environment: while
   upgrade_available is a number other than 0, the boot adds one to
   bootcount and saves the environment (the other copy, with the next
   write counter and its CRC-32); once bootcount exceeds bootlimit (a
   bootlimit of 0 or none is no limit) the boot runs altbootcmd instead of
   bootcmd. The command run is interpreted as the bootloader's shell would:
   commands split at ";" outside quotes, ${name} and $name expanded (inside
   double quotes too, kept as one word there), "setenv NAME [VALUE...]"
   changing the variable for this boot only, "run NAME..." running
   variables, and bootm ending the command with the boot.

   Prints the digit after "ubi.mtd=fs" in the bootargs the kernel gets, or
   "default" when neither copy is valid (the bootloader then uses its
   built-in environment and counts nothing), or "none" when those bootargs
   name no bank. With a file argument, also writes those bootargs there.

   The virtual camera's model of a boot; written apart from the tool's own
   environment code, so that a fault there does not hide itself. */
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define ENV_SIZE 0x40000
#define DATA_SIZE (ENV_SIZE - 5)
#define MAX_VARS 512
#define MAX_DEPTH 8

static const char* devices[2] = {"/dev/mtd1", "/dev/mtd2"};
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
  return crc32_of(c + 5, DATA_SIZE) == stored;
}

static int load(const char* path, uint8_t* c) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = pread(fd, c, ENV_SIZE, 0);
  close(fd);
  return n == ENV_SIZE ? 0 : -1;
}

/* The environment of this boot, in memory. */
static char* names[MAX_VARS];
static char* values[MAX_VARS];
static int count;

static int find(const char* name) {
  for (int i = 0; i < count; ++i)
    if (strcmp(names[i], name) == 0) return i;
  return -1;
}

static const char* get(const char* name) {
  int i = find(name);
  return i < 0 ? NULL : values[i];
}

static void set(const char* name, const char* value) {
  int i = find(name);
  if (value == NULL) {
    if (i >= 0) {
      free(names[i]);
      free(values[i]);
      names[i] = names[count - 1];
      values[i] = values[count - 1];
      --count;
    }
    return;
  }
  if (i < 0) {
    if (count == MAX_VARS) return;
    i = count++;
    names[i] = strdup(name);
    values[i] = NULL;
  }
  free(values[i]);
  values[i] = strdup(value);
}

/* A number as the bootloader reads one: the leading decimal digits. */
static unsigned long number(const char* text) {
  unsigned long v = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + (unsigned long)(*text - '0');
  return v;
}

/* Saves the environment as the bootloader does: the entries in memory
   into the other copy, with the next write counter and the CRC-32. The
   bootloader keeps its variables sorted by name. */
static int by_name(const void* a, const void* b) {
  return strcmp(names[*(const int*)a], names[*(const int*)b]);
}

static int save(int current) {
  static uint8_t out[ENV_SIZE];
  int order[MAX_VARS];
  memset(out, 0, sizeof out);
  for (int i = 0; i < count; ++i) order[i] = i;
  qsort(order, (size_t)count, sizeof order[0], by_name);
  size_t pos = 5;
  for (int k = 0; k < count; ++k) {
    int i = order[k];
    size_t n = strlen(names[i]), m = strlen(values[i]);
    if (pos + n + m + 2 >= ENV_SIZE) return -1;
    memcpy(out + pos, names[i], n);
    out[pos + n] = '=';
    memcpy(out + pos + n + 1, values[i], m);
    pos += n + m + 2; /* the terminating zero is already there */
  }
  uint32_t crc = crc32_of(out + 5, DATA_SIZE);
  out[0] = (uint8_t)crc;
  out[1] = (uint8_t)(crc >> 8);
  out[2] = (uint8_t)(crc >> 16);
  out[3] = (uint8_t)(crc >> 24);
  out[4] = (uint8_t)(copies[current][4] + 1);
  int target = 1 - current;
  int fd = open(devices[target], O_RDWR);
  if (fd < 0) return -1;
  struct mtd_info_user info;
  if (ioctl(fd, MEMGETINFO, &info) != 0) {
    close(fd);
    return -1;
  }
  for (uint32_t off = 0; off < ENV_SIZE; off += info.erasesize) {
    struct erase_info_user e = {off, info.erasesize};
    if (ioctl(fd, MEMERASE, &e) != 0) {
      close(fd);
      return -1;
    }
  }
  ssize_t n = pwrite(fd, out, ENV_SIZE, 0);
  close(fd);
  return n == ENV_SIZE ? 0 : -1;
}

/* The bootargs bootm hands the kernel; set once a bootm ran. */
static char* booted_args;

static int run_text(const char* text, int depth);

/* Expands ${name} or $name at *p into out; returns the new out end. */
static char* expand(const char** p, char* out, char* end) {
  const char* s = *p + 1;
  char name[128];
  size_t n = 0;
  if (*s == '{') {
    ++s;
    while (*s && *s != '}' && n < sizeof name - 1) name[n++] = *s++;
    if (*s == '}') ++s;
  } else {
    while ((*s == '_' || (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9')) &&
           n < sizeof name - 1)
      name[n++] = *s++;
  }
  name[n] = '\0';
  *p = s;
  const char* v = get(name);
  if (v != NULL) {
    size_t m = strlen(v);
    if (m > (size_t)(end - out)) m = (size_t)(end - out);
    memcpy(out, v, m);
    out += m;
  }
  return out;
}

/* One command: its words, expanded, then carried out. 1 when it booted. */
static int run_command(const char* cmd, int depth) {
  static char buf[MAX_DEPTH][8192];
  char* words[64];
  int nwords = 0;
  char* out = buf[depth];
  char* end = buf[depth] + sizeof buf[depth] - 1;
  const char* p = cmd;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || nwords == 64) break;
    words[nwords++] = out;
    int quoted = 0;
    while (*p && (quoted || (*p != ' ' && *p != '\t')) && out < end) {
      if (*p == '"') {
        quoted = !quoted;
        ++p;
      } else if (*p == '\'' && !quoted) {
        ++p;
        while (*p && *p != '\'' && out < end) *out++ = *p++;
        if (*p == '\'') ++p;
      } else if (*p == '$') {
        out = expand(&p, out, end);
      } else {
        *out++ = *p++;
      }
    }
    *out++ = '\0';
  }
  if (nwords == 0) return 0;
  if (strcmp(words[0], "setenv") == 0 && nwords >= 2) {
    if (nwords == 2) {
      set(words[1], NULL);
      return 0;
    }
    static char joined[8192];
    joined[0] = '\0';
    for (int i = 2; i < nwords; ++i) {
      if (i > 2) strncat(joined, " ", sizeof joined - strlen(joined) - 1);
      strncat(joined, words[i], sizeof joined - strlen(joined) - 1);
    }
    set(words[1], joined);
    return 0;
  }
  if (strcmp(words[0], "run") == 0) {
    for (int i = 1; i < nwords; ++i) {
      const char* v = get(words[i]);
      if (v != NULL && depth + 1 < MAX_DEPTH) {
        char* copy = strdup(v);
        int booted = run_text(copy, depth + 1);
        free(copy);
        if (booted) return 1;
      }
    }
    return 0;
  }
  if (strcmp(words[0], "bootm") == 0 || strcmp(words[0], "bootz") == 0 || strcmp(words[0], "boot") == 0) {
    const char* a = get("bootargs");
    booted_args = strdup(a == NULL ? "" : a);
    return 1;
  }
  return 0; /* nand read and the like: nothing for the model */
}

/* A command list: commands split at ";" outside quotes. 1 when it booted. */
static int run_text(const char* text, int depth) {
  char* copy = strdup(text);
  char* start = copy;
  int quoted = 0, booted = 0;
  for (char* p = copy;; ++p) {
    if (*p == '"') quoted = !quoted;
    if ((*p == ';' && !quoted) || *p == '\0') {
      char last = *p;
      *p = '\0';
      if (run_command(start, depth)) {
        booted = 1;
        break;
      }
      if (last == '\0') break;
      start = p + 1;
    }
  }
  free(copy);
  return booted;
}

int main(int argc, char** argv) {
  int ok0 = load(devices[0], copies[0]) == 0 && valid(copies[0]);
  int ok1 = load(devices[1], copies[1]) == 0 && valid(copies[1]);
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
  const char* data = (const char*)copies[pick] + 5;
  size_t pos = 0;
  while (pos < DATA_SIZE && data[pos] != 0) {
    const char* entry = data + pos;
    size_t len = strnlen(entry, DATA_SIZE - pos);
    const char* eq = memchr(entry, '=', len);
    if (eq != NULL && count < MAX_VARS) {
      names[count] = strndup(entry, (size_t)(eq - entry));
      values[count] = strndup(eq + 1, len - (size_t)(eq - entry) - 1);
      if (find(names[count]) < 0) {
        ++count;
      } else {
        free(names[count]);
        free(values[count]);
      }
    }
    pos += len + 1;
  }

  /* The boot count. */
  unsigned long bootcount = 0;
  const int trial = number(get("upgrade_available")) != 0;
  if (trial) bootcount = number(get("bootcount"));
  ++bootcount;
  char text[32];
  snprintf(text, sizeof text, "%lu", bootcount);
  if (trial) {
    set("bootcount", text);
    if (save(pick) != 0) fprintf(stderr, "bootbank: saving the environment failed\n");
  }
  const unsigned long limit = number(get("bootlimit"));
  const char* command = limit != 0 && bootcount > limit ? "altbootcmd" : "bootcmd";
  const char* script = get(command);
  if (limit != 0 && bootcount > limit) fprintf(stderr, "bootbank: boot limit %lu exceeded, running altbootcmd\n", limit);
  if (script == NULL || !run_text(script, 0)) {
    /* No bootm: the bootargs as they stand. */
    const char* a = get("bootargs");
    booted_args = strdup(a == NULL ? "" : a);
  }
  if (argc > 1) {
    FILE* f = fopen(argv[1], "w");
    if (f != NULL) {
      fprintf(f, "%s\n", booted_args);
      fclose(f);
    }
  }
  const char* fs = strstr(booted_args, "ubi.mtd=fs");
  if (fs != NULL && (fs[10] == '1' || fs[10] == '2')) {
    printf("%c\n", fs[10]);
    return 0;
  }
  puts("none");
  return 0;
}
