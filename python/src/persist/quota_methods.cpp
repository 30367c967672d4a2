// The peer write quota's tripwire, read from the backend the engine runs on.

#include <optional>
#include <string>

#include "fenra/codecs/peer_quota_observation.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

std::optional<std::string> peer_quota_observation_json(engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  // One snapshot copied out under the quota's lock; the JSON is written after it is released.
  const std::optional<records::PeerQuotaObservation> seen = parts.backend->peer_quota_observation();
  if (!seen) return std::nullopt;  // a backend that keeps no quota
  std::string out;
  out.reserve(128);
  codecs::write_peer_quota_observation(*seen, out);
  return out;
}

}  // namespace fenra::py::persist_engine
