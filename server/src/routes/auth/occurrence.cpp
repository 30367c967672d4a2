/*
 * Enrols one more key under an identity the caller already speaks for. A request passes the
 * signature check, the body reader and the signer gate before this code writes anything.
 * register_identity_occurrence then admits the key if it is new, stores the occurrence row and
 * runs the self-DEK cascade; add_occurrence follows with the transport destinations and the
 * answer. The procedure reports failure as text, and the route picks the status from the wording
 * of that text.
 */
#include "routes/auth/occurrence.hpp"

#include <exception>

#include "node/sign_in/gate.hpp"
#include "routes/auth/occurrence_codec.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/content_sides.hpp"
#include "routes/self/identity/key_gate.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/transport_destination.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::auth {

struct AddOccurrenceRequest {
  std::string identity_key_id;
  OccurrenceDto occurrence;
  // Needed only when the directory does not know the occurrence key yet; for a known key it is not
  // looked at.
  std::optional<records::SignedKeyRecord> occurrence_key_record;
};

}  // namespace fenra::server::routes::auth

namespace fenra::codecs {
template <>
inline constexpr auto fields<server::routes::auth::AddOccurrenceRequest> =
    table<server::routes::auth::AddOccurrenceRequest>(
        "AddOccurrenceRequest",
        required("identity_key_id", &server::routes::auth::AddOccurrenceRequest::identity_key_id),
        required("occurrence", &server::routes::auth::AddOccurrenceRequest::occurrence),
        optional_null("occurrence_key_record",
                      &server::routes::auth::AddOccurrenceRequest::occurrence_key_record));
}  // namespace fenra::codecs

namespace fenra::server::routes::auth {

namespace json = base::json;

namespace {

// 400 for what the caller can fix in the request, 500 for the node's own failures.
int status_of_registration_error(std::string_view text) {
  // Matches substrings of the texts built in register_identity_occurrence, so rewording one there
  // can change its status here. "occurrence key registration rejected: bad proof" contains the
  // third phrase and gives 400; "directory lookup: timeout" contains none of them and gives 500.
  for (std::string_view word :
       {"occurrence_key_record", "not a registered federation key", "registration rejected"}) {
    if (text.find(word) != std::string_view::npos) return 400;
  }
  return 500;
}

// The order of checks is forced: the signer gate needs both the key proven by the headers and the
// identity named in the body, so a bad signature answers 401 before the body is parsed, and a
// malformed body 400 before the gate can answer 403.
http::Response add_occurrence(const engine::EngineHandle& engine, const http::Request& request) {
  const auto& directory = engine.parts().services.directory;
  if (!directory) return node::sign_in::json_error(503, "no federation directory");
  const routes::safety::SignedRequestVerdict verdict =
      routes::safety::verify_signed_request_headers(*directory, request);
  if (const auto* missing = std::get_if<routes::safety::MissingHeader>(&verdict)) {
    return node::sign_in::json_error(401, "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<routes::safety::SignatureFailure>(&verdict)) {
    return node::sign_in::json_error(401, "signature verification failed: " + failure->text);
  }
  const std::string& signer = std::get<std::string>(verdict);

  AddOccurrenceRequest body;
  try {
    body = codecs::detail::read_document(request.body,
                                         codecs::fields<AddOccurrenceRequest>, true);
  } catch (const std::exception& error) {
    return node::sign_in::json_error(400, "bad request body: " + std::string(error.what()));
  }
  // Without this test a key with a valid signature could attach devices to an identity it has no
  // tie to. The key being enrolled need not be the signer.
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, signer, body.identity_key_id)) {
    return node::sign_in::json_error(403,
                      "signer is neither the identity key nor an active occurrence of it \u2014 "
                      "enroll a new device by signing with a key you already control");
  }

  OccurrenceRegistration registration;
  registration.identity_key_id = body.identity_key_id;
  registration.occurrence_key_id = body.occurrence.occurrence_key_id;
  registration.device_class = body.occurrence.device_class;
  registration.hardware_attestation = body.occurrence.hardware_attestation;
  registration.encryption_pubkeys = body.occurrence.encryption_pubkeys;
  // Moved because nothing reads the record again; the other members are copied, since the
  // destination loop and the answer still use body.
  registration.occurrence_key_record = std::move(body.occurrence_key_record);
  auto registered = register_identity_occurrence(engine, registration);
  if (const auto* error = std::get_if<std::string>(&registered)) {
    return node::sign_in::json_error(status_of_registration_error(*error), *error);
  }
  const OccurrenceRegistered& outcome = std::get<OccurrenceRegistered>(registered);

