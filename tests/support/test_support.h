// Shared helpers for the tests: output capture and a fixture that starts
// every test with a clean process state on a fresh fake platform.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "support/process_reset.h"

// Redirects standard output and standard error (the file descriptors, so
// child output and perror() are caught too) into temporary files. With
// merged = true both go to one file, which keeps their relative order.
class OutputCapture {
 public:
  explicit OutputCapture(bool merged = false);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Stops capturing (idempotent) and returns what was written.
  std::string out();
  std::string err();

 private:
  void stop();
  bool merged_;
  bool active_ = true;
  int saved_out_ = -1, saved_err_ = -1;
  FILE* out_file_ = nullptr;
  FILE* err_file_ = nullptr;
  std::string out_text_, err_text_;
};

// Builds argv for update_main from a list of words.
class Args {
 public:
  Args(std::initializer_list<std::string> words);
  explicit Args(const std::vector<std::string>& words);
  int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest();
  ~PlatformTest() override;
  FakePlatform fake;
};
