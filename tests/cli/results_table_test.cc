// The results table (cli/results.h) against the code that makes the
// results, and the documentation against the table.
#include "cli/results.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/trial_boot.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/writer_lock.h"

namespace {

// Every family's enumerators, taken from the enum itself: each value from 0
// up to well past the last enumerator goes through the family's conversion
// (a value past the last one converts to a number the family already has).
// A cause added to a family is in the set without a change here.
constexpr int kEnumeratorBound = 64;

template <typename Family>
std::set<int> family_codes() {
  std::set<int> codes;
  for (int i = 0; i < kEnumeratorBound; ++i) codes.insert(result_code(static_cast<Family>(i)));
  return codes;
}

bool listed(int code, ResultStep step) {
  for (const ResultRow& row : result_rows()) {
    if (row.code == code && row.step == step) return true;
  }
  return false;
}

// The steps that end a run with each family's numbers.
TEST(ResultsTable, ListsEveryResultOfEveryFamily) {
  const std::vector<std::pair<std::set<int>, ResultStep>> families = {
      {family_codes<RunError>(), ResultStep::kInstallation},
      {family_codes<PrecheckError>(), ResultStep::kCompatibility},
      {family_codes<PackageError>(), ResultStep::kListing},
      {family_codes<AnalysisError>(), ResultStep::kExtraction},
      {family_codes<LockError>(), ResultStep::kWriterLock},
      {family_codes<ParseResult>(), ResultStep::kOptions},
      {family_codes<SignatureError>(), ResultStep::kSignature},
      {family_codes<VersionFloorError>(), ResultStep::kVersionFloor},
      {{kTrialBootsRefused, kTrialPending}, ResultStep::kTrialBoot},
      {{kTrialFellBack, kTrialNotConfirmed}, ResultStep::kConfirmation},
  };
  // The trial boots' family ends a run at the check before an installation
  // or at the confirmation.
  for (int code : family_codes<TrialError>()) {
    if (code == 0) continue;
    EXPECT_TRUE(listed(code, ResultStep::kTrialBoot) || listed(code, ResultStep::kConfirmation))
        << "no row for " << code << " of the trial boots";
  }
  for (const auto& [codes, step] : families) {
    for (int code : codes) {
      // 0 is the end of a run that went on past the step; parse's own
      // "go on" is no end at all.
      if (code == 0) continue;
      EXPECT_TRUE(listed(code, step)) << "no row for " << code << " of the " << result_step_name(step);
    }
  }
  EXPECT_TRUE(listed(0, ResultStep::kInstallation));
  EXPECT_TRUE(listed(0, ResultStep::kRun));
  EXPECT_TRUE(listed(0, ResultStep::kConfirmation));
  // A release that gives up is no end of its own: it logs an interim record.
  for (int code : family_codes<ReleaseError>()) {
    if (code != 0) {
      EXPECT_TRUE(listed(kReleaseTimeoutLogCode, ResultStep::kAiRelease));
    }
  }
}

// Every failure of the writer and the read-back, on every component with a
// bit, is taken apart by the table into the component and the step.
TEST(ResultsTable, DecodesEveryComponentFailure) {
  std::set<int> bits;
  for (int i = 0; i < kEnumeratorBound; ++i) bits.insert(component_bit(static_cast<ComponentKind>(i)));
  bits.erase(0);  // no component of its own: never written
  size_t decoded = 0;
  for (int i = 0; i < kEnumeratorBound; ++i) {
    for (int kind = 0; kind < kEnumeratorBound; ++kind) {
      const auto component = static_cast<ComponentKind>(kind);
      if (component_bit(component) == 0) continue;
      for (const int code : {component_failure_code(component, static_cast<WriteError>(i)),
                             component_failure_code(component, static_cast<VerifyError>(i))}) {
        if ((code & ~(kWriterFailure | component_bit(component))) == 0) continue;  // kNone
        const ComponentFailure failure = decode_component_failure(code);
        ASSERT_NE(failure.component, nullptr) << "0x" << std::hex << code;
        ASSERT_NE(failure.step, nullptr) << "0x" << std::hex << code;
        EXPECT_EQ(failure.component->bit, component_bit(component));
        ++decoded;
      }
    }
  }
  EXPECT_GT(decoded, 0U);
  std::set<int> rows;
  for (const ComponentRow& row : component_rows()) rows.insert(row.bit);
  EXPECT_EQ(rows, bits);
  // The examples the manual page gives.
  EXPECT_STREQ(decode_component_failure(0xA01).step->name, "erase failed");
  EXPECT_STREQ(decode_component_failure(0x40E).component->name, "root filesystem");
  EXPECT_EQ(decode_component_failure(kRunBootArgsWrite).step, nullptr);
}

// The result log's fixed texts come from the table, unchanged.
TEST(ResultsTable, GivesTheResultLogItsTexts) {
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "update success!\n"},
      {-1, "update faild!\n"},
      {-2, "verify update firmware faild!\n"},
      {-4, "update ptb partition faild!\n"},
      {-9, "update kernel partition faild!\n"},
      {-10, "update filesys partition faild!\n"},
      {18, "ErrCode(0x00000012) \n"},
      {0xC07, "ErrCode(0x00000c07) \n"},
  };
  for (const auto& [code, text] : texts) {
    char message[kMessageSize];
    update_result_message(code, message);
    EXPECT_EQ(message, text);
  }
}

