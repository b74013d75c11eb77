#pragma once

#include <stdexcept>

namespace rc_codec {

// A failure of the VP8 codec layer; what() is the text shown to the user and written to the log.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace rc_codec
