// Placeholders until the package code lands; each is removed with its real implementation.
#include "package/upfw.h"
int analysis_img(const char*, char*) { return -1; }
int extract_component(int, const char*, uint32_t, uint32_t) { return -1; }
