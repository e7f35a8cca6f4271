// The --version and --show displays of the installed partition records.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "common/version.h"
#include "common/words.h"
#include "env/env.h"
#include "install/part_record.h"
#include "platform/platform.h"

namespace {

// --show has always announced a version text of its own.
constexpr char kShowVersion[] = "1.0.1";
constexpr unsigned kKiB = 1024;

// Names the record and tells whether the boot texts select it.
void print_mark_line(const PartTable& t, const PartRecord& r) {
  // The match is a plain substring search in either boot text, so the name counts wherever it
  // occurs, also inside a longer word. This test comes first: a record that a boot text names is
  // shown as current even when bootargs also contains "nfs".
  if (strstr(t.bootargs, r.name) != nullptr || strstr(t.bootcmd, r.name) != nullptr) {
    printf("%s:(current)\n", r.name);
  } else if (strstr(t.bootargs, "nfs") != nullptr && strstr(r.name, "fs") != nullptr) {
    printf("%s:(nfs)\n", r.name);
  } else {
    printf("%s:\n", r.name);
  }
}

void print_version_line(uint32_t v) {
  char text[kVersionTextSize];
  format_version(text, sizeof text, v);
  printf("\tversion = %s\n", text);
}

void print_date_line(uint32_t d) {
  char text[kDateTextSize];
  format_date(text, sizeof text, d);
  printf("\tdate    = %s\n", text);
}

}  // namespace

void list_version_info(const EnvStore& env) {
  printf("Kestranix update version: %s\n", kToolVersion);
  PartTable table;
  flprog_get_part_table(env, &table);
  for (const PartRecord& r : table.records) {
    // Here a zero version hides the record; show_info goes by a zero size instead, so a record
    // with a size but version 0 appears only there.
    if (r.ver == 0) continue;
    print_mark_line(table, r);
    print_version_line(r.ver);
    // Whole KiB, rounded down: 1536 bytes print as 1 K.
    printf("\tsize    = %d K\n", r.size / kKiB);
    print_date_line(r.date);
  }
}

int show_info(const EnvStore& env) {
  printf("Kestranix update version: %s \n", kShowVersion);
  PartTable table;
  flprog_get_part_table(env, &table);
  for (const PartRecord& r : table.records) {
    if (r.size == 0) continue;
    print_mark_line(table, r);
    print_version_line(r.ver);
    printf("\tsize    = 0x%08X (%d K)\n", r.size, r.size / kKiB);
    print_date_line(r.date);
  }
  printf("\nMore details:\n\n");
  printf("Mtd information: \n");
  env.platform.system("cat /proc/mtd ");
  const EnvError result = hs_printenv(env);
  // By now the records and the MTD table have been printed; a failure here adds the error line and
  // changes the returned code, but takes nothing back.
  if (result != EnvError::kNone) {
    fprintf(stderr, "hs_printenv faild!\n");
    return result_code(result);
  }
  return 0;
}
