#pragma once

// A cursor over a parsed JSON value with the reading surface of json::Reader, so that one record
// walk serves text, bytes and values alike. Scalars are judged by the text reader itself (over
// the scalar's compact text), so a value read fails with the same texts as the text read, only
// without a position. Unlike the text reader it keeps no nesting budget: the value was already
// built, and the walk's depth follows the record tables, not the data.
//
// Borrows the value: it must outlive the source. One thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::codecs::detail {

// "invalid length <n>, expected fewer elements in array": a parsed array longer than the record,
// tuple or variant read from it. The one text of that refusal, whatever reads the value.
std::string surplus_elements(std::size_t length);

class ValueSource {
 public:
  explicit ValueSource(const base::json::Value& root) : current_(&root) {}

  base::json::Token peek_value() const;

  void begin_object(std::string_view expected = "a map");
  std::optional<std::string_view> next_key();
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();

  std::string_view read_string_view(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  bool take_null();
  double read_f64(std::string_view expected = "f64");
  template <typename Int>
  Int read_integer() {
    return with_scalar_reader([](base::json::Reader& r) { return r.read_integer<Int>(); });
  }

  void skip_value() {}
  base::json::Value read_value() const { return *current_; }

  [[nodiscard]] ValueReadError invalid_type(std::string_view expected) const;
  [[nodiscard]] ValueReadError error(std::string text) const;

  // Closes a record's array form after its last field: further elements fail with an invalid
  // length (the element count) expecting "fewer elements in array", rather than the text
  // reader's "trailing characters".
  void end_record_array(std::string_view expected_length);

 private:
  struct Frame {
    const base::json::Value* container;
    std::size_t next;
  };

  // The current value's compact text: a scalar as written, a container as an empty one (the
  // reader describes a container from its first byte and never enters it here).
  std::string scalar_text() const;

  template <typename Fn>
  auto with_scalar_reader(Fn&& fn) const {
    std::string text = scalar_text();
    base::json::Reader reader(text);
    try {
      return fn(reader);
    } catch (const base::json::ParseError& e) {
      throw ValueReadError(e.kind(), e.message());
    }
  }

  const base::json::Value* current_;
  std::vector<Frame> stack_;
};

}  // namespace fenra::codecs::detail
