// CRC-32 of IEEE 802.3 with the values zlib's crc32() gives, in its chained
// form: crc = crc32_update(crc, chunk, len), starting from 0, so a byte range
// fed in pieces yields the same value as fed whole.
#pragma once

#include <cstddef>
#include <cstdint>

// Needs len readable bytes at data (none for len 0). Nothing on flash.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