  // One instant serves the whole batch, so destinations sent together carry equal times.
  const base::Instant now = base::Instant::now();
  std::uint64_t written = 0;
  for (const auto& [kind, destination] : body.occurrence.transport_destinations) {
    records::TransportDestination row;
    row.occurrence_key_id = body.occurrence.occurrence_key_id;
    row.transport_kind = kind;
    row.destination = destination;
    row.asserted_at = now;
    row.last_seen_at = now;
    // The first failure ends the loop: with three destinations and the second failing, the first
    // stays stored, the third is not attempted, and the 500 carries no count.
    try {
      directory->put_transport_destination(row);
    } catch (const std::exception& error) {
      return node::sign_in::json_error(500, "put_transport_destination: " + std::string(error.what()));
    }
    // Counts successful writes rather than distinct rows, so a destination listed twice adds two.
    ++written;
  }

  // Exclusions are reported inside a 200 answer; they do not fail the enrolment.
  json::Array excluded;
  for (const std::string& key : outcome.self_dek_excluded) excluded.push_back(json::Value(key));
  json::Object answer;
  answer.push_back("identity_key_id", json::Value(body.identity_key_id));
  answer.push_back("occurrence_key_id", json::Value(body.occurrence.occurrence_key_id));
  answer.push_back("device_class", json::Value(body.occurrence.device_class));
  answer.push_back("key_freshly_registered", json::Value(outcome.key_freshly_registered));
  answer.push_back("self_dek_granted", json::Value(outcome.self_dek_granted));
  answer.push_back("self_dek_excluded", json::Value(std::move(excluded)));
  answer.push_back("transport_destinations_registered", json::Value(written));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace

OccurrenceDto read_occurrence_dto(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<OccurrenceDto>, true);
}

// Expects the caller to have settled who may bind keys to the identity, as add_occurrence does
// with its gate; nothing here checks that. The key comes before the row because the row refers to
// a registered key.
std::variant<OccurrenceRegistered, std::string> register_identity_occurrence(
    const engine::EngineHandle& engine, const OccurrenceRegistration& registration) {
  const engine::EngineParts& parts = engine.parts();
  const auto& directory = parts.services.directory;
  if (!directory) return std::string("directory lookup: no federation directory");
  OccurrenceRegistered outcome;

  std::optional<records::KeyRecord> known;
  try {
    known = directory->lookup_public_key(registration.occurrence_key_id);
  } catch (const std::exception& error) {
    return "directory lookup: " + std::string(error.what());
  }
  // A known key skips admission altogether, so key_freshly_registered stays false for it.
  if (!known) {
    if (!registration.occurrence_key_record) {
      return std::string(
          "occurrence_key_id is not a registered federation key and no occurrence_key_record "
          "was supplied to admit it");
    }
    const records::SignedKeyRecord& record = *registration.occurrence_key_record;
    // The record must be for the very key being bound. Otherwise a valid record for key B would
    // admit B while the row below names A, which is still unknown.
    if (record.record.key_id != registration.occurrence_key_id) {
      return std::string("occurrence_key_record.record.key_id does not match occurrence_key_id");
    }
    try {
      // Any hardware custody the record claims is proven first, then the whole registration
      // proof before the write; the store's own admission gate (the hardware-custody policy of
      // holder records among it) runs inside put_public_key.
      routes::self::identity::register_federation_key_gated(record, *directory);
    } catch (const std::exception& error) {
      return "occurrence key registration rejected: " + std::string(error.what());
    }
    // Set only once registration has returned. If a later step fails this outcome is dropped, and
    // a retry finds the key known and reports false.
    outcome.key_freshly_registered = true;
  }

  records::IdentityOccurrence row;
  row.identity_key_id = registration.identity_key_id;
  row.occurrence_key_id = registration.occurrence_key_id;
  row.device_class = registration.device_class;
  row.asserted_at = base::Instant::now();
  row.hardware_attestation = registration.hardware_attestation;
  row.encryption_pubkeys = registration.encryption_pubkeys;
  try {
    directory->put_identity_occurrence_local(row);
  } catch (const std::exception& error) {
    return "put_identity_occurrence_local: " + std::string(error.what());
  }

  try {
    const auto storage = node::engine_blob_storage(engine);
    // The list holds just the key being bound, not the identity's other occurrences. The signer is
    // lent as a raw pointer, so ownership stays with parts.
    auto [granted, excluded] =
        engine::self_dek_cascade(parts.services, *storage, parts.local_signer.get(),
                                 registration.identity_key_id, {registration.occurrence_key_id});
    outcome.self_dek_granted = granted;
    outcome.self_dek_excluded = std::move(excluded);
  } catch (const std::exception& error) {
    return "self-DEK cascade: " + std::string(error.what());
  }
  return outcome;
}

// A null engine leaves the path unmounted, which is why the handler dereferences its pointer
// unchecked. The pointer is not owned: the engine must outlive the router.
http::Router occurrence_router(const engine::EngineHandle* engine) {
  http::Router router;
  if (engine == nullptr) return router;
  router.post(
      "/v1/self/occurrence",
      [engine](const http::Request& request) { return add_occurrence(*engine, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::auth
