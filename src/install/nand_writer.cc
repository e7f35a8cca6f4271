// Copies one package component into a raw NAND partition page by page,
// skipping the erase blocks that the flash marks bad.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "common/scoped.h"
#include "install/install.h"
#include "install/nand_common.h"
#include "install/progress.h"
#include "platform/mtd.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

constexpr char kMarkerPath[] = "/mnt/nand3/update.txt";
constexpr char kMarkerText[] = "11111111111111\n";

// What one write has open, and the platform it was opened through; every
// return closes all of it, the marker first (members close in reverse
// order). The package belongs to the run and stays open.
struct WriteFiles {
  explicit WriteFiles(Platform& p) : platform(p) {}
  Platform& platform;
  PlatformFd flash;
  PlatformFd marker;
};

// Other software on the camera watches this file to learn that the flash is
// being rewritten; it is emptied and stamped at the start of every write.
int open_marker(Platform& p) {
  const int fd = p.open(kMarkerPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd >= 0) (void)p.write(fd, kMarkerText, sizeof kMarkerText - 1);
  return fd;
}

void mark_bad_block_failure(const WriteFiles& files, MtdError error) {
  if (!files.marker.valid()) return;
  char line[64];
  // The number is what the failed request returned: -1 for any failure.
  const int n = snprintf(line, sizeof line, "ioctl get bad block==ret:%d\n", result_code(error));
  if (n > 0) (void)files.platform.write(files.marker.get(), line, static_cast<size_t>(n));
}

// The run's page buffer, taken on its first write and cleared for each
// one; nullptr when memory is short.
uint8_t* take_page_buffer(WriterPage* page) {
  if (page->bytes == nullptr) page->bytes = malloc_owned<uint8_t>(kMaxPageSize);
  if (page->bytes != nullptr) memset(page->bytes.get(), 0, kMaxPageSize);
  return page->bytes.get();
}

// Bad blocks are counted before anything is erased: uboot has no second
// bank, so a component that cannot fit must be refused while the partition
// still holds the old bootloader. The last partial page counts as a page.
WriteError check_fit(const WriteFiles& files, const MtdInfoUser& info, uint32_t size, PartitionFit* fit = nullptr) {
  uint64_t good_pages = 0;
  const MtdError answer = nand_count_good_pages(files.platform, files.flash.get(), info, &good_pages);
  if (answer != MtdError::kNone) {
    mark_bad_block_failure(files, answer);
    perror("ioctl get bad block");
    return WriteError::kBadBlockQuery;
  }
  const uint64_t needed_pages = (static_cast<uint64_t>(size) + info.writesize - 1) / info.writesize;
  if (fit != nullptr) {
    fit->needed_pages = needed_pages;
    fit->good_pages = good_pages;
  }
  if (needed_pages > good_pages) {
    fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n",
            static_cast<int32_t>(size), static_cast<int>(info.writesize), info.oobsize, info.size);
    fputs("Input file does not fit into device!\n", stderr);
    return WriteError::kDoesNotFit;
  }
  return WriteError::kNone;
}

WriteError erase_partition(Platform& p, const char* dev) {
  char command[96];
  snprintf(command, sizeof command, "/usr/sbin/flash_erase %s 0 0", dev);
  if (p.system(command) != 0) {
    fputs("Fail on erase mtd device!\n", stderr);
    return WriteError::kEraseFailed;
  }
  return WriteError::kNone;
}

// Component bytes at position (counted from the component's start): from the
// copy in memory, or read from the package.
ssize_t read_component(Platform& p, const ComponentSource& source, const PlanEntry* entry, uint8_t* page, size_t length,
                       uint64_t position) {
  if (source.image != nullptr) {
    memcpy(page, source.image + position, length);
    return static_cast<ssize_t>(length);
  }
  return p.pread(source.package_fd, page, length, static_cast<off_t>(entry->offset + position));
}

