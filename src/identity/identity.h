// Product identity and the compatibility checks made before a package is
// installed or extracted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/upfw.h"

// A product code has up to 32 characters; buffers given to
// product_info_get hold at least one more byte and are cleared by the caller.
constexpr size_t kProductCodeLength = 32;

int product_info_get(char* buffer);
int chipinfo_store(const char* text);
int eeprom_open();
int eeprom_read(int fd, unsigned first, unsigned count, uint8_t* buffer);
void eeprom_close(int fd);

void ai_variant_adjust(char* code);
int ai_firmware_check(const UpfwHeader* header, char* code);

// Results of upfw_precheck.
constexpr int kPrecheckPassed = 0;
constexpr int kPrecheckRefused = -1;
constexpr int kPrecheckCpuMismatch = -15;
constexpr int kPrecheckVersionTooOld = -16;

// message: the run's 256-byte message buffer. The package is read through
// its descriptor; the path form opens it for the call alone.
int upfw_precheck(const UpfwPackage* package, char* message);
int upfw_precheck(const char* path, char* message);
