// One installation: kernel and root filesystem go to the bank that is not
// running, bootloader and AI partition are rewritten in place, every
// partition is read back, and only then do the boot arguments move to the
// new bank, so a failure anywhere leaves the running bank bootable.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/crc32.h"
#include "common/scoped.h"
#include "env/env.h"
#include "install/install.h"
#include "install/progress.h"
#include "install/trial_boot.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"

namespace {

constexpr char kCmdlinePath[] = "/proc/cmdline";
constexpr char kAiTypePath[] = "/tmp/ai_type";
constexpr char kAiUpdatePath[] = "/tmp/ai_update";

// The component a failure belongs to, by slot.
ComponentKind slot_component(int slot) { return component_of_slot(static_cast<UpfwSlot>(slot)); }

struct Plan {
  // The run's platform and environment: every step of the plan reads and
  // writes through them.
  explicit Plan(EnvStore& e) : env(e), platform(e.platform) {}
  EnvStore& env;
  Platform& platform;
  PlanEntry entries[kUpfwEntryCount] = {};
  uint32_t crcs[kUpfwEntryCount] = {};  // what each planned component must read back with
  uint8_t planned[kUpfwEntryCount] = {};
  // The bootloaders (and, signed, the AI image), held in memory once proved.
  MallocPtr<uint8_t> images[kUpfwEntryCount];
  // A signed package's bindings: every byte written must be a signed one.
  const UpfwComponentCrcs* signed_bytes = nullptr;  // nullptr without keys
  // What the fit test found for each planned component, for the plan's
  // report; zero where it did not get that far.
  PartitionFit fits[kUpfwEntryCount] = {};
  // The component whose step stopped the run before its first erase
  // (integrity, fit, whole pages, proof in memory), or -1.
  int failed_slot = -1;
  // The writer's page, taken on the first write.
  WriterPage page;
};

// The boot texts as the environment holds them, whole whatever their length:
// a text cut to the table's field would lose its tail (init= with it) when
// written back. Each has room for one more character, the kernel digit
// that may be appended.
struct BootTexts {
  MallocPtr<char> bootargs;
  MallocPtr<char> bootcmd;
};

// Reads at most max_len characters of a small text file; false when it
// cannot be opened.
bool read_text(Platform& p, const char* path, char* text, size_t max_len) {
  text[0] = '\0';
  const ScopedFile f(p.fopen(path, "r"));
  if (f == nullptr) return false;
  const size_t n = fread(text, 1, max_len, f.get());
  text[n] = '\0';
  return true;
}

// The root filesystem digit after "=fs" names the running bank and becomes
// the other one.
RunError switch_fs_bank(char* bootargs, int bank) {
  char* fs = strstr(bootargs, "=fs");
  if (fs == nullptr) {
    fprintf(stderr, "cmdline: %s \n", bootargs);
    fputs("bootargs not find fs, maybe NFS!\n", stderr);
    return RunError::kNoFsInBootArgs;
  }
  char& digit = fs[3];
  if (bank == 2 && digit == '2') {
    digit = '1';
    puts("  current is fs2 ");
  } else if (bank == 1 && digit == '1') {
    digit = '2';
    puts("  current is fs1 ");
  } else {
    fputs("unknow fs partition or current fs mismatch bootargs fs!\n", stderr);
    return RunError::kBankMismatch;
  }
  return RunError::kNone;
}

// The kernel digit after "ker" is set to the other bank whatever it was; a
// "ker" that ends the text gets the digit appended (the text has room).
RunError switch_kernel_bank(char* bootcmd, int bank) {
  char* ker = strstr(bootcmd, "ker");
  if (ker == nullptr) {
    fputs(" bootcmd is null!\n", stderr);
    return RunError::kNoKerInBootCmd;
  }
  char* digit = ker + 3;
  if (*digit == '\0') digit[1] = '\0';
  *digit = bank == 2 ? '1' : '2';
  puts(bank == 2 ? "  current is ker2 " : "  current is ker1 ");
  return RunError::kNone;
}

// A fixed address would keep the new system off DHCP; the " ip=" setting
// and one of its blanks are dropped. Nothing else is cut, whatever the
// length of the boot arguments.
void drop_ip_setting(char* bootargs) {
  char* ip = strstr(bootargs, " ip=");
  if (ip == nullptr) return;
  puts("bootargs have ip");
  char* blank = strchr(ip + 1, ' ');
  if (blank == nullptr) {
    puts("bootargs do not have blank");
    return;
  }
  memmove(ip, blank, strlen(blank) + 1);
}

// A whole copy of a boot text from the environment ("" when absent) with
// room for one more character; empty when memory is short.
MallocPtr<char> boot_text_copy(const EnvStore& env, const char* name) {
  const char* value = hs_getenv(env, name);
  const size_t length = value == nullptr ? 0 : strlen(value);
  MallocPtr<char> text = malloc_owned<char>(length + 2);
  if (text == nullptr) return text;
  if (length > 0) memcpy(text.get(), value, length);
  text.get()[length] = '\0';
  return text;
}

// The device's AI variant as a mask: bit n for the number n in
// /tmp/ai_type; a missing or empty file reads as 0 and so gives bit 0.
// Read as 64 bits so the camera's 32-bit long gives the same value as a
// 64-bit build for numbers beyond 2^31.
uint64_t device_ai_value(Platform& p) {
  char text[32];
  read_text(p, kAiTypePath, text, sizeof text - 1);
  const long long n = strtoll(text, nullptr, 10);
  if (n < 0) return 0;
  const int8_t bit = static_cast<int8_t>(static_cast<uint8_t>(n & 0xFF));
  return bit >= 0 && bit < 64 ? uint64_t{1} << bit : 0;
}

void plan_component(Plan* plan, int slot, const char* dev, const char* name) {
  plan->planned[slot] = 1;
  copy_text(plan->entries[slot].dev, sizeof plan->entries[slot].dev, dev);
  copy_text(plan->entries[slot].name, sizeof plan->entries[slot].name, name);
}

// A bootloader is only installed for the memory variant already on the
// board, and never downgraded.
void plan_bootloader(Plan* plan, int slot, const UpfwEntry& entry, const PartTable& table, const MtdDevice* devices) {
  const PartRecord& uboot = table.records[PART_UBOOT];
  if (!upfw_entry_has_data(entry)) return;
  if (version_c(entry.version) != version_c(uboot.ver) || entry.version < uboot.ver) return;
  plan_component(plan, slot, devices[PART_UBOOT].dev, uboot.name);
}

void plan_ai(Plan* plan, const UpfwHeader& header, const MtdDevice* devices) {
  const uint64_t ai_val = device_ai_value(plan->platform);
  const uint64_t package_val = header.ai_upfw_val;
  printf("ai_val=%llx, *ai_upfw_val=%llx, xor=%llx\n", static_cast<unsigned long long>(ai_val),
         static_cast<unsigned long long>(package_val), static_cast<unsigned long long>(ai_val ^ package_val));
  const UpfwEntry& entry = header.entries[SLOT_AI];
  const bool wanted = plan->platform.access(kAiUpdatePath, F_OK) == 0 || package_val != ai_val ||
                      (upfw_entry_has_data(entry) && entry.crc32 != 0);
  if (wanted) plan_component(plan, SLOT_AI, devices[PART_AI].dev, devices[PART_AI].name);
}

}  // namespace

