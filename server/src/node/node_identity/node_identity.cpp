/*
 * Keeps one process-wide record of the node's key id and home, and renders it as JSON together
 * with the process instance. Recording makes the home absolute and derives a short id from it by
 * hashing; the JSON carries that id and leaves the path out. A later recording replaces the
 * earlier one.
 */
#include "node/node_identity/node_identity.hpp"

#include <mutex>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::node::node_identity {

namespace {

std::mutex record_mutex;
std::optional<NodeSelfRecord> record_slot;  // guarded by record_mutex

}  // namespace

std::string home_id_of(const std::string& absolute) {
  // The fixed prefix and the NUL byte separate this hash from other uses of the same path. The NUL
  // is pushed on its own because appending a C string would stop at it.
  std::string input = "fenra-node-home";
  input.push_back('\0');
  input += absolute;
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  // The first 16 hex digits, that is 8 of the digest's 32 bytes.
  return base::hex_encode(digest).substr(0, 16);
}

std::string absolute_home(const std::filesystem::path& home) {
  if (home.empty()) return home.string();
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(home, ec);
  if (ec) return home.string();
  // Normalises the text only: "/srv/./a/../node" becomes "/srv/node", but symbolic links are not
  // resolved, so two routes to one folder give two home ids.
  return abs.lexically_normal().string();
}

void record_node_identity(const std::string& key_id, const std::filesystem::path& home) {
  NodeSelfRecord record;
  record.key_id = key_id;
  record.home = absolute_home(home);
  // Hashes the absolute form set just above, so a relative and an absolute spelling of one home
  // can agree.
  record.home_id = home_id_of(record.home);
  std::lock_guard lock(record_mutex);
  record_slot = std::move(record);
}

std::optional<NodeSelfRecord> recorded_node_identity() {
  std::lock_guard lock(record_mutex);
  return record_slot;
}

// The key set is the same with or without a record; without one, "standing" is "unresolved" and
// both ids hold a default-constructed value.
base::json::Value node_identity_json(const std::optional<NodeSelfRecord>& record) {
  const auto& instance = node::serve_marker::process_instance();
  base::json::Object out;
  out.push_back("standing", record ? "identified" : "unresolved");
  out.push_back("instance_id", instance.instance_id);
  out.push_back("started_at", node::serve_marker::rfc3339_millis(instance.started_at));
  out.push_back("key_id", record ? base::json::Value(record->key_id) : base::json::Value());
  out.push_back("home_id", record ? base::json::Value(record->home_id) : base::json::Value());
  return base::json::Value(std::move(out));
}

}  // namespace fenra::server::node::node_identity
