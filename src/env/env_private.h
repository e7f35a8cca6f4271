// The environment store itself, private to src/env: the other subsystems
// reach it through the functions of env/env.h only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "env/env_steps.h"

// The one store of the process (defined in env_load.cc), writable. Nothing
// on flash.
EnvStore& env_store_mut();

// A buffer freed when its owner goes out of scope. Taken with malloc, which
// never throws and leaves ENOMEM in errno for the message of a shortage.
struct EnvFreeBytes {
  void operator()(uint8_t* bytes) const { free(bytes); }
};
using EnvBuffer = std::unique_ptr<uint8_t[], EnvFreeBytes>;

// size bytes, uninitialised, or an empty owner when memory is short.
inline EnvBuffer env_buffer(size_t size) { return EnvBuffer(static_cast<uint8_t*>(malloc(size))); }
// size zero bytes, or an empty owner when memory is short.
inline EnvBuffer env_zeroed_buffer(size_t size) { return EnvBuffer(static_cast<uint8_t*>(calloc(size, 1))); }

// The number the store's public functions return for a step's outcome:
// 0 done, -1 failed (the message printed where it failed).
[[nodiscard]] constexpr int env_result_code(bool done) { return done ? 0 : -1; }