RunError missing_component(const UpfwHeader& header) {
  if (!upfw_entry_has_data(header.entries[SLOT_FS])) return RunError::kNoRootfs;
  if (!upfw_entry_has_data(header.entries[SLOT_KER])) return RunError::kNoKernel;
  return RunError::kNone;
}

namespace {

// Fills the plan, which starts empty.
RunError make_plan(Plan* plan, const UpfwHeader& header, const PartTable& table, const MtdDevice* devices, int bank) {
  const UpfwEntry& bld = header.entries[SLOT_BLD];
  printf("1111start to check UPFW_BLD===(%d, %d, %d, %d)\n", static_cast<int>(bld.size), static_cast<int>(bld.offset),
         version_c(bld.version), version_c(table.records[PART_UBOOT].ver));
  plan_bootloader(plan, SLOT_BLD, bld, table, devices);
  plan_bootloader(plan, SLOT_BLD2, header.entries[SLOT_BLD2], table, devices);

  const RunError missing = missing_component(header);
  if (missing == RunError::kNoRootfs) {
    fputs("No filesys image!\n", stderr);
    return RunError::kNoRootfs;
  }
  const MtdDevice& fs = devices[bank == 1 ? PART_FS2 : PART_FS1];
  plan_component(plan, SLOT_FS, fs.dev, fs.name);

  if (missing == RunError::kNoKernel) return RunError::kNoKernel;
  const MtdDevice& ker = devices[bank == 1 ? PART_KER2 : PART_KER1];
  plan_component(plan, SLOT_KER, ker.dev, ker.name);

  plan_ai(plan, header, devices);
  return RunError::kNone;
}

void print_component(const PlanEntry& e, int slot) {
  char date[kDateTextSize];
  char version[kVersionTextSize];
  format_date(date, sizeof date, e.date);
  format_version(version, sizeof version, e.version);
  printf("Update %s partition:[%d]\n", e.name, slot);
  printf("dev \t    = %s\n", e.dev);
  printf("offset   = 0x%08X\n", e.offset);
  printf("size\t    = 0x%08X (%d K)\n", e.size, static_cast<int>(e.size / 1024));
  printf("addr\t    = 0x%08X\n", e.addr);
  printf("flag\t    = 0x%08X\n", e.flag);
  printf("date\t    = %s\n\n", date);
  printf("version = %s\n\n", version);
}

// The numbers the writer and the verification use, from the header. An
// entry that carries no data (an AI component planned without one, or an
// entry with only one of offset and size) is planned empty: the partition
// is erased, nothing is read from the package and CRC 0 is expected.
void plan_numbers(Plan* plan, const UpfwHeader& header) {
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    const UpfwEntry& source = header.entries[slot];
    if (!plan->planned[slot] || !upfw_entry_has_data(source)) continue;
    PlanEntry& entry = plan->entries[slot];
    entry.offset = source.offset;
    entry.size = source.size;
    entry.flag = source.flag;
    entry.addr = source.addr;
    entry.version = source.version;
    entry.date = source.date;
    plan->crcs[slot] = source.crc32;
  }
}

