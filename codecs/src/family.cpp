/*
 * Converts family records, single members and whole member lists between JSON and memory. Families
 * and members go through their field tables, while a list standing alone goes through one shared
 * kind, because it is not a record and has no table. Readers accept running input, text, bytes or
 * parsed values, and writers produce text or a JSON value.
 */
#include "fenra/codecs/family.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::Family;
using records::FamilyMember;

namespace {

// Used by the roster readers and writers alike, so what one side writes the other reads by the
// same rules.
constexpr auto kRoster = default_kind<std::vector<FamilyMember>>();

}  // namespace

Family read_family(json::Reader& reader) { return detail::read_record(reader, fields<Family>); }

Family read_family_text(std::string_view text) {
  return detail::read_document(text, fields<Family>, false);
}

// Views the same memory as characters and forwards to the string_view overload; nothing is copied,
// so the span need only last for the call.
Family read_family_bytes(std::span<const std::uint8_t> bytes) {
  return read_family_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Family read_family_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<Family>, true);
}

Family read_family(const json::Value& value) { return detail::read_tree(value, fields<Family>); }

// Appends, leaving earlier content of `out` in place.
void write_family(const Family& family, std::string& out) {
  detail::write_record(fields<Family>, family, out);
}

std::string write_family(const Family& family) {
  std::string out;
  write_family(family, out);
  return out;
}

json::Value family_value(const Family& family) {
  return detail::record_value(fields<Family>, family);
}

FamilyMember read_family_member_text(std::string_view text) {
  return detail::read_document(text, fields<FamilyMember>, false);
}

FamilyMember read_family_member(const json::Value& value) {
  return detail::read_tree(value, fields<FamilyMember>);
}

std::string write_family_member(const FamilyMember& member) {
  std::string out;
  detail::write_record(fields<FamilyMember>, member, out);
  return out;
}

json::Value family_member_value(const FamilyMember& member) {
  return detail::record_value(fields<FamilyMember>, member);
}

std::vector<FamilyMember> read_family_members_text(std::string_view text) {
  return detail::read_whole_document(text, kRoster);
}

// There is no field table for a list, so the tree is wrapped as a source by hand instead of going
// through read_tree.
std::vector<FamilyMember> read_family_members(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kRoster);
}

std::string write_family_members(const std::vector<FamilyMember>& members) {
  std::string out;
  detail::write_kind(out, kRoster, members);
  return out;
}

// Gives the list itself as the value, without an object around it.
json::Value family_members_value(const std::vector<FamilyMember>& members) {
  return detail::kind_value(kRoster, members);
}

}  // namespace fenra::codecs
