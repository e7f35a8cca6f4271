// All process-wide state of one run in one record, so that a test can start
// every run from a clean state with state_reset().
#pragma once

#include <cstdint>

#include "env/env.h"
#include "platform/platform.h"

constexpr char kDefaultPackagePath[] = "/dev/shm/updateFM.bin";

struct CliState {
  bool install;
  bool extract;
  bool list;
  bool error;
  char sn[33];
  char boot_text[513];
  char boot_file[33];
  char package_path[128];
  char message[256];
};

struct InstallState {
  uint8_t* page_buffer;   // one page, allocated on first use and reused
  uint32_t write_cursor;  // shared by the writer and the verification
};

struct ProcessState {
  Platform* platform;
  EnvStore env;
  CliState cli;
  InstallState install;
};

extern ProcessState g_state;

// Frees what the previous run allocated and starts afresh on platform p.
void state_reset(Platform* p);

inline Platform& plat() { return *g_state.platform; }
