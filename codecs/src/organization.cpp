#include "fenra/codecs/organization.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::Organization read_organization(json::Reader& reader) {
  return detail::read_record(reader, fields<records::Organization>);
}

records::Organization read_organization_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::Organization>, true);
}

records::Organization read_organization(const json::Value& value) {
  return detail::read_tree(value, fields<records::Organization>);
}

void write_organization(const records::Organization& record, std::string& out) {
  detail::write_record(fields<records::Organization>, record, out);
}

std::string write_organization(const records::Organization& record) {
  std::string out;
  write_organization(record, out);
  return out;
}

json::Value organization_value(const records::Organization& record) {
  return detail::record_value(fields<records::Organization>, record);
}

records::OrgMembership read_org_membership(json::Reader& reader) {
  return detail::read_record(reader, fields<records::OrgMembership>);
}

records::OrgMembership read_org_membership_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::OrgMembership>, true);
}

records::OrgMembership read_org_membership(const json::Value& value) {
  return detail::read_tree(value, fields<records::OrgMembership>);
}

void write_org_membership(const records::OrgMembership& record, std::string& out) {
  detail::write_record(fields<records::OrgMembership>, record, out);
}

std::string write_org_membership(const records::OrgMembership& record) {
  std::string out;
  write_org_membership(record, out);
  return out;
}

json::Value org_membership_value(const records::OrgMembership& record) {
  return detail::record_value(fields<records::OrgMembership>, record);
}

records::SignedOrganization read_signed_organization_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedOrganization>, true);
}

records::SignedOrgMembership read_signed_org_membership_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedOrgMembership>, true);
}

}  // namespace fenra::codecs
