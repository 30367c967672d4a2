#include "fenra/codecs/partner_record.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::PartnerRecord read_partner_record(json::Reader& reader) {
  return detail::read_record(reader, fields<records::PartnerRecord>);
}

records::PartnerRecord read_partner_record_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::PartnerRecord>, true);
}

records::PartnerRecord read_partner_record(const json::Value& value) {
  return detail::read_tree(value, fields<records::PartnerRecord>);
}

void write_partner_record(const records::PartnerRecord& record, std::string& out) {
  detail::write_record(fields<records::PartnerRecord>, record, out);
}

std::string write_partner_record(const records::PartnerRecord& record) {
  std::string out;
  write_partner_record(record, out);
  return out;
}

json::Value partner_record_value(const records::PartnerRecord& record) {
  return detail::record_value(fields<records::PartnerRecord>, record);
}

records::SignedPartnerRecord read_signed_partner_record(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SignedPartnerRecord>);
}

records::SignedPartnerRecord read_signed_partner_record_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SignedPartnerRecord>, true);
}

records::SignedPartnerRecord read_signed_partner_record(const json::Value& value) {
  return detail::read_tree(value, fields<records::SignedPartnerRecord>);
}

void write_signed_partner_record(const records::SignedPartnerRecord& record, std::string& out) {
  detail::write_record(fields<records::SignedPartnerRecord>, record, out);
}

std::string write_signed_partner_record(const records::SignedPartnerRecord& record) {
  std::string out;
  write_signed_partner_record(record, out);
  return out;
}

json::Value signed_partner_record_value(const records::SignedPartnerRecord& record) {
  return detail::record_value(fields<records::SignedPartnerRecord>, record);
}

records::ServedPartnerRecord read_served_partner_record_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::ServedPartnerRecord>, true);
}

std::string write_served_partner_record(const records::ServedPartnerRecord& record) {
  std::string out;
  detail::write_record(fields<records::ServedPartnerRecord>, record, out);
  return out;
}

std::string partner_record_row_hash(const records::PartnerRecord& record) {
  return records::compute_persist_row_hash(partner_record_value(record));
}

}  // namespace fenra::codecs
