/*
 * Turns a listing position into an opaque token and back. Encoding writes a JSON object with
 * `room` and `at` and wraps it in unpadded URL-safe base64. Decoding trims white space, undoes the
 * base64 and reads either that object or a shorter array form. Bad base64, bad JSON and a missing
 * room all end as an empty result, so a caller has one case of refusal to handle.
 */
#include "drive/drive_cursor.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/local_attestation.hpp"

namespace fenra::server::drive {

namespace {

namespace json = base::json;

// The UTF-8 forms of the white space code points beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The range takes in tab, line feed, vertical tab, form feed and carriage return, 0x09 to 0x0d.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space `text` starts (front) or ends (back) with, 0 for none.
std::size_t space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  // Whole encoded forms are compared, so a space of several bytes goes in one step and no other
  // character is cut in half.
  for (const std::string_view space : kWideSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

// The result points into `text`, so the caller's buffer must outlive it.
std::string_view trimmed(std::string_view text) {
  while (const std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

std::optional<records::AttestationCursor> read_at(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return codecs::read_attestation_cursor(reader);
}

DriveCursor read_cursor(json::Reader& reader) {
  DriveCursor cursor;
  // The array form is [room] or [room, at]; a missing or null second element leaves the cursor
  // without a position.
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element()) throw reader.error("missing room");
    cursor.room = reader.read_string();
    if (reader.next_element()) {
      cursor.at = read_at(reader);
      reader.end_array();
    }
    return cursor;
  }
  reader.begin_object();
  bool room = false;
  bool at = false;
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (*key == "room") {
      // A repeated field is refused rather than letting the last one win; unknown fields are
      // skipped.
      if (room) throw reader.error("duplicate field `room`");
      room = true;
      cursor.room = reader.read_string();
    } else if (*key == "at") {
      if (at) throw reader.error("duplicate field `at`");
      at = true;
      cursor.at = read_at(reader);
    } else {
      reader.skip_value();
    }
  }
  if (!room) throw reader.error("missing field `room`");
  return cursor;
}

}  // namespace

std::string encode_drive_cursor(const DriveCursor& cursor) {
  // The room goes through the JSON writer so that quotes and control characters in it are escaped;
  // the rest of the object is fixed text.
  std::string text = "{\"room\":" + json::write_compact(json::Value(cursor.room)) + ",\"at\":";
  if (cursor.at) {
    codecs::write_attestation_cursor(*cursor.at, text);
  } else {
    text += "null";
  }
  text += '}';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return base::base64_encode({bytes, text.size()}, base::Base64Alphabet::kUrlSafe,
                             base::Base64Padding::kUnpadded);
}

std::optional<DriveCursor> decode_drive_cursor(std::string_view token) {
  try {
    const std::vector<std::uint8_t> bytes = base::base64_decode(
        trimmed(token), base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
    const std::string text(bytes.begin(), bytes.end());
    json::Reader reader(text);
    DriveCursor cursor = read_cursor(reader);
    reader.finish();
    return cursor;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace fenra::server::drive
