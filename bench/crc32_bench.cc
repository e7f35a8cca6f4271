// CRC-32 throughput: the tool's crc32_update against zlib's crc32() on the
// buffer sizes that matter to the tool: 1 KiB, the chunk of the package
// integrity check, 1 MiB, a stretch of a component read back from flash, and
// 64 MiB, a whole large component. Both run over the very same buffer, one
// after the other for each size, so that neither gets better placed memory
// or a quieter moment of a shared machine.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// One buffer per size, shared by both sides.
const std::vector<uint8_t>& buffer(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> buffers;
  auto it = buffers.find(size);
  if (it == buffers.end()) it = buffers.emplace(size, make_buffer(size)).first;
  return it->second;
}

void BM_crc32_update(benchmark::State& state) {
  const auto& buf = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t crc = crc32_update(0, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State& state) {
  const auto& buf = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uLong crc = crc32_z(0L, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Registered size by size, ours then zlib's, so that each pair runs side by
// side.
void register_pairs() {
  for (int64_t size : {int64_t{1} << 10, int64_t{1} << 20, int64_t{64} << 20}) {
    benchmark::RegisterBenchmark("BM_crc32_update", BM_crc32_update)->Arg(size);
    benchmark::RegisterBenchmark("BM_zlib_crc32", BM_zlib_crc32)->Arg(size);
  }
}

// Both must agree before their speeds mean anything.
bool same_values() {
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{1} << 10, size_t{1} << 20, size_t{64} << 20}) {
    const auto& buf = buffer(size);
    const uint32_t ours = crc32_update(0, buf.data(), buf.size());
    const uLong theirs = crc32_z(0L, buf.data(), buf.size());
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
  register_pairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
