// Product identity and the compatibility checks made before a package is
// installed or extracted.
#pragma once

#include <cstdint>

#include "package/upfw.h"

int product_info_get(char* buffer);
int chipinfo_store(const char* text);
int eeprom_open();
int eeprom_read(int fd, unsigned first, unsigned count, uint8_t* buffer);
void eeprom_close(int fd);

void ai_variant_adjust(char* code);
int ai_firmware_check(const UpfwHeader* header, char* code);

// message: the run's 256-byte message buffer.
int upfw_precheck(const char* path, char* message);
