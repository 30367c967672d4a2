// The door that registers an agent's trace-signing key: the arguments read, the expiry parsed
// before anything is written, the registration run on the engine's store.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/public_key_registration.hpp"
#include "persist/engine_methods.hpp"
#include "persist/lens_methods.hpp"

namespace fenra::py::persist_engine {

std::string register_public_key(engine::EngineHandle& h, const std::string& signature_key_id,
                                const std::string& public_key_b64,
                                const std::optional<std::string>& algorithm,
                                const std::optional<std::string>& description,
                                const std::optional<std::string>& expires_at,
                                const std::optional<std::string>& added_by) {
  engine::trace::PublicKeyRegistration key;
  key.signature_key_id = signature_key_id;
  key.public_key_b64 = public_key_b64;
  if (algorithm) key.algorithm = *algorithm;
  key.description = description;
  key.added_by = added_by;
  if (expires_at) {
    try {
      key.expires_at = base::parse_rfc3339(*expires_at);
    } catch (const base::InstantParseError& error) {
      // The given text quoted, with its quotes, backslashes and control characters escaped.
      std::string quoted;
      base::json::write_string(*expires_at, quoted);
      throw engine::EngineError(
          engine::EngineError::Kind::kInvalidArgument,
          "expires_at must be ISO-8601 (got " + quoted + "): " + error.what());
    }
  }
  return engine::trace::register_public_key(h.parts(), key);
}

}  // namespace fenra::py::persist_engine