// Everything that can be known before the first erase is checked first: a
// component that cannot fit its partition (bad blocks counted) must not
// find uboot or the other bank's kernel already rewritten. The codes are
// the writer's, with its bit and its component's.
//
// Then the pages: the read-back stops only when it has read exactly the
// component's size, so a component that is not a whole number of the
// partition's pages is read on to the partition's end and can never prove
// its CRC. It is refused here with the code its read-back would end with
// (the CRC mismatch and its component's bit), before anything is erased.
RunOutcome check_planned_fit(Plan* plan) {
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    if (!plan->planned[slot]) continue;
    const WriteError rc = nand_check_fit(plan->platform, &plan->entries[slot], &plan->fits[slot]);
    if (rc != WriteError::kNone) {
      plan->failed_slot = slot;
      return RunOutcome::component_failed(slot_component(slot), rc);
    }
  }
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    const uint32_t size = plan->entries[slot].size;
    const uint32_t page_size = plan->fits[slot].page_size;
    if (!plan->planned[slot] || page_size == 0 || size % page_size == 0) continue;
    fprintf(stderr, "Image %u bytes, NAND page %u bytes: not a whole number of pages\n", size, page_size);
    plan->failed_slot = slot;
    return RunOutcome::component_failed(slot_component(slot), VerifyError::kNotWholePages);
  }
  return RunError::kNone;
}

// uboot has no second bank, so its bytes are read from the package once,
// proved in memory and written from that copy: a package changed in place
// after the integrity check cannot put unproved bytes into it. A signed
// package's AI image, also written in place, is held the same way, and
// both must be the bytes the signature covers. The fit test has bounded
// the size by the partition's good pages.
RunError load_image(int fd, Plan* plan, int slot, const UpfwEntry& source) {
  const PlanEntry& entry = plan->entries[slot];
  plan->images[slot] = malloc_owned<uint8_t>(entry.size);
  uint8_t* image = plan->images[slot].get();
  if (image == nullptr) {
    fputs("Alloc bootloader buffer fail.\n", stderr);
    return RunError::kImageShort;
  }
  uint32_t done = 0;
  while (done < entry.size) {
    const ssize_t n =
        plan->platform.pread(fd, image + done, entry.size - done, static_cast<off_t>(entry.offset) + done);
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the package ends inside the component
      perror("read output imager");
      fputs("Verify update firmware faild!\n", stderr);
      return RunError::kImageUnreadable;
    }
    done += static_cast<uint32_t>(n);
  }
  if (crc32_update(0, image, entry.size) != plan->crcs[slot] ||
      (plan->signed_bytes != nullptr && !upfw_binding_holds(plan->signed_bytes->binding[slot], image, entry.size))) {
    fprintf(stderr, "check_img_crc %s failed\n", source.name);
    fputs("Verify update firmware faild!\n", stderr);
    return RunError::kImageMismatch;
  }
  return RunError::kNone;
}