// What the result log holds after a row's result, in words.
std::string log_words(const ResultRow& r) {
  switch (r.log) {
    case ResultLog::kNone: return "none";
    case ResultLog::kFixed: return std::string("\"") + r.log_text + "\"";
    case ResultLog::kOwnText: return "the step's own text";
    case ResultLog::kErrCode: {
      char text[32];
      snprintf(text, sizeof text, "ErrCode(0x%08x)", static_cast<unsigned>(r.code));
      return text;
    }
  }
  return "";
}

// The tables as docs/results.md holds them.
std::string markdown_tables() {
  std::ostringstream out;
  out << "| code | exit status | step | name | result log | meaning | written | next boot | what to do |\n"
      << "|---|---|---|---|---|---|---|---|---|\n";
  for (const ResultRow& r : result_rows()) {
    out << "| " << r.code << " | " << result_exit_status(r.code) << " | " << result_step_name(r.step) << " | " << r.name
        << " | " << log_words(r) << " | " << r.meaning << " | " << r.written << " | " << r.next_boot << " | "
        << r.action << " |\n";
  }
  out << "\nThe steps of a component's write and read-back:\n\n"
      << "| code | step | name | meaning | the partition is |\n|---|---|---|---|---|\n";
  for (const ComponentStep& s : component_steps()) {
    char code[16];
    snprintf(code, sizeof code, "0x%03X", s.code | (s.writer ? kWriterFailure : 0));
    out << "| " << code << " | " << (s.writer ? "write" : "read-back") << " | " << s.name << " | " << s.meaning << " | "
        << s.partition_state << " |\n";
  }
  out << "\nThe components:\n\n| bit | component | partition | next boot | what to do |\n|---|---|---|---|---|\n";
  for (const ComponentRow& c : component_rows()) {
    char bit[16];
    snprintf(bit, sizeof bit, "0x%03X", c.bit);
    out << "| " << bit << " | " << c.name << " | " << c.partitions << " | " << c.next_boot << " | " << c.action
        << " |\n";
  }
  return out.str();
}

std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The same tables as update(8) holds them.
std::string roff_tables() {
  std::ostringstream out;
  for (const ResultRow& r : result_rows()) {
    out << ".TP\n.B \"" << roff(std::to_string(r.code)) << "\\fR, exit status " << result_exit_status(r.code) << ", "
        << roff(result_step_name(r.step)) << ": " << roff(r.name) << "\"\n"
        << roff(r.meaning) << "\n";
    out << "Result log: " << roff(log_words(r)) << ".\n";
    out << "Written: " << roff(r.written) << ".\nNext boot: " << roff(r.next_boot) << ".\nTo do: " << roff(r.action)
        << "\n";
  }
  out << ".PP\nThe steps of a component's write and read\\-back:\n";
  for (const ComponentStep& s : component_steps()) {
    char code[16];
    snprintf(code, sizeof code, "0x%03X", s.code | (s.writer ? kWriterFailure : 0));
    out << ".TP\n.B \"" << code << " " << (s.writer ? "write" : "read\\-back") << ": " << roff(s.name) << "\"\n"
        << roff(s.meaning) << " The partition is " << roff(s.partition_state) << ".\n";
  }
  out << ".PP\nThe components:\n";
  for (const ComponentRow& c : component_rows()) {
    char bit[16];
    snprintf(bit, sizeof bit, "0x%03X", c.bit);
    out << ".TP\n.B \"" << bit << " " << roff(c.name) << "\"\n"
        << roff(c.partitions) << ".\nNext boot: " << roff(c.next_boot) << ".\nTo do: " << roff(c.action) << "\n";
  }
  return out.str();
}

// The text between the two marker lines of a file of the sources.
std::string section(const char* relative, const std::string& begin, const std::string& end) {
  std::ifstream in(std::string(UPDATE_SOURCE_DIR) + "/" + relative);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t from = text.find(begin + "\n");
  const size_t to = text.find(end + "\n");
  if (from == std::string::npos || to == std::string::npos || to < from)
    return "(no section in " + std::string(relative) + ")";
  return text.substr(from + begin.size() + 1, to - from - begin.size() - 1);
}

// A mismatch leaves the expected text beside the test program, to paste.
void expect_section(const char* relative, const std::string& begin, const std::string& end, const std::string& expected,
                    const char* out_name) {
  if (section(relative, begin, end) == expected) return;
  std::ofstream(out_name) << expected;
  ADD_FAILURE() << relative << " does not hold the results table between \"" << begin
                << "\" and its end; the text it needs is in " << out_name << " (in the test's folder)";
}

// The documents hold exactly the table: a result, step or component the
// code gives and the documents lack (or a stale row) fails here.
TEST(ResultsTable, IsTheTableOfTheDocuments) {
  expect_section("docs/results.md", "<!-- results table: begin -->", "<!-- results table: end -->", markdown_tables(),
                 "results-table.md");
  expect_section("man/update.8.in", ".\\\" results table: begin", ".\\\" results table: end", roff_tables(),
                 "results-table.8");
}

}  // namespace
