#include "fenra/codecs/membership.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::FamilyMembershipWidening read_family_membership_widening(json::Reader& reader) {
  return detail::read_record(reader, fields<records::FamilyMembershipWidening>);
}

records::FamilyMembershipWidening read_family_membership_widening_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::FamilyMembershipWidening>, true);
}

records::FamilyMembershipWidening read_family_membership_widening(const json::Value& value) {
  return detail::read_tree(value, fields<records::FamilyMembershipWidening>);
}

void write_family_membership_widening(const records::FamilyMembershipWidening& record,
                                      std::string& out) {
  detail::write_record(fields<records::FamilyMembershipWidening>, record, out);
}

std::string write_family_membership_widening(const records::FamilyMembershipWidening& record) {
  std::string out;
  write_family_membership_widening(record, out);
  return out;
}

json::Value family_membership_widening_value(const records::FamilyMembershipWidening& record) {
  return detail::record_value(fields<records::FamilyMembershipWidening>, record);
}

records::CommunityMembershipWidening read_community_membership_widening(json::Reader& reader) {
  return detail::read_record(reader, fields<records::CommunityMembershipWidening>);
}

records::CommunityMembershipWidening read_community_membership_widening_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::CommunityMembershipWidening>, true);
}

records::CommunityMembershipWidening read_community_membership_widening(const json::Value& value) {
  return detail::read_tree(value, fields<records::CommunityMembershipWidening>);
}

void write_community_membership_widening(const records::CommunityMembershipWidening& record,
                                         std::string& out) {
  detail::write_record(fields<records::CommunityMembershipWidening>, record, out);
}

std::string write_community_membership_widening(
    const records::CommunityMembershipWidening& record) {
  std::string out;
  write_community_membership_widening(record, out);
  return out;
}

json::Value community_membership_widening_value(
    const records::CommunityMembershipWidening& record) {
  return detail::record_value(fields<records::CommunityMembershipWidening>, record);
}

records::CommunityMembershipListing read_community_membership_listing(json::Reader& reader) {
  return detail::read_record(reader, fields<records::CommunityMembershipListing>);
}

records::CommunityMembershipListing read_community_membership_listing_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::CommunityMembershipListing>, true);
}

records::CommunityMembershipListing read_community_membership_listing(const json::Value& value) {
  return detail::read_tree(value, fields<records::CommunityMembershipListing>);
}

void write_community_membership_listing(const records::CommunityMembershipListing& record,
                                        std::string& out) {
  detail::write_record(fields<records::CommunityMembershipListing>, record, out);
}

std::string write_community_membership_listing(const records::CommunityMembershipListing& record) {
  std::string out;
  write_community_membership_listing(record, out);
  return out;
}

json::Value community_membership_listing_value(const records::CommunityMembershipListing& record) {
  return detail::record_value(fields<records::CommunityMembershipListing>, record);
}

records::FamilyMembershipRevocation read_family_membership_revocation(json::Reader& reader) {
  return detail::read_record(reader, fields<records::FamilyMembershipRevocation>);
}

records::FamilyMembershipRevocation read_family_membership_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::FamilyMembershipRevocation>, true);
}

records::FamilyMembershipRevocation read_family_membership_revocation(const json::Value& value) {
  return detail::read_tree(value, fields<records::FamilyMembershipRevocation>);
}

void write_family_membership_revocation(const records::FamilyMembershipRevocation& record,
                                        std::string& out) {
  detail::write_record(fields<records::FamilyMembershipRevocation>, record, out);
}

std::string write_family_membership_revocation(const records::FamilyMembershipRevocation& record) {
  std::string out;
  write_family_membership_revocation(record, out);
  return out;
}

json::Value family_membership_revocation_value(const records::FamilyMembershipRevocation& record) {
  return detail::record_value(fields<records::FamilyMembershipRevocation>, record);
}

records::CommunityMembershipRevocation read_community_membership_revocation(json::Reader& reader) {
  return detail::read_record(reader, fields<records::CommunityMembershipRevocation>);
}

records::CommunityMembershipRevocation read_community_membership_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::CommunityMembershipRevocation>, true);
}

records::CommunityMembershipRevocation read_community_membership_revocation(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::CommunityMembershipRevocation>);
}

void write_community_membership_revocation(const records::CommunityMembershipRevocation& record,
                                           std::string& out) {
  detail::write_record(fields<records::CommunityMembershipRevocation>, record, out);
}

