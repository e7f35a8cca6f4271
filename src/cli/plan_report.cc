/*
 * Turns the finished verdict of a plan into a sentence for people or a one-line JSON document.
 * Both forms take the same path: the verdict is first reduced to one refusal record (check,
 * wording, detail, component, partition), and the text is built from that, so the two reports
 * cannot disagree about the cause. Result code 0 means nothing refused, and then no refusal is
 * worked out. What the installation's steps reported on banks and components enters the JSON
 * document only when those steps ran.
 */
#include "cli/plan_report.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/results.h"
#include "common/words.h"
#include "package/upfw.h"

namespace {

using Json = nlohmann::ordered_json;

// These three must match the start of the messages the checks produce. When one does not, reason()
// keeps the whole message and the prefix shows up in the detail.
constexpr char kSignaturePrefix[] = "Signature check failed: ";
constexpr char kFloorPrefix[] = "Version floor check failed: ";
constexpr char kTrialPrefix[] = "Trial boot check failed: ";

// The check that refused, as the JSON report names it (check), in words
// (words), with what it found (detail) and the component it concerns.
struct Refusal {
  // Plain pointers, not copies: they are given string literals, which outlive the record.
  const char* check;
  const char* words;
  std::string detail;
  // -1 when the refusal concerns no single component; the partition then stays empty.
  int slot;
  std::string partition;
};

// A check's message without its prefix and its line end.
std::string reason(const char* message, const char* prefix) {
  std::string text = message;
  // rfind with position 0 looks only at the start, so the same words later in the message are left
  // alone. With kFloorPrefix, "Version floor check failed: too old\n" becomes "too old" once the
  // loop has trimmed the end.
  if (text.rfind(prefix, 0) == 0) text.erase(0, strlen(prefix));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Works from the report's cause first and decodes the result code only when the cause is kNone.
// The partition is left empty for refusal() to fill in.
Refusal installation_refusal(const PlanVerdict& v) {
  const PlanReport& r = v.report;
  switch (r.cause) {
    case RunError::kNone: break;  // a component's step: below
    case RunError::kHeaderUnreadable: return {"header", "the header check", "header unreadable", -1, ""};
    case RunError::kBootTextsShort: return {"memory", "memory", "no room for the boot texts", -1, ""};
    case RunError::kImageShort: return {"memory", "memory", "no room for the component", r.slot, ""};
    case RunError::kPackageCorrupt: return {"integrity", "the integrity check", "CRC-32 mismatch", r.slot, ""};
    case RunError::kImageUnreadable: return {"proof_in_memory", "the proof in memory", "unreadable", r.slot, ""};
    case RunError::kImageMismatch:
      return {"proof_in_memory", "the proof in memory", "not the proved bytes", r.slot, ""};
    case RunError::kNoMtd: return {"mtd_table", "the MTD table", "cannot be searched", -1, ""};
    case RunError::kNoFsInBootArgs:
      return {"boot_arguments", "the boot arguments", "bootargs names no filesystem bank", -1, ""};
    case RunError::kNoKerInBootCmd:
      return {"boot_arguments", "the boot arguments", "bootcmd names no kernel partition", -1, ""};
    case RunError::kNoKernel: return {"package_content", "the package's content", "no kernel", -1, ""};
    case RunError::kNoRootfs: return {"package_content", "the package's content", "no root filesystem", -1, ""};
    case RunError::kBankMismatch:
      return {"running_bank", "the running bank", "not known, or not the one bootargs names", -1, ""};
    case RunError::kBootArgsWrite:
    case RunError::kUnprovedMarkWrite: return {"boot_texts", "the boot texts' write", "", -1, ""};
  }
  // Before its first erase a plan meets only the writer's checks of the
  // fit and the read-back's refusal of a component that is not a whole
  // number of pages.
  const ComponentFailure failure = decode_component_failure(v.code);
  // A failed step that is not the writer's is taken as the page check; a writer's step, or a code
  // that decodes to no step, falls through to the fit check, in the latter case with an empty
  // detail.
  if (failure.step != nullptr && !failure.step->writer) {
    return {"whole_pages", "the whole-pages check", "not a whole number of pages", r.slot, ""};
  }
  return {"fit", "the fit check", failure.step != nullptr ? failure.step->name : "", r.slot, ""};
}

Refusal refusal(const PlanVerdict& v) {
  switch (v.check) {
    case PlanCheck::kNone: return {"", "", "", -1, ""};
    case PlanCheck::kSignature:
      return {"signature", "the signature check", reason(v.message, kSignaturePrefix), -1, ""};
    case PlanCheck::kVersionFloor:
      return {"version_floor", "the version floor check", reason(v.message, kFloorPrefix), -1, ""};
    case PlanCheck::kTrialBoot: return {"trial_boot", "the trial boot check", reason(v.message, kTrialPrefix), -1, ""};
    case PlanCheck::kCompatibility:
      return {"compatibility", "the compatibility check", std::string("rule: ") + precheck_rule(v.rule), -1, ""};
    case PlanCheck::kListing: return {"listing", "the listing", "", -1, ""};
    case PlanCheck::kInstallation: {
      Refusal r = installation_refusal(v);
      // The partition name comes from the planned component with the same slot. If the plan
      // stopped before listing that component, nothing matches and the name stays empty.
      for (int i = 0; i < v.report.count; ++i) {
        if (v.report.components[i].slot == r.slot) r.partition = v.report.components[i].partition;
      }
      return r;
    }
  }
  return {"", "", "", -1, ""};
}

// Builds the bracketed part piece by piece and drops the brackets when it is empty. No slot and
// the detail "no kernel" give "the package's content (no kernel)"; no slot and no detail give just
// "the listing".
std::string refusal_words(const Refusal& r) {
  std::string inside;
  // The range check guards the index into kSlotNames; -1 skips the component part.
  if (r.slot >= 0 && r.slot < kUpfwEntryCount) {
    inside = std::string("component ") + kSlotNames[r.slot];
    if (!r.partition.empty()) inside += ", partition " + r.partition;
    if (!r.detail.empty()) inside += ": ";
  }
  inside += r.detail;
  return inside.empty() ? std::string(r.words) : std::string(r.words) + " (" + inside + ")";
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json version_json(uint32_t version) {
  char text[kVersionTextSize];
  format_version(text, sizeof text, version);
  return text;
}

Json components_json(const PlanVerdict& v) {
  Json list = Json::array();
  // Without the installation's steps the report holds nothing to list, so the field is an empty
  // array, not null.
  if (!v.planned) return list;
  for (int i = 0; i < v.report.count; ++i) {
    const PlannedComponent& c = v.report.components[i];
    Json j;
    j["component"] = kSlotNames[c.slot];
    j["partition"] = c.partition;
    j["device"] = c.device;
    j["size"] = c.size;
    // A page size of 0 marks the page figures as unknown: all three become null, so a reader
    // cannot take them for a real count of 0.
    j["page_size"] = c.page_size == 0 ? Json(nullptr) : Json(c.page_size);
    j["pages_needed"] = c.page_size == 0 ? Json(nullptr) : Json(c.needed_pages);
    j["good_pages"] = c.page_size == 0 ? Json(nullptr) : Json(c.good_pages);
    j["installed_version"] = c.installed ? version_json(c.installed_version) : Json(nullptr);
    j["new_version"] = version_json(c.new_version);
    list.push_back(j);
  }
  return list;
}

// Banks are numbered 1 and 2; any other number is reported as null.
Json bank_or_null(int bank) { return bank == 1 || bank == 2 ? Json(bank) : Json(nullptr); }

}  // namespace

std::string plan_refusal_text(const PlanVerdict& verdict) {
  if (verdict.code == 0) return "";
  return refusal_words(refusal(verdict));
}

void print_plan_verdict(const PlanVerdict& verdict) {
  // Pushes out pending error text before the verdict goes to stdout, which helps keep the verdict
  // last where both streams share one destination.
  fflush(stderr);
  if (verdict.code == 0) {
    puts("Plan: the update would go on to write. Nothing was written.");
    return;
  }
  printf("Plan: the update would be refused by %s with result %d (exit status %d). Nothing was written.\n",
         plan_refusal_text(verdict).c_str(), verdict.code, result_exit_status(verdict.code));
}

std::string plan_document(const PlanVerdict& verdict, const char* package_path) {
  // The ordered JSON type keeps fields in the order they are assigned, so the order of these
  // statements is the order in the output.
  Json doc;
  doc["format"] = kPlanFormat;
  doc["package"] = package_path;
  doc["would_write"] = verdict.code == 0;
  doc["result"] = verdict.code;
  doc["exit_status"] = result_exit_status(verdict.code);
  if (verdict.code == 0) {
    doc["refused_by"] = nullptr;
  } else {
    const Refusal r = refusal(verdict);
    Json by;
    by["check"] = r.check;
    by["detail"] = text_or_null(r.detail);
    by["component"] = r.slot >= 0 && r.slot < kUpfwEntryCount ? Json(kSlotNames[r.slot]) : Json(nullptr);
    by["partition"] = text_or_null(r.partition);
    by["text"] = refusal_words(r);
    doc["refused_by"] = by;
  }
  // -1 stands for a bank that was never determined and makes both bank fields null. Otherwise the
  // target is the other bank: running 1 gives target 2, running 2 gives target 1.
  const int bank = verdict.planned ? verdict.report.running_bank : -1;
  doc["running_bank"] = bank_or_null(bank);
  doc["target_bank"] = bank == 1 || bank == 2 ? Json(bank == 1 ? 2 : 1) : Json(nullptr);
  doc["components"] = components_json(verdict);
  // Indent -1 keeps the document on one line. The replace handler substitutes invalid UTF-8, which
  // a package path may contain, where the default handler would throw.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}
