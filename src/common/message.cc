// The refusal texts that go into the run's message buffer.
#include "common/message.h"

#include <cstdio>

void message_vformat(char* message, const char* prefix, const char* format, va_list args) {
  const int n = snprintf(message, kMessageSize, "%s", prefix);
  const size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < kMessageSize ? static_cast<size_t>(n) : kMessageSize - 1);
  vsnprintf(message + used, kMessageSize - used, format, args);
}
