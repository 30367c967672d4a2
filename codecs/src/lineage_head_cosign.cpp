#include "fenra/codecs/lineage_head_cosign.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

records::LineageHeadCosign read_lineage_head_cosign(json::Reader& reader) {
  return detail::read_record(reader, fields<records::LineageHeadCosign>);
}

records::LineageHeadCosign read_lineage_head_cosign_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::LineageHeadCosign>, true);
}

records::LineageHeadCosign read_lineage_head_cosign(const json::Value& value) {
  return detail::read_tree(value, fields<records::LineageHeadCosign>);
}

void write_lineage_head_cosign(const records::LineageHeadCosign& record, std::string& out) {
  detail::write_record(fields<records::LineageHeadCosign>, record, out);
}

std::string write_lineage_head_cosign(const records::LineageHeadCosign& record) {
  std::string out;
  write_lineage_head_cosign(record, out);
  return out;
}

json::Value lineage_head_cosign_value(const records::LineageHeadCosign& record) {
  return detail::record_value(fields<records::LineageHeadCosign>, record);
}

}  // namespace fenra::codecs
