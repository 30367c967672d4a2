#pragma once

// The one JSON form of a family and of its roster entries. The family's row hash and the
// authority signatures that admit it are computed over the value form without
// `persist_row_hash`, so the member set is part of the format: an absent or empty member is
// left out, never written as null, and `consensus_protocol_entrenched` is written even when
// false.
//
// Members the record does not declare (the flat payload's `authority_key_id` and signatures
// among them) are skipped on reading and so never written back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/family.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::FamilyMember> =
    table<records::FamilyMember>("FamilyMember", required("key_id", &records::FamilyMember::key_id),
                                 required("joined_at", &records::FamilyMember::joined_at),
                                 optional_omitted("role", &records::FamilyMember::role));

template <>
inline constexpr auto fields<records::Family> = table<records::Family>(
    "Family", required("family_key_id", &records::Family::family_key_id),
    required("family_name", &records::Family::family_name),
    required("members", &records::Family::members),
    required("founded_at", &records::Family::founded_at),
    required("consensus_protocol", &records::Family::consensus_protocol),
    defaulted("consensus_protocol_entrenched", &records::Family::consensus_protocol_entrenched),
    optional_omitted("dissolved_at", &records::Family::dissolved_at),
    defaulted_omitted("prev_head_digest", &records::Family::prev_head_digest),
    defaulted_omitted("charter_digest", &records::Family::charter_digest),
    required("persist_row_hash", &records::Family::persist_row_hash));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// *_text and *_bytes readers take a whole document; the byte readers check UTF-8. The Reader
// overload reads one family where the reader stands, for records that embed one.
records::Family read_family(base::json::Reader& reader);
records::Family read_family_text(std::string_view text);
records::Family read_family_bytes(std::span<const std::uint8_t> bytes);
records::Family read_family_bytes(std::string_view bytes);
records::Family read_family(const base::json::Value& value);

// Compact text in table order (appended to `out`), and a tree ordered by key, the form the
// signing value and the row hash start from.
void write_family(const records::Family& family, std::string& out);
std::string write_family(const records::Family& family);
base::json::Value family_value(const records::Family& family);

// One roster entry, and a whole roster as the JSON array the stores keep.
records::FamilyMember read_family_member_text(std::string_view text);
records::FamilyMember read_family_member(const base::json::Value& value);
std::string write_family_member(const records::FamilyMember& member);
base::json::Value family_member_value(const records::FamilyMember& member);

std::vector<records::FamilyMember> read_family_members_text(std::string_view text);
std::vector<records::FamilyMember> read_family_members(const base::json::Value& value);
std::string write_family_members(const std::vector<records::FamilyMember>& members);
base::json::Value family_members_value(const std::vector<records::FamilyMember>& members);

}  // namespace fenra::codecs
