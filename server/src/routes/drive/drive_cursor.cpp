/*
 * Turns a position in the drive listing into a text token and back. Encoding assembles the JSON by
 * hand, in the object form, and wraps it in base64; decoding undoes those steps and hands the text
 * to read_cursor, which takes either form. The read helpers report bad input by throwing, and
 * decode_drive_cursor turns that into an empty result.
 */
#include "routes/drive/drive_cursor.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/local_attestation.hpp"

namespace fenra::server::routes::drive {

namespace {

namespace json = base::json;

std::optional<records::AttestationCursor> read_at(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return codecs::read_attestation_cursor(reader);
}

DriveCursor read_cursor(json::Reader& reader) {
  DriveCursor cursor;
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element()) throw reader.error("missing room");
    cursor.room = reader.read_string();
    // A one-element array is accepted and leaves `at` empty, the same as an explicit null in
    // second place.
    if (reader.next_element()) {
      cursor.at = read_at(reader);
      reader.end_array();
    }
    return cursor;
  }
  reader.begin_object();
  // Flags record which members were seen, because an empty string is a value `room` may hold and
  // so cannot stand for a missing one.
  bool room = false;
  bool at = false;
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (*key == "room") {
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
  // The label goes through the JSON writer so that a quote or backslash in it is escaped and
  // cannot end the string early.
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
        routes::auth::text::trim(token), base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
    const std::string text(bytes.begin(), bytes.end());
    json::Reader reader(text);
    DriveCursor cursor = read_cursor(reader);
    reader.finish();
    return cursor;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace fenra::server::routes::drive
