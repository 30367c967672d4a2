#pragma once

// The JSON form of directory capsule requests (records::DirectoryOp), externally tagged:
//
//   {"LookupPublicKey":{"key_id":"k"}}   or   {"LookupPublicKey":["k"]}
//   {"ListAccordHolders":{}}             or   {"ListAccordHolders":[]}   (members ignored)
//   "ListAnnouncedPeers"                 or   {"ListAnnouncedPeers":null}
//
// Consumers write the compact form with every field in declaration order. The reader takes one
// whole request (only whitespace after it) and checks shapes only: text fields take any string,
// the empty one included. An unknown name fails with the unknown-variant text, which lists every
// declared request name in declaration order.
//
// Readers throw base::json::ParseError, whose what() ends " at line L column C". The capsule
// answers such a request with Err "directory op parse failure: " and that text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/records/directory_op.hpp"

namespace fenra::codecs {

// From text known to be UTF-8, and from outside bytes (strings checked to be UTF-8).
records::DirectoryOp read_directory_op_text(std::string_view text);
records::DirectoryOp read_directory_op_bytes(std::span<const std::uint8_t> bytes);
records::DirectoryOp read_directory_op_bytes(std::string_view bytes);

// Compact text, fields in declaration order.
void write_directory_op(const records::DirectoryOp& op, std::string& out);
std::string write_directory_op(const records::DirectoryOp& op);

}  // namespace fenra::codecs