RunError load_images(int fd, Plan* plan, const UpfwHeader& header) {
  for (int slot : {SLOT_BLD, SLOT_BLD2, SLOT_AI}) {
    if (!plan->planned[slot]) continue;
    if (slot == SLOT_AI && (plan->signed_bytes == nullptr || !upfw_entry_has_data(header.entries[slot]))) continue;
    const RunError rc = load_image(fd, plan, slot, header.entries[slot]);
    if (rc != RunError::kNone) {
      plan->failed_slot = slot;
      return rc;
    }
  }
  return RunError::kNone;
}

// Writes and proves one component; success or its failure with its bit.
RunOutcome install_component(int fd, Plan* plan, int slot, PartTable* table, ProgressReporter* progress) {
  PlanEntry* entry = &plan->entries[slot];
  const uint8_t* image = plan->images[slot].get();
  print_component(*entry, slot);

  progress_enter(progress, ProgressPhase::kWrite, slot, entry->name);
  // A cache that cannot be dropped only costs memory: the write goes on.
  (void)clean_memory(plan->platform);
  const WriteError written =
      nand_flash_write_file(plan->platform, ComponentSource{fd, image}, entry, &plan->page, progress);
  if (written != WriteError::kNone) return RunOutcome::component_failed(slot_component(slot), written);
  progress_enter(progress, ProgressPhase::kReadBack, slot, entry->name);
  (void)clean_memory(plan->platform);
  // What was streamed from the package is proved on flash against the
  // signed bytes; what was held in memory was proved before the erase.
  const bool streamed = image == nullptr && entry->size != 0;
  const UpfwBinding* binding = plan->signed_bytes != nullptr && streamed ? &plan->signed_bytes->binding[slot] : nullptr;
  return RunOutcome::component_failed(slot_component(slot),
                                      nand_flash_verify(plan->env, entry, plan->crcs[slot], table, binding, progress));
}

RunOutcome write_planned(int fd, Plan* plan, PartTable* table, ProgressReporter* progress) {
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    if (!plan->planned[slot]) continue;
    const RunOutcome result = install_component(fd, plan, slot, table, progress);
    if (!result.ok()) return result;
  }
  return RunError::kNone;
}

// The bytes each phase will move, first from the header (every component
// proved; the firmware slots written and read back), then from the plan.
void expect_from_header(const UpfwPackage* package, ProgressReporter* progress) {
  UpfwHeader header{};
  if (!progress_on(progress) || upfw_header_read(package, &header) != PackageError::kNone) return;
  uint64_t all = 0;
  uint64_t firmware = 0;
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    if (!upfw_entry_has_data(header.entries[slot])) continue;
    all += header.entries[slot].size;
    if (slot != SLOT_CMD && slot != SLOT_TOOL) firmware += header.entries[slot].size;
  }
  progress_expect(progress, ProgressPhase::kIntegrity, all);
  progress_expect(progress, ProgressPhase::kWrite, firmware);
  progress_expect(progress, ProgressPhase::kReadBack, firmware);
}

void expect_from_plan(const Plan& plan, ProgressReporter* progress) {
  uint64_t planned = 0;
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    if (plan.planned[slot]) planned += plan.entries[slot].size;
  }
  progress_expect(progress, ProgressPhase::kWrite, planned);
  progress_expect(progress, ProgressPhase::kReadBack, planned);
}

