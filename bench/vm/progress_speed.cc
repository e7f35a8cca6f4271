// progress_speed FILE MIB
//
// The progress reporter's own work, timed on the guest apart from the
// flash, through the same code and platform as `update --progress FILE`:
//
//   reports   a MIB MiB installation's page reports (every 2 KiB page
//             written, then read back) to a reporter whose last document
//             is fresh, so that only the reporting and the clock readings
//             are timed (a document at most every 500 ms of the loop);
//   document  one progress document built and replaced (written aside,
//             renamed over FILE), timed over 200 of them.
//
// Prints
//   progress MIB REPORT_SECONDS DOCUMENTS_IN_THE_LOOP DOCUMENT_SECONDS
// A real installation's added time is then about REPORT_SECONDS plus the
// documents it wrote (the last document's seq) times DOCUMENT_SECONDS.
//
// Part of the performance benchmark run inside the virtual camera; built
// statically against the camera build's library by scripts/bench-install.sh.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "install/progress.h"
#include "package/upfw.h"

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr uint64_t kPage = 2048;
constexpr int kDocuments = 200;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || atol(argv[2]) <= 0) {
    fprintf(stderr, "usage: progress_speed FILE MIB\n");
    return 2;
  }
  const char* path = argv[1];
  const uint64_t bytes = static_cast<uint64_t>(atol(argv[2])) << 20;

  ProgressReporter r = progress_make(path);
  progress_expect(&r, ProgressPhase::kWrite, bytes);
  progress_expect(&r, ProgressPhase::kReadBack, bytes);
  progress_enter(&r, ProgressPhase::kWrite, SLOT_FS, "fs2");  // the first document
  const uint64_t first_seq = r.seq;
  const double t0 = now();
  for (uint64_t at = 0; at < bytes; at += kPage) progress_advance(&r, kPage);
  progress_phase_done(&r);
  progress_enter(&r, ProgressPhase::kReadBack, SLOT_FS, "fs2");
  for (uint64_t at = 0; at < bytes; at += kPage) progress_advance(&r, kPage);
  progress_phase_done(&r);
  const double reports = now() - t0;
  const uint64_t loop_documents = r.seq - first_seq;

  // A reporter that has written nothing yet writes at once.
  const double t1 = now();
  for (int i = 0; i < kDocuments; ++i) {
    ProgressReporter d = progress_make(path);
    progress_expect(&d, ProgressPhase::kWrite, bytes);
    progress_enter(&d, ProgressPhase::kWrite, SLOT_FS, "fs2");
  }
  const double document = (now() - t1) / kDocuments;
  printf("progress %s %.6f %llu %.6f\n", argv[2], reports, static_cast<unsigned long long>(loop_documents), document);
  return 0;
}
