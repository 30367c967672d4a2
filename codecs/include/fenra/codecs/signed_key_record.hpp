#pragma once

// The JSON form of a signed key record: {"record":{...}}, the key record written by its own
// codec, so the text always begins with {"record":{ and ends with }}. The array form holds
// exactly the one key record. The key record sits two levels deep in the requests that carry a
// signed key record under a member also named `record`; neither level may be flattened.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::SignedKeyRecord> = table<records::SignedKeyRecord>(
    "SignedKeyRecord", required("record", &records::SignedKeyRecord::record));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// *_text and *_bytes readers take a whole document (only whitespace after it); the byte readers
// check UTF-8. The Reader overload reads one record where the reader stands.
records::SignedKeyRecord read_signed_key_record(base::json::Reader& reader);
records::SignedKeyRecord read_signed_key_record_text(std::string_view text);
records::SignedKeyRecord read_signed_key_record_bytes(std::span<const std::uint8_t> bytes);
records::SignedKeyRecord read_signed_key_record_bytes(std::string_view bytes);
records::SignedKeyRecord read_signed_key_record(const base::json::Value& value);

// A whole document holding a JSON array of signed key records (the built-in holder seed, peer
// answers); the first failing element fails the list.
std::vector<records::SignedKeyRecord> read_signed_key_records_text(std::string_view text);
std::vector<records::SignedKeyRecord> read_signed_key_records(const base::json::Value& value);

// Compact text (appended to `out`), and a tree ordered by key.
void write_signed_key_record(const records::SignedKeyRecord& record, std::string& out);
std::string write_signed_key_record(const records::SignedKeyRecord& record);
base::json::Value signed_key_record_value(const records::SignedKeyRecord& record);

}  // namespace fenra::codecs