std::string write_community_membership_revocation(
    const records::CommunityMembershipRevocation& record) {
  std::string out;
  write_community_membership_revocation(record, out);
  return out;
}

json::Value community_membership_revocation_value(
    const records::CommunityMembershipRevocation& record) {
  return detail::record_value(fields<records::CommunityMembershipRevocation>, record);
}

records::SignedFamilyMembershipWidening read_signed_family_membership_widening(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedFamilyMembershipWidening>);
}

records::SignedFamilyMembershipWidening read_signed_family_membership_widening_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedFamilyMembershipWidening>, true);
}

records::SignedFamilyMembershipWidening read_signed_family_membership_widening(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedFamilyMembershipWidening>);
}

void write_signed_family_membership_widening(const records::SignedFamilyMembershipWidening& record,
                                             std::string& out) {
  detail::write_record(fields<records::SignedFamilyMembershipWidening>, record, out);
}

std::string write_signed_family_membership_widening(
    const records::SignedFamilyMembershipWidening& record) {
  std::string out;
  write_signed_family_membership_widening(record, out);
  return out;
}

json::Value signed_family_membership_widening_value(
    const records::SignedFamilyMembershipWidening& record) {
  return detail::record_value(fields<records::SignedFamilyMembershipWidening>, record);
}

records::SignedCommunityMembershipWidening read_signed_community_membership_widening(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedCommunityMembershipWidening>);
}

records::SignedCommunityMembershipWidening read_signed_community_membership_widening_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedCommunityMembershipWidening>, true);
}

records::SignedCommunityMembershipWidening read_signed_community_membership_widening(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedCommunityMembershipWidening>);
}

void write_signed_community_membership_widening(
    const records::SignedCommunityMembershipWidening& record, std::string& out) {
  detail::write_record(fields<records::SignedCommunityMembershipWidening>, record, out);
}

std::string write_signed_community_membership_widening(
    const records::SignedCommunityMembershipWidening& record) {
  std::string out;
  write_signed_community_membership_widening(record, out);
  return out;
}

json::Value signed_community_membership_widening_value(
    const records::SignedCommunityMembershipWidening& record) {
  return detail::record_value(fields<records::SignedCommunityMembershipWidening>, record);
}

records::SignedCommunityMembershipListing read_signed_community_membership_listing(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedCommunityMembershipListing>);
}

records::SignedCommunityMembershipListing read_signed_community_membership_listing_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedCommunityMembershipListing>, true);
}

records::SignedCommunityMembershipListing read_signed_community_membership_listing(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedCommunityMembershipListing>);
}

void write_signed_community_membership_listing(
    const records::SignedCommunityMembershipListing& record, std::string& out) {
  detail::write_record(fields<records::SignedCommunityMembershipListing>, record, out);
}

std::string write_signed_community_membership_listing(
    const records::SignedCommunityMembershipListing& record) {
  std::string out;
  write_signed_community_membership_listing(record, out);
  return out;
}

json::Value signed_community_membership_listing_value(
    const records::SignedCommunityMembershipListing& record) {
  return detail::record_value(fields<records::SignedCommunityMembershipListing>, record);
}

records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedFamilyMembershipRevocation>);
}

records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedFamilyMembershipRevocation>, true);
}

records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedFamilyMembershipRevocation>);
}

void write_signed_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& record, std::string& out) {
  detail::write_record(fields<records::SignedFamilyMembershipRevocation>, record, out);
}

std::string write_signed_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& record) {
  std::string out;
  write_signed_family_membership_revocation(record, out);
  return out;
}

json::Value signed_family_membership_revocation_value(
    const records::SignedFamilyMembershipRevocation& record) {
  return detail::record_value(fields<records::SignedFamilyMembershipRevocation>, record);
}

records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation(
    json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedCommunityMembershipRevocation>);
}

records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation_bytes(
    std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedCommunityMembershipRevocation>, true);
}

records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation(
    const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedCommunityMembershipRevocation>);
}

void write_signed_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& record, std::string& out) {
  detail::write_record(fields<records::SignedCommunityMembershipRevocation>, record, out);
}

std::string write_signed_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& record) {
  std::string out;
  write_signed_community_membership_revocation(record, out);
  return out;
}

json::Value signed_community_membership_revocation_value(
    const records::SignedCommunityMembershipRevocation& record) {
  return detail::record_value(fields<records::SignedCommunityMembershipRevocation>, record);
}

}  // namespace fenra::codecs
