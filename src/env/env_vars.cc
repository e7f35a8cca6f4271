// Variable lookup, printing and setting on the loaded copy. There is no
// index: every operation walks the entries from the start of the data area.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/words.h"
#include "env/env.h"
#include "env/env_private.h"
#include "env/env_steps.h"

namespace {

// What env_entry_at finds at an entry start.
enum EnvStep { ENV_STEP_BROKEN = -1, ENV_STEP_END = 0, ENV_STEP_ENTRY = 1 };

bool env_loaded(const EnvStore& env) { return env.flag_scheme != ENV_FLAGS_NONE && env.data != nullptr; }

// Looks at the entry starting at pos: the ending empty entry, an entry whose
// NUL is at *nul, or an environment that runs off the end of the data area
// (message printed). Never reads outside the data area.
EnvStep env_entry_at(const EnvStore& env, uint32_t pos, uint32_t* nul) {
  const uint8_t* data = env.data;
  const uint32_t size = env_data_size(env);
  if (pos < size && data[pos] == '\0') return ENV_STEP_END;
  const void* found = pos < size ? memchr(data + pos, '\0', size - pos) : nullptr;
  if (found == nullptr) {
    fprintf(stderr, "## Error: environment not terminated\n");
    return ENV_STEP_BROKEN;
  }
  *nul = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - data);
  return ENV_STEP_ENTRY;
}

const char* env_text(const EnvStore& env, uint32_t pos) { return reinterpret_cast<const char*>(env.data + pos); }

// Where the first entry for name lies and where the environment ends.
struct EnvFind {
  bool found;
  uint32_t start;  // the entry for name
  uint32_t nul;    // its terminating NUL
  uint32_t end;    // the ending empty entry
};

// Walks the whole environment; false when it is not terminated.
[[nodiscard]] bool env_find(const EnvStore& env, const char* name, EnvFind* out) {
  *out = EnvFind{};
  uint32_t pos = 0;
  uint32_t nul = 0;
  for (;;) {
    const EnvStep step = env_entry_at(env, pos, &nul);
    if (step == ENV_STEP_BROKEN) return false;
    if (step == ENV_STEP_END) break;
    if (!out->found && env_match(name, env_text(env, pos)) != nullptr) {
      *out = EnvFind{true, pos, nul, 0};
    }
    pos = nul + 1;
  }
  out->end = pos;
  return true;
}

// The new entry "name=value", its NUL and the NUL of the ending empty entry
// must fit between start and the end of the data area.
bool env_entry_fits(const EnvStore& env, uint32_t start, size_t name_length, size_t value_length) {
  const size_t room = env_data_size(env) - start;
  return name_length <= room && value_length <= room - name_length && room - name_length - value_length >= 3;
}

void env_update_crc(EnvStore& env) { put_le32(env.crc, crc32_update(0, env.data, env_data_size(env))); }

// Replaces name's entry by one at the end, in memory. When the new entry
// does not fit, nothing changes at all: the old entry stays. The cause
// when nothing changed.
[[nodiscard]] EnvError env_edit(EnvStore& env, const char* name, const char* value) {
  if (!env_loaded(env)) return EnvError::kNotLoaded;
  if (name == nullptr || value == nullptr) return EnvError::kNoNameOrValue;
  EnvFind at;
  if (!env_find(env, name, &at)) {
    errno = EINVAL;
    return EnvError::kNotTerminated;
  }
  const uint32_t removed = at.found ? at.nul + 1 - at.start : 0;
  const uint32_t start = at.end - removed;
  const size_t name_length = strlen(name);
  const size_t value_length = strlen(value);
  if (!env_entry_fits(env, start, name_length, value_length)) {
    fprintf(stderr, "Error: environment overflow, \"%s\" deleted\n", name);
    return EnvError::kOverflow;
  }
  uint8_t* data = env.data;
  if (at.found) memmove(data + at.start, data + at.nul + 1, at.end - (at.nul + 1));
  uint8_t* p = data + start;
  memcpy(p, name, name_length);
  p += name_length;
  *p++ = '=';
  memcpy(p, value, value_length);
  p += value_length;
  *p++ = '\0';
  *p = '\0';
  env_update_crc(env);
  return EnvError::kNone;
}

