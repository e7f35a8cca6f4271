/* macspeed MIB CHUNK
 *
 * Time of one Poly1305 pass (libsodium's crypto_onetimeauth, as the
 * installer runs it: without sodium_init(), so the portable code) over MIB
 * MiB fed in pieces of CHUNK bytes from a buffer already in memory. Prints
 *   poly1305 MIB CHUNK SECONDS USER_SECONDS
 * (monotonic clock, and the process's user time). The installer's proof
 * that the bytes written are the signed ones is such passes: one in the
 * signature check (32 KiB pieces) and one over every written component (a
 * page at a time in the read-back), so the guest's own Poly1305 speed
 * gives its cost apart from the flash's timing.
 *
 * Part of the performance benchmark run inside the virtual camera; built
 * statically by scripts/bench-install.sh.
 */
#define _GNU_SOURCE
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double user_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: macspeed MIB CHUNK\n");
    return 2;
  }
  const long mib = atol(argv[1]);
  const long chunk = atol(argv[2]);
  if (mib <= 0 || chunk <= 0 || chunk > (1L << 20) || (1L << 20) % chunk != 0) {
    fprintf(stderr, "macspeed: MIB > 0, CHUNK a divisor of 1 MiB\n");
    return 2;
  }
  static unsigned char buf[1 << 20];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 131u + 7u);
  unsigned char key[crypto_onetimeauth_KEYBYTES] = {1};
  unsigned char tag[crypto_onetimeauth_BYTES];
  crypto_onetimeauth_state state;
  const double t0 = now(), u0 = user_seconds();
  crypto_onetimeauth_init(&state, key);
  for (long m = 0; m < mib; ++m) {
    for (long at = 0; at < (1L << 20); at += chunk) crypto_onetimeauth_update(&state, buf + at, (size_t)chunk);
  }
  crypto_onetimeauth_final(&state, tag);
  const double t1 = now(), u1 = user_seconds();
  printf("poly1305 %ld %ld %.6f %.6f %02x\n", mib, chunk, t1 - t0, u1 - u0, tag[0]);
  return 0;
}
