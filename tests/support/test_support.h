// Shared helpers for the tests: output capture and a fixture that gives
// every test a fresh fake platform and an environment made with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "env/env.h"
#include "fakes/fake_platform.h"
#include "package/upfw.h"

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

// Runs step (a callable taking UpfwPackage*) on the package at path,
// opened through p as a run opens it, and closed after it; returns what
// step returns.
template <typename Step>
auto with_package(Platform& p, const char* path, Step step) {
  UpfwPackage package(p);
  (void)upfw_package_open(path, &package);  // a failed open is reported by the step
  return step(&package);
}

// A fresh fake platform and the run's environment on it (nothing loaded),
// as update_main makes them.
class PlatformTest : public ::testing::Test {
 protected:
  // What a new run on the same camera starts with: a new environment on
  // the fake, nothing loaded (the old one goes as a run's does).
  void new_run() {
    env.~EnvStore();
    new (&env) EnvStore(fake);
  }

  FakePlatform fake;
  EnvStore env{fake};
};
