// The key registration doors: this node's own key record minted from its LocalSigner, and the
// strict admission of a key record another node assembled and signed. Each call opens the
// store's directory over the engine's backend; nothing is kept between calls.

#include <string>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/registration_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

}  // namespace

std::string register_self_federation_key(
    engine::EngineHandle& h, const std::string& identity_type, const std::string& identity_ref,
    const std::optional<std::string>& valid_until,
    const std::optional<std::string>& registration_envelope_json,
    const std::vector<std::string>& roles) {
  engine::SelfKeyRegistration registration;
  registration.identity_type = identity_type;
  registration.identity_ref = identity_ref;
  registration.roles = roles;
  if (valid_until) {
    try {
      registration.valid_until = base::parse_rfc3339(*valid_until);
    } catch (const base::InstantParseError& e) {
      throw invalid("valid_until must be ISO-8601 (got " + *valid_until + "): " + e.what());
    }
  }
  if (registration_envelope_json) {
    try {
      registration.registration_envelope = base::json::parse(*registration_envelope_json);
    } catch (const base::Error& e) {
      throw invalid(std::string("registration_envelope JSON decode: ") + e.what());
    }
  }
  const engine::EngineParts& parts = h.parts();
  const EngineStore store = engine_store(h);
  const engine::SetNodeKeyId set_node_key_id = [&parts](const std::string& key_id) {
    parts.backend->set_node_key_id(key_id);
  };
  return engine::register_self_federation_key(store.services, set_node_key_id, registration);
}

void register_federation_key(engine::EngineHandle& h, const std::string& signed_key_record_json) {
  records::SignedKeyRecord record;
  try {
    record = codecs::read_signed_key_record_text(signed_key_record_json);
  } catch (const base::Error& e) {
    throw invalid(std::string("SignedKeyRecord JSON decode: ") + e.what());
  }
  const EngineStore store = engine_store(h);
  // The whole proof, both halves, before the write: nothing is stored for a refused record.
  records::verify_key_registration(*store.services.directory, record.record);
  store.services.directory->put_public_key(record);
}

}  // namespace fenra::py::persist_engine
