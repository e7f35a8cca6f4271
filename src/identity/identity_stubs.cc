// Placeholders until the identity checks land; each is removed with its real implementation.
#include "identity/identity.h"
int product_info_get(char*) { return -1; }
int chipinfo_store(const char*) { return -1; }
int eeprom_open() { return -1; }
int eeprom_read(int, unsigned, unsigned, uint8_t*) { return -1; }
void eeprom_close(int) {}
void ai_variant_adjust(char*) {}
int ai_firmware_check(const UpfwHeader*, char*) { return -1; }
int upfw_precheck(const char*, char*) { return 0; }
