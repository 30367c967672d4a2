#pragma once

// The JSON form of a shared-instance lease: all six members required and always written, the
// array form exactly six elements.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/shared_instance_lease.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::SharedInstanceLease> = table<records::SharedInstanceLease>(
    "SharedInstanceLease", required("instance_name", &records::SharedInstanceLease::instance_name),
    required("owner_pid", &records::SharedInstanceLease::owner_pid),
    required("owner_hostname", &records::SharedInstanceLease::owner_hostname),
    required("acquired_at", &records::SharedInstanceLease::acquired_at),
    required("last_heartbeat_at", &records::SharedInstanceLease::last_heartbeat_at),
    required("lease_version", &records::SharedInstanceLease::lease_version));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::SharedInstanceLease read_shared_instance_lease(base::json::Reader& reader);
records::SharedInstanceLease read_shared_instance_lease_bytes(std::string_view bytes);
records::SharedInstanceLease read_shared_instance_lease(const base::json::Value& value);
void write_shared_instance_lease(const records::SharedInstanceLease& record, std::string& out);
std::string write_shared_instance_lease(const records::SharedInstanceLease& record);
base::json::Value shared_instance_lease_value(const records::SharedInstanceLease& record);
}  // namespace fenra::codecs
