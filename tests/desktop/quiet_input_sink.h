// A player of the viewer's input that takes every record and plays none: for host sessions that
// play input as far as the program can tell, in tests that must not type into the display they
// share with other tests.
#pragma once

#include <memory>

#include <desktop/host/input/input_records.h>

namespace kelvora::testing {

class QuietInputSink final : public InputSink {
 public:
  void send(const InputRecord&) override {}
};

inline std::unique_ptr<InputSink> quiet_input_sink() { return std::make_unique<QuietInputSink>(); }

}  // namespace kelvora::testing
