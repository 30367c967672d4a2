/*
 * Converts SharedInstanceLease records between JSON and memory through a single field table, which
 * the readers and writers share.
 */
#include "fenra/codecs/shared_instance_lease.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Leaves the caller's reader unfinished, so the lease may be followed by more content.
records::SharedInstanceLease read_shared_instance_lease(json::Reader& reader) {
  return detail::read_record(reader, fields<records::SharedInstanceLease>);
}

records::SharedInstanceLease read_shared_instance_lease_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::SharedInstanceLease>, true);
}

// For a lease inside a document that has already been parsed; it walks the tree and needs no text.
records::SharedInstanceLease read_shared_instance_lease(const json::Value& value) {
  return detail::read_tree(value, fields<records::SharedInstanceLease>);
}

void write_shared_instance_lease(const records::SharedInstanceLease& record, std::string& out) {
  detail::write_record(fields<records::SharedInstanceLease>, record, out);
}

// Goes through the overload above, so the returned text cannot differ from what that one writes.
std::string write_shared_instance_lease(const records::SharedInstanceLease& record) {
  std::string out;
  write_shared_instance_lease(record, out);
  return out;
}

json::Value shared_instance_lease_value(const records::SharedInstanceLease& record) {
  return detail::record_value(fields<records::SharedInstanceLease>, record);
}

}  // namespace fenra::codecs
