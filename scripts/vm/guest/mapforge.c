/* mapforge: changes a file through a shared mapping, at a moment another
   process chooses.

     mapforge FILE SOURCE FIFO

   Maps FILE shared and writable and writes every page of the mapping once
   (each byte back as it was): the writes that a kernel notes in a file's
   times happen now. Then it goes to the background (the command returns
   once the mapping is made) and opens FIFO for writing, which waits until
   someone opens it for reading. Then it copies SOURCE, which must be as
   long as FILE, into the mapping wherever the two differ, and closes FIFO:
   the reader reads an end of file and goes on. Writes through a mapping
   whose pages were written before do not move the file's modification or
   change time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: mapforge FILE SOURCE FIFO\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDWR);
  if (fd < 0) return fail(argv[1]);
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return fail("fstat");
  const size_t size = (size_t)st.st_size;
  volatile unsigned char* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("mmap");
  close(fd);
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += (size_t)page) map[at] = map[at];

  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child > 0) return 0;
  setsid();
  const int hold = open(argv[3], O_WRONLY);
  if (hold < 0) return fail(argv[3]);
  FILE* source = fopen(argv[2], "rb");
  if (source == NULL) return fail(argv[2]);
  size_t changed = 0;
  for (size_t at = 0; at < size; ++at) {
    const int c = getc(source);
    if (c == EOF) break;
    if (map[at] != (unsigned char)c) {
      map[at] = (unsigned char)c;
      ++changed;
    }
  }
  fclose(source);
  fprintf(stderr, "mapforge: %zu bytes changed\n", changed);
  close(hold);
  return 0;
}
