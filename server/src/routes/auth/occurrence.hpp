#pragma once

// Binding one more key to an identity on this node: the occurrence record of request bodies,
// the registration procedure (the key admitted when it is new, the local occurrence row, the
// owner's self content re-granted to the key) and the signed enrolment route
// POST /v1/self/occurrence. Every step writes through the engine's federation directory; a
// later failure undoes nothing an earlier step wrote.
//
// Blocking: the procedure and the route run directory and blob-store calls on the calling
// thread; the route is mounted on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::server::routes::auth {

// One occurrence as a request body carries it. The texts are taken as they are.
struct OccurrenceDto {
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  std::vector<std::pair<std::string, std::string>> transport_destinations;  // (kind, destination)
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
};

// A whole document as an OccurrenceDto; throws base::json::ParseError with the reader's text.
OccurrenceDto read_occurrence_dto(std::string_view text);

struct OccurrenceRegistration {
  std::string identity_key_id;
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
  std::optional<records::SignedKeyRecord> occurrence_key_record;
};

struct OccurrenceRegistered {
  bool key_freshly_registered = false;
  std::uint64_t self_dek_granted = 0;
  std::vector<std::string> self_dek_excluded;
};

// The outcome, or the error text of the first failing step ("directory lookup: ...",
// "occurrence_key_id is not a registered federation key and no occurrence_key_record was
// supplied to admit it", "occurrence_key_record.record.key_id does not match
// occurrence_key_id", "occurrence key registration rejected: ...",
// "put_identity_occurrence_local: ...", "self-DEK cascade: ...").
std::variant<OccurrenceRegistered, std::string> register_identity_occurrence(
    const engine::EngineHandle& engine, const OccurrenceRegistration& registration);

// POST /v1/self/occurrence on the blocking pool; empty without an engine.
http::Router occurrence_router(const engine::EngineHandle* engine);

}  // namespace fenra::server::routes::auth
