// Placeholders until the package code lands; each is removed with its real implementation.
#include "package/upfw.h"
const char* const kSlotNames[kUpfwEntryCount] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};
void upfw_header_decode(const uint8_t*, UpfwHeader*) {}
void upfw_header_encode(const UpfwHeader*, uint8_t*) {}
int image_get_header_info(const char*, UpfwHeader*) { return -1; }
int check_img_crc(const char*) { return -1; }
int upfw_list(const char*) { return -1; }
int analysis_img(const char*, char*) { return -1; }
int extract_component(int, const char*, uint32_t, uint32_t) { return -1; }
