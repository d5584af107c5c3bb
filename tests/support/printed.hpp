// The operator lines that a call prints, read back in tests once the process's writer of
// standard output has written them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "lib/process/streams.hpp"

namespace test {

template <class F>
std::string PrintedBy(F&& call) {
  ::testing::internal::CaptureStdout();
  std::forward<F>(call)();
  lib::process::flush_output(std::chrono::seconds(5));
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace test
