// The run's message buffer: the text of a refusal or of the installation's
// result, as the result log's second record holds it. Every function that
// takes a `message` argument writes at most this many bytes, terminator
// included.
#pragma once

#include <cstdarg>
#include <cstddef>

constexpr size_t kMessageSize = 256;

// Writes prefix and then format with args into message (kMessageSize bytes,
// cut to fit): the refusal texts of the checks that stop a run.
void message_vformat(char* message, const char* prefix, const char* format, va_list args);