// The page loop. *remaining counts the component bytes not yet written.
WriteError write_pages(const WriteFiles& files, const MtdInfoUser& info, uint8_t* page, const ComponentSource& source,
                       const PlanEntry* entry, int64_t* remaining, ProgressReporter* progress) {
  PageWalk walk = kPageWalkStart;
  uint64_t position = 0;
  while (*remaining != 0 && walk.cursor < info.size) {
    const MtdError answer = nand_skip_bad_blocks(files.platform, files.flash.get(), info, &walk);
    if (answer != MtdError::kNone) {
      mark_bad_block_failure(files, answer);
      perror("ioctl get bad block");
      return WriteError::kBadBlockQuery;
    }
    size_t length = info.writesize;
    if (*remaining < static_cast<int64_t>(info.writesize)) {
      length = static_cast<size_t>(*remaining);
      memset(page + length, 0xFF, info.writesize - length);
    }
    const ssize_t got = read_component(files.platform, source, entry, page, length, position);
    if (got != static_cast<ssize_t>(length)) {
      if (got == 0) {
        fputs("read file return 0 size!\n", stderr);
        break;
      }
      fputs("File I/O error on input file.\n", stderr);
      return WriteError::kInputError;
    }
    const ssize_t put = files.platform.pwrite(files.flash.get(), page, info.writesize, static_cast<off_t>(walk.cursor));
    if (put != static_cast<ssize_t>(info.writesize)) {
      fputs("Pwrite file to mtd fail.\n", stderr);
      return WriteError::kFlashWrite;
    }
    *remaining -= static_cast<int64_t>(length);
    nand_advance_cursor(&walk, info.writesize);
    position += info.writesize;
    progress_advance(progress, length);
  }
  return WriteError::kNone;
}

// Opens the partition's device and accepts its geometry; the device stays
// open in files->flash.
WriteError open_partition(const PlanEntry* entry, WriteFiles* files, MtdInfoUser* info) {
  files->flash.reset(files->platform, files->platform.open(entry->dev, O_RDWR));
  if (!files->flash.valid()) {
    perror("open flash");
    return WriteError::kOpenFlash;
  }
  if (mtd_get_info(files->platform, files->flash.get(), info) != MtdError::kNone) {
    perror("MEMGETINFO");
    return WriteError::kGetInfo;
  }
  if (!nand_geometry_ok(*info)) {
    fputs("Unknown flash (not normal NAND)\n", stderr);
    return WriteError::kUnknownFlash;
  }
  return WriteError::kNone;
}

WriteError write_component(const ComponentSource& source, const PlanEntry* entry, WriterPage* writer_page,
                           WriteFiles* files, ProgressReporter* progress) {
  puts("nand_flash_write_file===");
  files->marker.reset(files->platform, open_marker(files->platform));

  MtdInfoUser info{};
  WriteError rc = open_partition(entry, files, &info);
  if (rc != WriteError::kNone) return rc;
  if (source.image == nullptr && source.package_fd < 0) {
    fputs("open input file.\n", stderr);
    return WriteError::kOpenInput;
  }

  rc = check_fit(*files, info, entry->size);
  if (rc != WriteError::kNone) return rc;
  // Taken before the erase, so that a process short of memory leaves the
  // partition as it was.
  uint8_t* page = take_page_buffer(writer_page);
  if (page == nullptr) {
    fputs("Alloc page buffer fail.\n", stderr);
    return WriteError::kNoPageBuffer;
  }
  rc = erase_partition(files->platform, entry->dev);
  if (rc != WriteError::kNone) return rc;

  int64_t remaining = entry->size;
  rc = write_pages(*files, info, page, source, entry, &remaining, progress);
  if (rc != WriteError::kNone) return rc;
  // Closed before the sync, so that it also covers what the close flushes.
  files->marker.reset();
  files->flash.reset();
  if (remaining > 0) {
    fputs("Data was only partially written due to error\n", stderr);
    return WriteError::kPartial;
  }
  files->platform.sync();
  return WriteError::kNone;
}

}  // namespace

WriteError nand_flash_write_file(Platform& p, const ComponentSource& source, const PlanEntry* entry, WriterPage* page,
                                 ProgressReporter* progress) {
  WriteFiles files(p);
  return write_component(source, entry, page, &files, progress);
}

WriteError nand_check_fit(Platform& p, const PlanEntry* entry, PartitionFit* fit) {
  WriteFiles files(p);
  MtdInfoUser info{};
  *fit = PartitionFit{};
  WriteError rc = open_partition(entry, &files, &info);
  if (rc == WriteError::kNone) {
    fit->page_size = info.writesize;
    rc = check_fit(files, info, entry->size, fit);
  }
  return rc;
}

bool clean_memory(Platform& p) {
  if (p.system("echo 3 > /proc/sys/vm/drop_caches") != 0) {
    fputs("clean memory error!\n", stderr);
    return false;
  }
  (void)p.system("sync");
  return true;
}