// Everything up to the writes: package proof, records, devices, the boot
// arguments edited in memory and the plan.
RunOutcome prepare_run(const UpfwPackage* package, int bank, UpfwHeader* header, PartTable* table, BootTexts* texts,
                       Plan* plan, ProgressReporter* progress) {
  expect_from_header(package, progress);
  progress_enter(progress, ProgressPhase::kIntegrity);
  const CrcCheck proof = check_img_crc(package);
  plan->failed_slot = proof.failed_slot;
  if (proof.error != PackageError::kNone) {
    fputs("Verify update firmware faild!\n", stderr);
    return RunError::kPackageCorrupt;
  }
  if (image_get_header_info(package, header) != PackageError::kNone) {
    fputs("image_get_header_info faild!\n", stderr);
    return RunError::kHeaderUnreadable;
  }
  progress_phase_done(progress);
  progress_enter(progress, ProgressPhase::kPlan);
  puts("Get old ptb information!");
  flprog_get_part_table(plan->env, table);
  texts->bootargs = boot_text_copy(plan->env, "bootargs");
  texts->bootcmd = boot_text_copy(plan->env, "bootcmd");
  if (texts->bootargs == nullptr || texts->bootcmd == nullptr) {
    fputs("Alloc boot arguments fail.\n", stderr);
    return RunError::kBootTextsShort;
  }
  puts("Get mtd device information!");
  MtdDevice devices[kPartCount];
  if (get_mtd_info(plan->platform, devices) != MtdError::kNone) {
    fputs("get_mtd_info faild!\n", stderr);
    return RunError::kNoMtd;
  }
  RunError rc = switch_fs_bank(texts->bootargs.get(), bank);
  if (rc == RunError::kNone) rc = switch_kernel_bank(texts->bootcmd.get(), bank);
  if (rc != RunError::kNone) return rc;
  drop_ip_setting(texts->bootargs.get());
  rc = make_plan(plan, *header, *table, devices, bank);
  if (rc != RunError::kNone) return rc;
  plan_numbers(plan, *header);
  expect_from_plan(*plan, progress);
  if (package->crcs.known) plan->signed_bytes = &package->crcs;
  const RunOutcome fit = check_planned_fit(plan);
  if (!fit.ok()) return fit;
  return load_images(package->fd, plan, *header);
}

// The installed record of a partition by name; nullptr when the table has
// none of that name.
const PartRecord* installed_record(const PartTable& table, const char* name) {
  for (const PartRecord& r : table.records) {
    if (r.name[0] != '\0' && strcmp(r.name, name) == 0) return &r;
  }
  return nullptr;
}

// What prepare_run planned, component by component; a step that refused
// leaves the components it did not reach out (or their pages unknown).
void report_plan(const Plan& plan, const PartTable& table, int bank, PlanReport* report) {
  report->running_bank = bank;
  report->slot = plan.failed_slot;
  report->count = 0;
  for (int slot = SLOT_BLD; slot < kUpfwEntryCount; ++slot) {
    if (!plan.planned[slot]) continue;
    const PlanEntry& e = plan.entries[slot];
    const PartitionFit& fit = plan.fits[slot];
    PlannedComponent& c = report->components[report->count++];
    c = PlannedComponent{};
    c.slot = slot;
    copy_text(c.partition, sizeof c.partition, e.name);
    copy_text(c.device, sizeof c.device, e.dev);
    c.size = e.size;
    c.page_size = fit.page_size;
    c.needed_pages = fit.needed_pages;
    c.good_pages = fit.good_pages;
    const PartRecord* record = installed_record(table, e.name);
    c.installed = record != nullptr;
    c.installed_version = record != nullptr ? record->ver : 0;
    c.new_version = e.version;
  }
}

void print_plan(const PlanReport& report) {
  const int bank = report.running_bank;
  printf("Plan: running bank %d, new kernel and root filesystem go to bank %d\n", bank, bank == 1 ? 2 : 1);
  for (int i = 0; i < report.count; ++i) {
    const PlannedComponent& c = report.components[i];
    char before[kVersionTextSize] = "none";
    char after[kVersionTextSize];
    if (c.installed) format_version(before, sizeof before, c.installed_version);
    format_version(after, sizeof after, c.new_version);
    printf("Plan: %-6s %-12s size %u bytes, ", c.partition, c.device, c.size);
    if (c.page_size == 0) {
      printf("pages not counted");
    } else {
      printf("%llu of %llu good pages (%u bytes each)", static_cast<unsigned long long>(c.needed_pages),
             static_cast<unsigned long long>(c.good_pages), c.page_size);
    }
    printf(", version %s -> %s\n", before, after);
  }
}

