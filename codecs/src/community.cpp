/*
 * Converts signed communities, communities, single members and whole rosters between records and
 * JSON. Nearly every function hands a shared field table, or kRoster for a list of members, to a
 * generic walk, so the wire form is decided by the tables and not here. What varies is the input:
 * a streaming reader, text, raw bytes or an already parsed value.
 */
#include "fenra/codecs/community.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::Community;
using records::CommunityMember;
using records::SignedCommunity;

namespace {

// The list kind derived from the vector type, named once so that the text, value and write paths
// of a roster cannot drift apart.
constexpr auto kRoster = default_kind<std::vector<CommunityMember>>();

}  // namespace

// Takes a source the caller has already opened, so a walk over a larger value tree can read a
// signed community in the middle of it.
SignedCommunity detail::read_signed_community(ValueSource& source) {
  return read_record(source, fields<SignedCommunity>);
}

SignedCommunity read_signed_community(json::Reader& reader) {
  return detail::read_record(reader, fields<SignedCommunity>);
}

SignedCommunity read_signed_community_text(std::string_view text) {
  return detail::read_document(text, fields<SignedCommunity>, false);
}

// Views the same memory as characters and lets the string_view overload do the reading. The cast
// is allowed because char may alias any object; the caller's buffer must stay alive during the
// call.
SignedCommunity read_signed_community_bytes(std::span<const std::uint8_t> bytes) {
  return read_signed_community_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Passes true as the last argument where the text reader passes false, so the two are not
// interchangeable even though both take a string_view.
SignedCommunity read_signed_community_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<SignedCommunity>, true);
}

SignedCommunity read_signed_community(const json::Value& value) {
  return detail::read_tree(value, fields<SignedCommunity>);
}

void write_signed_community(const SignedCommunity& signed_community, std::string& out) {
  detail::write_record(fields<SignedCommunity>, signed_community, out);
}

// Hands a fresh string to the buffer overload, so both give the same text for the same record.
std::string write_signed_community(const SignedCommunity& signed_community) {
  std::string out;
  write_signed_community(signed_community, out);
  return out;
}

json::Value signed_community_value(const SignedCommunity& signed_community) {
  return detail::record_value(fields<SignedCommunity>, signed_community);
}

Community read_community(json::Reader& reader) {
  return detail::read_record(reader, fields<Community>);
}

Community read_community_text(std::string_view text) {
  return detail::read_document(text, fields<Community>, false);
}

// Same view as for the signed form: nothing is copied here, and the length comes from the span,
// not from a terminator.
Community read_community_bytes(std::span<const std::uint8_t> bytes) {
  return read_community_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Community read_community_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<Community>, true);
}

Community read_community(const json::Value& value) {
  return detail::read_tree(value, fields<Community>);
}

void write_community(const Community& community, std::string& out) {
  detail::write_record(fields<Community>, community, out);
}

std::string write_community(const Community& community) {
  std::string out;
  write_community(community, out);
  return out;
}

json::Value community_value(const Community& community) {
  return detail::record_value(fields<Community>, community);
}

CommunityMember read_community_member_text(std::string_view text) {
  return detail::read_document(text, fields<CommunityMember>, false);
}

CommunityMember read_community_member(const json::Value& value) {
  return detail::read_tree(value, fields<CommunityMember>);
}

std::string write_community_member(const CommunityMember& member) {
  std::string out;
  detail::write_record(fields<CommunityMember>, member, out);
  return out;
}

json::Value community_member_value(const CommunityMember& member) {
  return detail::record_value(fields<CommunityMember>, member);
}

// A roster is a list kind with no field table of its own, so it goes through read_whole_document
// and not read_document.
std::vector<CommunityMember> read_community_members_text(std::string_view text) {
  return detail::read_whole_document(text, kRoster);
}

// The source is a named local because read_kind walks it in place.
std::vector<CommunityMember> read_community_members(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kRoster);
}

std::string write_community_members(const std::vector<CommunityMember>& members) {
  std::string out;
  detail::write_kind(out, kRoster, members);
  return out;
}

json::Value community_members_value(const std::vector<CommunityMember>& members) {
  return detail::kind_value(kRoster, members);
}

}  // namespace fenra::codecs
