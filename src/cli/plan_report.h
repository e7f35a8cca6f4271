// The plan's verdict (--plan): which check would refuse the package, in the
// last line of the text report or as one JSON document (--json).
#pragma once

#include <string>

#include "common/message.h"
#include "identity/identity.h"
#include "install/install.h"

// The JSON report's format, its field "format": within a format fields are
// only added; a field removed or given another meaning is the next format
// (docs/progress.md).
constexpr int kPlanFormat = 1;

// The step of the plan that decided its verdict.
enum class PlanCheck {
  kNone,           // nothing refused: the installation would go on to write
  kSignature,      // the signature check
  kVersionFloor,   // the version floor
  kTrialBoot,      // the trial-boots file, or a trial pending
  kCompatibility,  // the compatibility check (rule: PlanVerdict::rule)
  kListing,        // --list beside --plan failed
  kInstallation,   // the installation's own steps (PlanReport says which)
};

// What a plan found. The message is the run's message buffer's text of a
// refusal by the signature check or the version floor (their reason).
struct PlanVerdict {
  int code;
  PlanCheck check;
  PrecheckError rule;
  char message[kMessageSize];
  bool planned;  // the installation's steps ran: report holds them
  PlanReport report;
};

// Why the plan would be refused, in words: "the compatibility check (rule:
// CPU family)", "the fit check (component ker, partition ker2: does not
// fit)". "" when nothing refused.
[[nodiscard]] std::string plan_refusal_text(const PlanVerdict& verdict);
// The plan's last line, with the exit status the installation would have
// had. Nothing on flash.
void print_plan_verdict(const PlanVerdict& verdict);
// The plan as one JSON document (one line, no line end).
[[nodiscard]] std::string plan_document(const PlanVerdict& verdict, const char* package_path);
