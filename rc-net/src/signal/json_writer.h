// A small writer of compact JSON into a text buffer, used for the signalling messages.
//
// Members are written in the order the caller gives them; no blanks or line breaks. Strings
// escape only the quotation mark, the backslash and control characters; everything else,
// "/" and non-ASCII included, is copied unchanged. A string that is not valid UTF-8 marks
// the writer as failed instead of producing text no reader would accept.
#pragma once

#include <string>
#include <string_view>

namespace rc_net::detail {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object() { separate(); out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { separate(); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }

  void key(std::string_view name);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  // Copies text that is already JSON (one complete value).
  void raw(std::string_view json);

  bool failed() const { return failed_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void quoted(std::string_view s);

  std::string out_;
  bool first_ = true;        // no value written yet at this nesting level
  bool after_key_ = false;   // the next value follows a name and its ":"
  bool failed_ = false;
};

}  // namespace rc_net::detail
