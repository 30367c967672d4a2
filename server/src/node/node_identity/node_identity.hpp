#pragma once

// Which node this process serves: the key id and a digest of the home, recorded once per boot
// and read back as JSON by the health answers and the host. One process-wide record under a
// mutex, replaced whole.

#include <filesystem>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::server::node::node_identity {

struct NodeSelfRecord {
  std::string key_id;
  std::string home;     // made absolute
  std::string home_id;  // 16 hex digits
};

// SHA-256 over "fenra-node-home", a zero byte and the absolute home path: its first 16 hex digits.
std::string home_id_of(const std::string& absolute_home);
std::string absolute_home(const std::filesystem::path& home);

void record_node_identity(const std::string& key_id, const std::filesystem::path& home);
std::optional<NodeSelfRecord> recorded_node_identity();

// {"standing","instance_id","started_at","key_id","home_id"}
base::json::Value node_identity_json(const std::optional<NodeSelfRecord>& record);

}  // namespace fenra::server::node::node_identity
