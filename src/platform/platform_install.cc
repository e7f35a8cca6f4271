// The platform that every call goes through: the production one unless a
// test installed its fake.
#include "platform/platform.h"

namespace {

Platform* g_installed = nullptr;

}  // namespace

Platform& plat() { return g_installed != nullptr ? *g_installed : linux_platform(); }

void platform_install(Platform* p) { g_installed = p; }
