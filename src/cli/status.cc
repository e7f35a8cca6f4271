// The status document, built with nlohmann-json from facts gathered apart.
#include "cli/status.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/results.h"
#include "common/version.h"
#include "common/words.h"
#include "env/env.h"
#include "install/install.h"
#include "install/result_log.h"
#include "package/signature.h"
#include "platform/platform.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kBankSetting[] = "ubi.mtd=fs";

Json bank_or_null(int bank) { return bank == 1 || bank == 2 ? Json(bank) : Json(nullptr); }

// The bank the bootloader boots: the digit after "ubi.mtd=fs" in bootargs.
int boot_bank(const char* bootargs) {
  if (bootargs == nullptr) return -1;
  const char* setting = strstr(bootargs, kBankSetting);
  if (setting == nullptr) return -1;
  // sizeof counts the terminator, so the index is 10, the character right after the prefix:
  // "ubi.mtd=fs2" gives 2. If bootargs ends at the prefix, this reads its terminator and the
  // result is -1.
  const char digit = setting[sizeof kBankSetting - 1];
  return digit == '1' || digit == '2' ? digit - '0' : -1;
}

// Reads n bytes at offset of fd; the count read, or -1.
ssize_t read_at(Platform& p, int fd, char* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = p.pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // End of file is no error, so the count returned can be below n and the caller has to compare
    // it.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The result log: the code of its first record ("%d\n" and zero bytes) and
// the text of its second, as far as they are there.
void read_result_log(Platform& p, StatusFacts* facts) {
  const int fd = p.open(kResultLog, O_RDONLY);
  if (fd < 0) return;
  facts->log_present = true;
  // The extra byte stays zero, so strtol and copy_text find a terminator even when a record fills
  // all its kLogRecordSize bytes.
  char record[kLogRecordSize + 1] = {};
  if (read_at(p, fd, record, kLogRecordSize, 0) == static_cast<ssize_t>(kLogRecordSize)) {
    char* end = nullptr;
    // strtol sets errno only on failure, so a value left from earlier would reject a good code.
    // The range test below is still needed where long has 64 bits.
    errno = 0;
    const long code = strtol(record, &end, 10);
    if (end != record && *end == '\n' && errno == 0 && code >= INT32_MIN && code <= INT32_MAX) {
      facts->log_code_known = true;
      facts->log_code = static_cast<int>(code);
    }
  }
  // The second read may be short and is used all the same; without this, bytes of the first record
  // would follow its text.
  memset(record, 0, sizeof record);
  const ssize_t got = read_at(p, fd, record, kLogRecordSize, static_cast<off_t>(kLogRecordSize));
  if (got > 0) copy_text(facts->log_message, sizeof facts->log_message, record);
  p.close(fd);
}

Json partitions_json(const PartTable& table) {
  Json list = Json::array();
  for (int i = 0; i < kPartCount; ++i) {
    const PartRecord& r = table.records[i];
    if (r.name[0] == '\0' && r.size == 0 && r.ver == 0 && r.date == 0) continue;  // no record
    char version[kVersionTextSize];
    char date[kDateTextSize];
    format_version(version, sizeof version, r.ver);
    format_date(date, sizeof date, r.date);
    list.push_back(Json{{"partition", kPartNames[i]}, {"size", r.size}, {"version", version}, {"date", date}});
  }
  return list;
}

// The result's row of the results table, in plain words; each null when
// the code is unknown or not in the table.
void add_explanation(const StatusFacts& facts, Json* last) {
  const ResultExplanation e = facts.log_code_known ? explain_logged_result(facts.log_code, facts.log_message)
                                                   : ResultExplanation{false, "", "", "", "", "", "", true};
  // Tests known on each call, so a result without an explanation gives null rather than an empty
  // text.
  const auto text = [&e](const std::string& t) { return e.known ? Json(t) : Json(nullptr); };
  (*last)["step"] = text(e.step);
  (*last)["name"] = text(e.name);
  (*last)["meaning"] = text(e.meaning);
  (*last)["written"] = text(e.written);
  (*last)["next_boot"] = text(e.next_boot);
  (*last)["action"] = text(e.action);
  (*last)["running_bank_untouched"] = e.known ? Json(e.running_bank_untouched) : Json(nullptr);
}

const char* boot_state_name(BootStateKind kind) {
  switch (kind) {
    case BootStateKind::kConfirmed: return "confirmed";
    case BootStateKind::kTrial: return "trial";
    case BootStateKind::kFellBack: return "fell_back";
  }
  return "confirmed";
}

// The trial-boots file and the boot state, as fields of their own.
void add_trial_fields(const StatusFacts& facts, Json* doc) {
  if (!facts.trial_shown) return;
  (*doc)["trial_boots"] = Json{{"limit", facts.trial_limit == 0 ? Json(nullptr) : Json(facts.trial_limit)},
                               {"problem", facts.trial_problem[0] == '\0' ? Json(nullptr) : Json(facts.trial_problem)}};
  const BootState& s = facts.boot_state;
  char text[kMessageSize];
  boot_state_text(s, text, sizeof text);
  // True for kFellBack as well as kTrial, so after a fallback the bank, boot and limit are still
  // given; a confirmed state has null for all three.
  const bool trial = s.kind != BootStateKind::kConfirmed;
  (*doc)["boot_state"] = Json{{"state", boot_state_name(s.kind)},
                              {"bank", trial ? bank_or_null(s.bank) : Json(nullptr)},
                              {"boot", trial ? Json(s.boot) : Json(nullptr)},
                              {"limit", trial ? Json(s.limit) : Json(nullptr)},
                              {"text", text}};
}

}  // namespace

