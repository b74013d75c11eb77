// Log lines for code that runs on detached threads: the function keeps the collection alive,
// so a thread that ends after its test has returned still writes somewhere valid.
#pragma once

#include <memory>

#include "capture_test_run.h"

namespace kelvora::testing {

inline LogFn shared_log(const std::shared_ptr<LogLines>& lines) {
  return [lines](std::string_view line) { lines->fn()(line); };
}

}  // namespace kelvora::testing
