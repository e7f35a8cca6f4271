// The tool's version: the one place it is written. CMake reads it from here
// for the project version and the manual pages.
#pragma once

constexpr char kToolVersion[] = "0.1.0.1";
