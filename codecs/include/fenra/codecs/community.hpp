#pragma once

// The JSON forms of a community, its roster entries and its signed versions. As for a family,
// the row hash and the authority signatures are computed over the community's value form
// without `persist_row_hash`, so absent and empty members are left out, never written as null.
// A signed community always writes `authority_key_id` and `scrub_signature_classical`, even
// empty, and nests its earlier versions in `lineage` to whatever depth the input carries: the
// text reader's nesting budget, not this codec, bounds that depth. The lineage length cap
// belongs to storage, not to reading.
//
// Members the records do not declare (a flat payload's authority signature and co-signatures
// beside a community's own members) are skipped on reading and so never written back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/recursive.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/records/community.hpp"

namespace fenra::codecs {

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// *_text and *_bytes readers take a whole document; the byte readers check UTF-8. A Reader
// overload reads one record where the reader stands, for records that embed one.
records::SignedCommunity read_signed_community(base::json::Reader& reader);
records::SignedCommunity read_signed_community_text(std::string_view text);
records::SignedCommunity read_signed_community_bytes(std::span<const std::uint8_t> bytes);
records::SignedCommunity read_signed_community_bytes(std::string_view bytes);
records::SignedCommunity read_signed_community(const base::json::Value& value);

// Compact text in table order (appended to `out`), and a tree ordered by key.
void write_signed_community(const records::SignedCommunity& signed_community, std::string& out);
std::string write_signed_community(const records::SignedCommunity& signed_community);
base::json::Value signed_community_value(const records::SignedCommunity& signed_community);

namespace detail {
// A lineage element inside a parsed value; the table's way into the value walk.
records::SignedCommunity read_signed_community(ValueSource& source);
}  // namespace detail

template <>
inline constexpr auto fields<records::CommunityMember> = table<records::CommunityMember>(
    "CommunityMember", required("key_id", &records::CommunityMember::key_id),
    required("joined_at", &records::CommunityMember::joined_at),
    optional_omitted("role", &records::CommunityMember::role));

template <>
inline constexpr auto fields<records::Community> = table<records::Community>(
    "Community", required("community_key_id", &records::Community::community_key_id),
    required("community_name", &records::Community::community_name),
    required("members", &records::Community::members),
    required("founded_at", &records::Community::founded_at),
    required("consensus_protocol", &records::Community::consensus_protocol),
    optional_omitted("policy_blob", &records::Community::policy_blob),
    defaulted_omitted("prev_head_digest", &records::Community::prev_head_digest),
    defaulted_omitted("charter_digest", &records::Community::charter_digest),
    required("persist_row_hash", &records::Community::persist_row_hash));

template <>
inline constexpr auto fields<records::SignedCommunity> = table<records::SignedCommunity>(
    "SignedCommunity", required("community", &records::SignedCommunity::community),
    defaulted("authority_key_id", &records::SignedCommunity::authority_key_id),
    defaulted("scrub_signature_classical", &records::SignedCommunity::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &records::SignedCommunity::scrub_signature_pqc),
    optional_omitted("supersede_proof", &records::SignedCommunity::supersede_proof),
    defaulted_omitted("cosignatures", &records::SignedCommunity::cosignatures),
    defaulted_omitted("lineage", &records::SignedCommunity::lineage,
                      list_of(Recursive<records::SignedCommunity>{
                          &read_signed_community, &detail::read_signed_community,
                          &write_signed_community, &signed_community_value})));

records::Community read_community(base::json::Reader& reader);
records::Community read_community_text(std::string_view text);
records::Community read_community_bytes(std::span<const std::uint8_t> bytes);
records::Community read_community_bytes(std::string_view bytes);
records::Community read_community(const base::json::Value& value);

void write_community(const records::Community& community, std::string& out);
std::string write_community(const records::Community& community);
base::json::Value community_value(const records::Community& community);

// One roster entry, and a whole roster as the JSON array the stores keep.
records::CommunityMember read_community_member_text(std::string_view text);
records::CommunityMember read_community_member(const base::json::Value& value);
std::string write_community_member(const records::CommunityMember& member);
base::json::Value community_member_value(const records::CommunityMember& member);

std::vector<records::CommunityMember> read_community_members_text(std::string_view text);
std::vector<records::CommunityMember> read_community_members(const base::json::Value& value);
std::string write_community_members(const std::vector<records::CommunityMember>& members);
base::json::Value community_members_value(const std::vector<records::CommunityMember>& members);

}  // namespace fenra::codecs
