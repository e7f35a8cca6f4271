// Helpers private to src/env.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "env/env.h"

// size bytes, uninitialised, or an empty owner when memory is short.
inline EnvBuffer env_buffer(size_t size) { return EnvBuffer(static_cast<uint8_t*>(malloc(size))); }
// size zero bytes, or an empty owner when memory is short.
inline EnvBuffer env_zeroed_buffer(size_t size) { return EnvBuffer(static_cast<uint8_t*>(calloc(size, 1))); }
