#pragma once

// The shared tail of every safety write: the envelope parsed, the unsigned local-tier row
// written under the acting key, then offered to the mesh at the federation scope. The node never
// signs in the acting key's place: a row by another key waits for its author (`awaiting_actor`,
// logged) and the request still succeeds. Two separate store operations, no transaction: a
// failure of the promotion leaves the local row in place.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::server::routes::safety {

struct SafetyRow {
  std::string acting_key;
  std::optional<std::string> attested_key_id;
  std::vector<std::string> subject_key_ids;
  std::string attestation_type = "scores";
  base::json::Value envelope;
  // The route's texts: the 500 prefixes of the two writes, and the awaiting-actor event.
  std::string upsert_prefix;
  std::string promote_prefix;
  std::string_view log_target;
  std::string_view pending_message;
  bool pending_at_warn = false;
  std::string_view acting_field = "signer_key_id";
};

// The written row's attestation id, or the refusal answer.
std::variant<std::string, http::Response> write_local_then_enter_mesh(
    const engine::EngineServices& services, const SafetyRow& row);

}  // namespace fenra::server::routes::safety