// Takes name's entry out, in memory; the entries behind it move up and the
// bytes freed at the end are cleared. Nothing to take out is no change
// (kNone). The cause when the environment is not loaded or not terminated.
[[nodiscard]] EnvError env_remove(EnvStore& env, const char* name) {
  if (!env_loaded(env)) return EnvError::kNotLoaded;
  if (name == nullptr) return EnvError::kNoNameOrValue;
  EnvFind at;
  if (!env_find(env, name, &at)) {
    errno = EINVAL;
    return EnvError::kNotTerminated;
  }
  if (!at.found) return EnvError::kNone;
  const uint32_t removed = at.nul + 1 - at.start;
  uint8_t* data = env.data;
  memmove(data + at.start, data + at.nul + 1, at.end - (at.nul + 1));
  memset(data + (at.end - removed), 0, removed);
  env_update_crc(env);
  return EnvError::kNone;
}

// One setting of a change: a value, or (nullptr) the variable taken out.
[[nodiscard]] EnvError env_apply(EnvStore& env, const EnvSetting& setting) {
  return setting.value == nullptr ? env_remove(env, setting.name) : env_edit(env, setting.name, setting.value);
}

}  // namespace

const char* env_match(const char* name, const char* entry) {
  while (*name != '\0' && *name == *entry) {
    ++name;
    ++entry;
  }
  return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

const char* hs_getenv(const EnvStore& env, const char* name) {
  if (!env_loaded(env) || name == nullptr) return nullptr;
  uint32_t pos = 0;
  uint32_t nul = 0;
  while (env_entry_at(env, pos, &nul) == ENV_STEP_ENTRY) {
    if (const char* value = env_match(name, env_text(env, pos))) return value;
    pos = nul + 1;
  }
  return nullptr;
}

EnvError hs_printenv(const EnvStore& env) {
  if (!env_loaded(env)) return EnvError::kNotLoaded;
  uint32_t pos = 0;
  uint32_t nul = 0;
  for (;;) {
    const EnvStep step = env_entry_at(env, pos, &nul);
    if (step == ENV_STEP_BROKEN) return EnvError::kNotTerminated;
    if (step == ENV_STEP_END) return EnvError::kNone;
    puts(env_text(env, pos));
    pos = nul + 1;
  }
}

EnvError env_set_in_memory(EnvStore& env, const char* name, const char* value) { return env_edit(env, name, value); }

namespace {

// A copy of the loaded data area and its CRC word, so that a half-done
// series of in-memory sets can be taken back exactly (a set cannot delete).
// Nothing is kept (an empty data) when nothing is loaded.
struct EnvSnapshot {
  uint8_t crc[4];
  EnvBuffer data;
  size_t size;
};

[[nodiscard]] bool env_snapshot_take(const EnvStore& env, EnvSnapshot* snap) {
  snap->data.reset();
  snap->size = env_data_size(env);
  if (env.data == nullptr || env.crc == nullptr || snap->size == 0) return true;
  snap->data = env_buffer(snap->size);
  if (!snap->data) {
    perror("malloc");
    return false;
  }
  memcpy(snap->crc, env.crc, sizeof snap->crc);
  memcpy(snap->data.get(), env.data, snap->size);
  return true;
}

void env_snapshot_restore(EnvStore& env, const EnvSnapshot& snap) {
  if (!snap.data) return;
  memcpy(env.crc, snap.crc, sizeof snap.crc);
  memcpy(env.data, snap.data.get(), snap.size);
}

// Writes the loaded copy to both devices. Every successful write ends the
// built-in fallback: flash now holds a valid copy.
[[nodiscard]] EnvError env_commit(EnvStore& env) {
  const EnvError written = env_device_io(env, ENV_IO_WRITE);
  if (written != EnvError::kNone) {
    fprintf(stderr, "Error: can't write fw_env to flash\n");
    return written;
  }
  env.using_default = false;
  return EnvError::kNone;
}

}  // namespace

// A change that neither device took is taken back: left in memory, the
// next successful write (a later option, the installation's records) would
// put on flash a change that was reported as failed.
EnvError hs_setenv(EnvStore& env, const char* name, const char* value) {
  if (value == nullptr) return EnvError::kNoNameOrValue;  // a value to set, never a removal
  const EnvSetting setting = {name, value};
  return env_set_several(env, &setting, 1);
}

EnvError env_set_several(EnvStore& env, const EnvSetting* settings, size_t count) {
  if (count == 0) return EnvError::kNone;
  // All changes are made in memory first and the environment goes to flash
  // once, so flash holds either all old values or all new ones.
  EnvSnapshot snap{};
  if (!env_snapshot_take(env, &snap)) return EnvError::kNoRollbackMemory;
  EnvError rc = EnvError::kNone;
  for (size_t i = 0; i < count && rc == EnvError::kNone; ++i) rc = env_apply(env, settings[i]);
  if (rc == EnvError::kNone) rc = env_commit(env);
  if (rc != EnvError::kNone) env_snapshot_restore(env, snap);
  return rc;
}
