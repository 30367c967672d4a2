#pragma once

// A value kind for a member held as the exact JSON text it was read with (a message body whose
// bytes must go back out as they came in). Read from text: the value's characters from its first
// to its last, inner spacing included, after checking it as strictly as any value. Read from a
// parsed value: its compact text. Written into text unchanged; into a value tree parsed, so its
// objects come out ordered by key and its spacing is gone.
//
// Reading from text needs the text itself, which json::Reader does not lend: such records are
// read through SourceTextReader, a Reader that keeps a view of its input.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::codecs {

namespace detail {
class ValueSource;
}  // namespace detail

struct RawJson {};

class SourceTextReader : public base::json::Reader {
 public:
  SourceTextReader(std::string_view text, base::json::ReaderOptions options)
      : base::json::Reader(text, options), text_(text) {}
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;  // borrowed, like the Reader's own
};

std::string read_kind(SourceTextReader& reader, RawJson);
std::string read_kind(detail::ValueSource& source, RawJson);
void write_kind(std::string& out, RawJson, const std::string& text);
// Throws json::ParseError when the held text is not one JSON value.
base::json::Value kind_value(RawJson, const std::string& text);

}  // namespace fenra::codecs
