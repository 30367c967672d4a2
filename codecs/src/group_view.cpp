#include "fenra/codecs/group_view.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::GroupRef;
using records::GroupVersion;

GroupRef read_group_ref_text(std::string_view text) {
  return detail::read_document(text, fields<GroupRef>, false);
}

GroupVersion read_group_version_text(std::string_view text) {
  return detail::read_document(text, fields<GroupVersion>, false);
}

void write_group_ref(const GroupRef& group, std::string& out) {
  detail::write_record(fields<GroupRef>, group, out);
}

void write_group_version(const GroupVersion& version, std::string& out) {
  detail::write_record(fields<GroupVersion>, version, out);
}

json::Value group_ref_value(const GroupRef& group) {
  return detail::record_value(fields<GroupRef>, group);
}

json::Value group_version_value(const GroupVersion& version) {
  return detail::record_value(fields<GroupVersion>, version);
}

}  // namespace fenra::codecs
