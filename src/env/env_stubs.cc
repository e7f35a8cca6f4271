// Placeholders until the environment store lands; each is removed with its real implementation.
#include "env/env.h"
int env_devices_init() { return -1; }
uint32_t env_data_size() { return 0; }
int hs_env_load() { return -1; }
int hs_env_release() { return 0; }
const char* hs_getenv(const char*) { return nullptr; }
int hs_printenv() { return -1; }
int hs_setenv(const char*, const char*) { return -1; }
bool env_is_default() { return false; }
int env_set_in_memory(const char*, const char*) { return -1; }
int env_device_io(EnvIoMode) { return -1; }
