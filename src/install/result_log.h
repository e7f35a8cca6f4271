// The result log /mnt/nand/upfw.log that the camera's own software reads
// after a run: the code ("%d\n") in the first 256-byte record, the message
// in the second, each zero-filled.
#pragma once

#include <cstddef>

#include "common/message.h"

class Platform;

constexpr char kResultLog[] = "/mnt/nand/upfw.log";
// A record holds one whole message.
constexpr size_t kLogRecordSize = kMessageSize;

// Replaces the log (through p) with the two records of code and text, and echoes text to
// standard error once the first record is written. Needs text terminated;
// only its first 255 bytes are logged. kLogRecordSize on success, -1 on
// failure (reported with perror). Writes the log file, nothing on flash
// partitions.
int upfw_log_result(Platform& p, int code, const char* text);