// The one write that moves the boot texts to the new bank. A signed run
// takes the bank off the unproved banks in it; a trial (trial_limit boots)
// adds its way back in it: altbootcmd with the previous bank's own boot
// texts, bootlimit, bootcount 0 and upgrade_available 1. No power cut
// leaves the new bank named without that way back. kNotStored also when
// memory is short for the previous boot texts (nothing written then).
RecordError switch_write(EnvStore& env, const BootTexts& texts, int target, bool signed_run, uint32_t trial_limit) {
  if (trial_limit == 0) {
    return signed_run ? boot_texts_write_proved(env, texts.bootargs.get(), texts.bootcmd.get(), target)
                      : boot_texts_write(env, texts.bootargs.get(), texts.bootcmd.get());
  }
  const MallocPtr<char> prev_args = boot_text_copy(env, "bootargs");
  const MallocPtr<char> prev_cmd = boot_text_copy(env, "bootcmd");
  if (prev_args == nullptr || prev_cmd == nullptr) return RecordError::kNotStored;
  char limit_text[4];
  EnvSetting trial[kTrialSwitchSettings];
  const size_t n = trial_switch_settings(trial_limit, prev_args.get(), prev_cmd.get(), limit_text, trial);
  return boot_texts_write_also(env, texts.bootargs.get(), texts.bootcmd.get(), signed_run ? target : 0, trial, n);
}

// The plan and the boot texts live here: whatever step ends the run, the
// buffers they hold go with them.
RunOutcome run_update(EnvStore& env, const UpfwPackage* package, ProgressReporter* progress, uint32_t trial_limit) {
  Plan plan(env);
  BootTexts texts;
  const int bank = current_fs_index(env.platform);
  puts("\n\nstart UPFW_run_update\n");
  printf("Verify image %s \n", package->path);

  UpfwHeader header{};
  PartTable table{};
  RunOutcome rc = prepare_run(package, bank, &header, &table, &texts, &plan, progress);
  if (!rc.ok()) return rc;
  // On a camera that trusts keys, the bank about to be written is named
  // unproved before its first erase and taken off only in the write that
  // moves the boot texts to it: bytes that fail their proof (the file's
  // stamp cannot see writes through a shared mapping) or a power loss
  // halfway leave it named, and the bank switch refuses it.
  const int target = bank == 1 ? 2 : 1;
  const bool signed_run = plan.signed_bytes != nullptr;
  if (signed_run && bank_mark_unproved(env, target) != RecordError::kNone) {
    fprintf(stderr, "Cannot mark bank %d unproved before writing it!\n", target);
    return RunError::kUnprovedMarkWrite;
  }

  progress_enter(progress, ProgressPhase::kAiRelease);
  // A mount that stays is logged and its services stopped; the run goes on.
  (void)release_ai_partition(env.platform);
  rc = write_planned(package->fd, &plan, &table, progress);
  if (!rc.ok()) return rc;
  progress_enter(progress, ProgressPhase::kEnvironment);
  const RecordError written = switch_write(env, texts, target, signed_run, trial_limit);
  if (written != RecordError::kNone) {
    fputs("set boot args  faild!\n", stderr);
    return RunError::kBootArgsWrite;
  }
  puts("\n\n end UPFW_run_update \n");
  return RunError::kNone;
}

}  // namespace

int current_fs_index(Platform& p) {
  char cmdline[1024];
  if (!read_text(p, kCmdlinePath, cmdline, sizeof cmdline - 1)) {
    perror("open /proc/cmdline");
    return -1;
  }
  if (strstr(cmdline, "ubi.mtd=fs1") != nullptr) return 1;
  if (strstr(cmdline, "ubi.mtd=fs2") != nullptr) return 2;
  return -1;
}

RunOutcome UPFW_run_update(EnvStore& env, const UpfwPackage* package, ProgressReporter* progress,
                           uint32_t trial_limit) {
  return run_update(env, package, progress, trial_limit);
}

// The installation's own steps up to its first erase (prepare_run), then
// the report: the verdict is the installation's by construction.
RunOutcome UPFW_plan_update(EnvStore& env, const UpfwPackage* package, PlanReport* report) {
  Plan plan(env);
  BootTexts texts;
  const int bank = current_fs_index(env.platform);
  printf("Plan image %s \n", package->path);
  UpfwHeader header{};
  PartTable table{};
  const RunOutcome rc = prepare_run(package, bank, &header, &table, &texts, &plan, nullptr);  // no progress document
  fflush(stderr);
  PlanReport own{};
  PlanReport* r = report != nullptr ? report : &own;
  report_plan(plan, table, bank, r);
  r->cause = rc.cause();
  print_plan(*r);
  return rc;
}
