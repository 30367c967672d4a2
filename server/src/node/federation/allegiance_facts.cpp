/*
 * Converts allegiance facts, a list of attestation rows and a list of key records, to a JSON value
 * and back from a streaming reader. Writing builds one object from the two lists and then orders
 * its members. Reading looks at the first token to choose between the object form and the
 * two-element array form, and both forms hand each list to the same element reader. The result is
 * filled while the input is consumed, so an exception discards whatever was decoded up to then.
 */
#include "node/federation/allegiance_facts.hpp"

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/signed_key_record.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

namespace json = base::json;

constexpr std::string_view kName = "struct AllegianceFacts";

// The signed wrapper {"record": ...} or the bare record, which is the form the directory itself
// stores and the allegiance route writes.
records::SignedKeyRecord key_record_of(const json::Value& value) {
  // The size test matters: {"record": {...}} is taken as wrapped, while an object with "record"
  // and a second member goes to the bare reader.
  if (value.is_object() && value.as_object().size() == 1 && value.find("record") != nullptr) {
    return codecs::read_signed_key_record(value);
  }
  return records::SignedKeyRecord{codecs::read_key_record(value)};
}

void read_list(json::Reader& reader, bool key_records, AllegianceFacts& out) {
  if (reader.peek_value() != json::Token::Array) throw reader.invalid_type("a sequence");
  reader.begin_array();
  while (reader.next_element()) {
    // Each element is first read whole as a value, because telling a wrapped key record from a
    // bare one needs its member count.
    const json::Value item = reader.read_value();
    if (key_records) {
      out.key_records.push_back(key_record_of(item));
    } else {
      out.rows.push_back(records::SignedAttestation{codecs::read_attestation(item)});
    }
  }
}

}  // namespace

json::Value allegiance_facts_value(const std::vector<records::KeyRecord>& key_records,
                                   const std::vector<records::Attestation>& rows) {
  json::Array records_out;
  for (const records::KeyRecord& record : key_records) {
    records_out.push_back(codecs::key_record_value(record));
  }
  json::Array rows_out;
  for (const records::Attestation& row : rows) rows_out.push_back(codecs::attestation_value(row));
  json::Object facts;
  facts.push_back("key_records", json::Value(std::move(records_out)));
  facts.push_back("rows", json::Value(std::move(rows_out)));
  json::Value value(std::move(facts));
  // Ordering comes last, once both lists are in place, so that it covers the nested records as
  // well.
  codecs::detail::order_keys(value);
  return value;
}

AllegianceFacts read_allegiance_facts(json::Reader& reader) {
  AllegianceFacts out;
  const json::Token token = reader.peek_value();
  if (token == json::Token::Array) {
    reader.begin_array();
    std::size_t read = 0;
    // Position alone decides the meaning here: false reads the rows first, true the key records
    // second. For [[]] the rows list is read, the second element is missing, and the error says
    // "invalid length 1".
    for (const bool key_records : {false, true}) {
      if (!reader.next_element()) {
        throw reader.error("invalid length " + std::to_string(read) + ", expected " +
                           std::string(kName) + " with 2 elements");
      }
      read_list(reader, key_records, out);
      ++read;
    }
    reader.end_array();
    return out;
  }
  if (token != json::Token::Object) throw reader.invalid_type(kName);
  bool records_seen = false;
  bool rows_seen = false;
  reader.begin_object(kName);
  while (const auto key = reader.next_key()) {
    if (*key != "key_records" && *key != "rows") {
      reader.skip_value();
      continue;
    }
    const bool key_records = *key == "key_records";
    // Binds to the flag of the list named by this key, so setting it below makes a second
    // occurrence fail even when the first list was empty.
    bool& seen = key_records ? records_seen : rows_seen;
    if (seen) throw reader.error("duplicate field `" + std::string(*key) + "`");
    seen = true;
    read_list(reader, key_records, out);
  }
  return out;
}

}  // namespace fenra::server::routes::federation::peers
