/*
 * Captures output by pointing descriptors 1 and 2 at temporary files, and builds argument vectors.
 * The first stop() restores the descriptors and reads the files back; later calls only return the
 * kept text.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string slurp(FILE* f) {
  std::string text;
  if (f == nullptr) return text;
  fflush(f);
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace

OutputCapture::OutputCapture(bool merged) : merged_(merged) {
  fflush(nullptr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  out_file_ = tmpfile();
  dup2(fileno(out_file_), 1);
  if (merged_) {
    dup2(fileno(out_file_), 2);
  } else {
    err_file_ = tmpfile();
    dup2(fileno(err_file_), 2);
  }
}

OutputCapture::~OutputCapture() { stop(); }

void OutputCapture::stop() {
  if (!active_) return;
  active_ = false;
  // Flushing before the descriptors are switched back keeps buffered text in the capture.
  fflush(nullptr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  out_text_ = slurp(out_file_);
  // In merged mode there is no error file, so this text stays empty.
  err_text_ = slurp(err_file_);
}

std::string OutputCapture::out() {
  stop();
  return out_text_;
}

std::string OutputCapture::err() {
  stop();
  return err_text_;
}

Args::Args(std::initializer_list<std::string> words) : Args(std::vector<std::string>(words)) {}

Args::Args(const std::vector<std::string>& words) : words_(words) {
  // The pointers refer to the copies in words_, so the Args object must outlive their use.
  for (auto& w : words_) ptrs_.push_back(w.data());
  ptrs_.push_back(nullptr);
}