void status_gather(const EnvStore& env, StatusFacts* facts) {
  // The readers below may leave fields alone: when the log cannot be opened, read_result_log
  // returns at once, and it is this zero that says log_present is false.
  memset(facts, 0, sizeof *facts);
  Platform& p = env.platform;
  facts->running_bank = current_fs_index(p);
  facts->environment = env_loaded_source(env);
  facts->next_bank = boot_bank(hs_getenv(env, "bootargs"));
  flprog_get_part_table(env, &facts->table);
  read_result_log(p, facts);
  UpfwKeyRing ring{};
  if (upfw_load_trusted_keys(p, &ring, facts->key_problem) == SignatureError::kNone) {
    facts->trusted_keys = ring.count;
  } else {
    // Kept distinct from a count of 0: status_document turns -1 into null for both key fields and
    // adds key_problem, while 0 gives keys_trusted false and 2 gives true.
    facts->trusted_keys = -1;
  }
  facts->signatures_required = upfw_signatures_required();
  char problem[kMessageSize] = {};
  const bool unusable = trial_boots_load(p, &facts->trial_limit, problem) != TrialError::kNone;
  if (unusable) copy_text(facts->trial_problem, sizeof facts->trial_problem, problem);
  // Uses the trial_limit set by the load above. trial_pending is asked only when the file is
  // neither unusable nor gives a limit, so a pending trial shows even without a limit.
  facts->trial_shown = unusable || facts->trial_limit != 0 || trial_pending(env);
  if (facts->trial_shown) facts->boot_state = boot_state_now(env);
}

// Works from facts alone. Json is the ordered type, so fields come out in the order they are
// assigned here: moving a line changes the output, and format has to stay first.
std::string status_document(const StatusFacts& facts) {
  Json doc;
  doc["format"] = kStatusFormat;
  doc["version"] = kToolVersion;
  doc["running_bank"] = bank_or_null(facts.running_bank);
  doc["next_bank"] = bank_or_null(facts.next_bank);
  doc["environment"] = facts.environment == nullptr ? Json(nullptr) : Json(facts.environment);
  doc["partitions"] = partitions_json(facts.table);
  if (facts.log_present) {
    // The object must be in place before add_explanation adds its fields to it. A log without a
    // readable code still gives an object, with code null; last_result itself is null only when
    // the log could not be opened.
    doc["last_result"] =
        Json{{"code", facts.log_code_known ? Json(facts.log_code) : Json(nullptr)}, {"message", facts.log_message}};
    add_explanation(facts, &doc["last_result"]);
  } else {
    doc["last_result"] = nullptr;
  }
  Json signing;
  signing["keys_trusted"] = facts.trusted_keys < 0 ? Json(nullptr) : Json(facts.trusted_keys > 0);
  signing["trusted_keys"] = facts.trusted_keys < 0 ? Json(nullptr) : Json(facts.trusted_keys);
  signing["required"] = facts.signatures_required;
  signing["problem"] = facts.trusted_keys < 0 ? Json(facts.key_problem) : Json(nullptr);
  doc["signing"] = signing;
  add_trial_fields(facts, &doc);
  // Indent -1 gives one compact line. Log text can hold bytes that are not valid UTF-8; the
  // default handler would throw on them, while replace puts U+FFFD in their place.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void show_status(const EnvStore& env) {
  StatusFacts facts;
  status_gather(env, &facts);
  const std::string doc = status_document(facts);
  puts(doc.c_str());
}
