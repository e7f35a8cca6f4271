// The run's message buffer: the text of a refusal or of the installation's
// result, as the result log's second record holds it. Every function that
// takes a `message` argument writes at most this many bytes, terminator
// included.
#pragma once

#include <cstddef>

constexpr size_t kMessageSize = 256;
