// The accord's record side on this node: the nonces the server issued to a family, the
// family's one active constitutional halt, the proposals admitted only against an issued
// nonce, and the decision recorded once per proposal. The directory enforces the rules (an
// unissued nonce, a changed decision); these doors decode and answer. Every text argument is
// stored and compared exactly as given.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/accord_store.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// The member `name` of the payload; null when the payload is no object or lacks it.
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  static const json::Value kNull;
  const json::Value* found = payload.is_object() ? payload.as_object().find(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

}  // namespace

void issue_accord_nonce(engine::EngineHandle& h, const std::string& family_key_id,
                        const std::string& nonce) {
  engine_store(h).services.directory->issue_accord_nonce(family_key_id, nonce);
}

bool accord_nonce_issued(engine::EngineHandle& h, const std::string& family_key_id,
                         const std::string& nonce) {
  return engine_store(h).services.directory->accord_nonce_issued(family_key_id, nonce);
}

void set_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                     const std::string& active_halt_id) {
  engine_store(h).services.directory->set_active_halt(family_key_id, active_halt_id);
}

void clear_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                       const std::string& active_halt_id) {
  // Lifts the halt only when it is the one named; says nothing of whether one was lifted.
  engine_store(h).services.directory->clear_active_halt(family_key_id, active_halt_id);
}

std::optional<std::string> get_active_halt_json(engine::EngineHandle& h,
                                                const std::string& family_key_id) {
  return written_or_none(engine_store(h).services.directory->get_active_halt(family_key_id),
                         "accord serialize: ", [](const records::ActiveHalt& halt) {
                           return codecs::write_active_halt(halt);
                         });
}

void put_accord_proposal_json(engine::EngineHandle& h, const std::string& payload_json) {
  const json::Value payload =
      or_invalid("accord proposal decode: ", [&] { return json::parse(payload_json); });
  const records::AccordProposal proposal = or_invalid("proposal decode: ", [&] {
    return codecs::read_accord_proposal(member_or_null(payload, "proposal"));
  });
  // Stored as given and never examined here; null or absence is no signature.
  std::optional<json::Value> authority_signature;
  if (const json::Value& given = member_or_null(payload, "authority_signature"); !given.is_null()) {
    authority_signature = given;
  }
  engine_store(h).services.directory->put_accord_proposal(proposal, authority_signature);
}

void put_accord_decision_json(engine::EngineHandle& h, const std::string& payload_json) {
  const json::Value payload =
      or_invalid("accord decision decode: ", [&] { return json::parse(payload_json); });
  const records::AccordDecision decision = or_invalid("decision decode: ", [&] {
    return codecs::read_accord_decision(member_or_null(payload, "decision"));
  });
  // Refused rather than dropped: a caller still sending them expects a backstop that is gone.
  if (!member_or_null(payload, "steward_signatures").is_null()) {
    throw group_invalid(
        "steward_signatures: the regional-steward backstop is removed (VR 4.2.6 rc7, "
        "FenraConstitution#139); a roster change is counted against the standing roster and an "
        "accord decision carries no steward signatures");
  }
  engine_store(h).services.directory->put_accord_decision(decision);
}

std::optional<std::string> get_accord_proposal_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest) {
  return written_or_none(engine_store(h).services.directory->get_accord_proposal(proposal_digest),
                         "accord serialize: ", [](const records::StoredAccordProposal& stored) {
                           return codecs::write_stored_accord_proposal(stored);
                         });
}

std::optional<std::string> get_accord_decision_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest) {
  return written_or_none(engine_store(h).services.directory->get_accord_decision(proposal_digest),
                         "accord serialize: ", [](const records::StoredAccordDecision& stored) {
                           return codecs::write_stored_accord_decision(stored);
                         });
}

}  // namespace fenra::py::persist_engine
