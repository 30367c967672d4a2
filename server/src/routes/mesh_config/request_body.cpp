/*
 * Reads one JSON value from the body into the caller's member slots, choosing by its first token
 * between matching names and filling by position. Both ways store raw values; checking their types
 * is left to the caller. Slots must arrive empty, since a filled one is taken for a duplicate.
 */
#include "routes/mesh_config/request_body.hpp"

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::mesh_config {

namespace json = base::json;

void read_body_members(std::string_view body, std::span<BodyMember> members, std::size_t required,
                       std::string_view type_name) {
  json::Reader reader(body, json::ReaderOptions{true});
  const json::Token token = reader.peek_value();
  if (token == json::Token::Object) {
    reader.begin_object();
    while (const auto key = reader.next_key()) {
      BodyMember* member = nullptr;
      for (BodyMember& m : members) {
        if (m.name == *key) member = &m;
      }
      if (member == nullptr) {
        reader.skip_value();
        continue;
      }
      // An explicit null also fills the slot, so it satisfies a required member and a repeat after
      // it is refused.
      if (member->value) throw reader.error("duplicate field `" + std::string(member->name) + "`");
      member->value = reader.read_value();
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (!members[i].value) {
        throw reader.error("missing field `" + std::string(members[i].name) + "`");
      }
    }
  } else if (token == json::Token::Array) {
    reader.begin_array();
    std::size_t read = 0;
    bool closed = false;
    // `closed` records that next_element already met the end. With six slots and five elements the
    // sixth call ends the loop; with six elements the slots run out first and end_array must still
    // close the array.
    while (read < members.size()) {
      if (!reader.next_element()) {
        closed = true;
        break;
      }
      members[read++].value = reader.read_value();
    }
    if (!closed) reader.end_array();
    if (read < required) {
      throw reader.error("invalid length " + std::to_string(read) + ", expected " +
                         std::string(type_name) + " with " + std::to_string(members.size()) +
                         " elements");
    }
  } else {
    throw reader.invalid_type(type_name);
  }
  reader.finish();
}

}  // namespace fenra::server::routes::mesh_config
