// CRC-32 throughput: the tool's crc32_update against zlib's crc32() on the
// buffer sizes that matter to the tool: 1 KiB, the chunk of the package
// integrity check, and 1 MiB, a stretch of a component read back from flash.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/crc32.h"

namespace {

// Pseudo-random bytes so that no table lookup pattern is favoured.
std::vector<uint8_t> make_buffer(size_t size) {
  std::vector<uint8_t> buf(size);
  uint32_t x = 0x12345678u;
  for (auto& b : buf) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return buf;
}

void BM_crc32_update(benchmark::State& state) {
  const auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t crc = crc32_update(0, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State& state) {
  const auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uLong crc = crc32(0L, buf.data(), static_cast<uInt>(buf.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_crc32_update)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(1 << 10)->Arg(1 << 20);

// Both must agree before their speeds mean anything.
bool same_values() {
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{1} << 10, size_t{1} << 20}) {
    const auto buf = make_buffer(size);
    const uint32_t ours = crc32_update(0, buf.data(), buf.size());
    const uLong theirs = crc32(0L, buf.data(), static_cast<uInt>(buf.size()));
    if (ours != static_cast<uint32_t>(theirs)) {
      fprintf(stderr, "crc32 mismatch on %zu bytes: 0x%08x vs 0x%08lx\n", size, ours, theirs);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_values()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
