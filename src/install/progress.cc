// The progress document: built with nlohmann-json, written aside and
// renamed over the old one, so a reader sees the old document or the new
// one and never a part of either.
#include "install/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/words.h"
#include "package/upfw.h"
#include "platform/platform.h"
#include "platform/run_folder.h"

namespace {

constexpr uint32_t kPercentRunning = 99;  // 100 is kept for the end
constexpr uint32_t kPercentDone = 100;
constexpr char kAsideSuffix[] = ".tmp";

const char* state_name(ProgressState state) {
  switch (state) {
    case ProgressState::kRunning: return "running";
    case ProgressState::kDone: return "done";
    case ProgressState::kFailed: return "failed";
  }
  return "running";
}

size_t phase_index(ProgressPhase phase) { return static_cast<size_t>(phase); }

// Weighted share of the work done, in percent, below 100; never less than
// what the reporter has shown before.
uint32_t running_percent(const ProgressReporter& r) {
  uint64_t units_done = 0;
  uint64_t units_total = 0;
  for (size_t i = 0; i < kProgressPhaseCount; ++i) {
    const uint64_t done = r.done[i] < r.total[i] ? r.done[i] : r.total[i];
    units_done += done * kProgressWeight[i];
    units_total += r.total[i] * kProgressWeight[i];
  }
  uint32_t percent = 0;
  if (units_total != 0) {
    const uint64_t p = units_done * kPercentDone / units_total;
    percent = p > kPercentRunning ? kPercentRunning : static_cast<uint32_t>(p);
  }
  return percent > r.percent ? percent : r.percent;
}

// Writes all of text to fd; false with errno on failure.
bool write_all(Platform& p, int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = p.write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// What is at path, never following a link there: 0 with *mode (0 when
// nothing is there), or -1 with errno.
int mode_at(Platform& p, const char* path, mode_t* mode) {
  *mode = 0;
  const int fd = p.open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  const int rc = p.fstat(fd, &st);
  const int saved = errno;
  (void)p.close(fd);
  errno = saved;
  if (rc == 0) *mode = st.st_mode;
  return rc;
}

// Why the document cannot go to path at all, or nullptr. The document only
// ever replaces a regular file: a FIFO, a device (--progress /dev/null), a
// link (to /proc/self/fd/1, to a file of root's) or a folder at path stays
// as it is. At the aside name a link is only removed, never followed; any
// other file there that is not a regular one stays too.
const char* place_problem(Platform& p, const char* path, const std::string& aside, std::string* where) {
  mode_t mode = 0;
  *where = path;
  if (mode_at(p, path, &mode) != 0) return strerror(errno);
  if (mode != 0 && !S_ISREG(mode)) return "not a regular file";
  *where = aside;
  if (mode_at(p, aside.c_str(), &mode) != 0) return strerror(errno);
  if (mode != 0 && !S_ISREG(mode) && !S_ISLNK(mode)) return "not a regular file";
  return nullptr;
}

// The document goes to path.tmp first, created afresh (never through a
// link someone left there), and is then renamed over path.
bool replace_document(Platform& p, const char* path, const std::string& aside, const std::string& text) {
  if (p.unlink(aside.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = p.open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(p, fd, text);
  int saved = errno;
  if (p.close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && p.rename(aside.c_str(), path) == 0) return true;
  if (ok) saved = errno;
  (void)p.unlink(aside.c_str());
  errno = saved;
  return false;
}

// The folder of path, when it is the tool's run folder, made or proved
// before the first document. false after saying why on standard error.
bool run_folder_ready(Platform& p, const char* path) {
  const size_t folder_length = sizeof kRunFolder - 1;
  if (strncmp(path, kRunFolder, folder_length) != 0 || path[folder_length] != '/' ||
      strchr(path + folder_length + 1, '/') != nullptr) {
    return true;
  }
  if (ensure_run_folder(p) == 0) return true;
  fprintf(stderr, "progress file %s: %s: %s\n", path, kRunFolder, run_folder_problem(errno));
  return false;
}

void say_once(ProgressReporter* r, const char* where, const char* problem) {
  if (r->failed_once) return;
  r->failed_once = true;
  fprintf(stderr, "progress file %s: %s\n", where, problem);
}

void write_document(ProgressReporter* r, int64_t now) {
  r->percent = r->state == ProgressState::kDone ? kPercentDone : running_percent(*r);
  ++r->seq;
  r->last_write_ms = now;
  r->pending = false;
  if (r->refused) return;
  if (r->seq == 1 && !run_folder_ready(*r->platform, r->path)) {
    r->failed_once = true;
    r->refused = true;
    return;
  }
  const std::string aside = std::string(r->path) + kAsideSuffix;
  std::string where;
  if (const char* problem = place_problem(*r->platform, r->path, aside, &where)) {
    // Not ours to replace: the run goes on without the document.
    say_once(r, where.c_str(), problem);
    r->refused = true;
    return;
  }
  if (!replace_document(*r->platform, r->path, aside, progress_document(*r) + "\n"))
    say_once(r, r->path, strerror(errno));
}

// Writes when the last document is old enough (or there is none yet).
void write_when_due(ProgressReporter* r) {
  r->pending = true;
  r->unclocked = 0;
  const int64_t now = r->platform->clock_ms();
  if (r->last_write_ms < 0 || now - r->last_write_ms >= kProgressIntervalMs) write_document(r, now);
}

}  // namespace

const char* progress_phase_name(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::kSignature: return "signature";
    case ProgressPhase::kPrecheck: return "precheck";
    case ProgressPhase::kIntegrity: return "integrity";
    case ProgressPhase::kPlan: return "plan";
    case ProgressPhase::kAiRelease: return "ai_release";
    case ProgressPhase::kWrite: return "write";
    case ProgressPhase::kReadBack: return "readback";
    case ProgressPhase::kEnvironment: return "environment";
  }
  return "";
}

ProgressReporter progress_make(Platform& p, const char* path) {
  ProgressReporter r{};
  r.platform = &p;
  r.path = path;
  r.state = ProgressState::kRunning;
  r.phase = ProgressPhase::kSignature;
  r.slot = kProgressNoSlot;
  r.last_write_ms = -1;
  return r;
}

void progress_expect(ProgressReporter* r, ProgressPhase phase, uint64_t bytes) {
  if (!progress_on(r)) return;
  r->total[phase_index(phase)] = bytes;
}

void progress_enter(ProgressReporter* r, ProgressPhase phase, int slot, const char* partition) {
  if (!progress_on(r) || r->state != ProgressState::kRunning) return;
  r->phase = phase;
  r->slot = slot >= 0 && slot < kUpfwEntryCount ? slot : kProgressNoSlot;
  copy_text(r->partition, sizeof r->partition, partition == nullptr ? "" : partition);
  write_when_due(r);
}

void progress_advance(ProgressReporter* r, uint64_t bytes) {
  if (!progress_on(r) || r->state != ProgressState::kRunning) return;
  r->done[phase_index(r->phase)] += bytes;
  r->unclocked += bytes;
  if (r->unclocked < kProgressClockEveryBytes) {
    r->pending = true;
    return;
  }
  write_when_due(r);
}

void progress_phase_done(ProgressReporter* r) {
  if (!progress_on(r) || r->state != ProgressState::kRunning) return;
  const size_t i = phase_index(r->phase);
  if (r->done[i] < r->total[i]) r->done[i] = r->total[i];
  write_when_due(r);
}

void progress_finish(ProgressReporter* r, int code, const char* message) {
  if (!progress_on(r)) return;
  r->state = code == 0 ? ProgressState::kDone : ProgressState::kFailed;
  r->result = code;
  r->has_message = message != nullptr;
  copy_text(r->message, sizeof r->message, message == nullptr ? "" : message);
  write_document(r, r->platform->clock_ms());
}

std::string progress_document(const ProgressReporter& r) {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  for (size_t i = 0; i < kProgressPhaseCount; ++i) {
    bytes_done += r.done[i] < r.total[i] ? r.done[i] : r.total[i];
    bytes_total += r.total[i];
  }
  const bool final_doc = r.state != ProgressState::kRunning;
  nlohmann::ordered_json doc;
  doc["format"] = kProgressFormat;
  doc["seq"] = r.seq;
  doc["state"] = state_name(r.state);
  doc["phase"] = progress_phase_name(r.phase);
  doc["component"] =
      r.slot == kProgressNoSlot ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(kSlotNames[r.slot]);
  doc["partition"] = r.partition[0] == '\0' ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.partition);
  doc["bytes_done"] = bytes_done;
  doc["bytes_total"] = bytes_total;
  doc["percent"] = r.percent;
  doc["pid"] = static_cast<int64_t>(getpid());
  doc["result"] = final_doc ? nlohmann::ordered_json(r.result) : nlohmann::ordered_json(nullptr);
  doc["message"] = final_doc && r.has_message ? nlohmann::ordered_json(r.message) : nlohmann::ordered_json(nullptr);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
