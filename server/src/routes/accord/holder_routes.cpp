/*
 * Admits accord holder keys into the federation directory and answers with the holder roster. A
 * registration runs from the owner gate through strict parsing, the identity type, the custody
 * attestation and the admission check to one directory write; a step that fails answers its own
 * refusal, so a later step can rely on the earlier ones. The roster view joins two separate reads,
 * the keys stored under the accord_holder identity type and the seats that accord_roster resolves.
 * Nothing is kept here between requests; the handlers work on the AccordState that the router's
 * lambdas hold.
 */
#include "routes/accord/holder_routes.hpp"

#include <exception>
#include <string>
#include <vector>

#include "routes/accord/genesis_routes.hpp"
#include "routes/accord/roster.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// Both lists of the roster view are built here, so a seat and a registered key have the same
// shape. A key without an ML-DSA half gets null for that member instead of losing it, so a reader
// finds the same names in every entry.
json::Value holder_entry(const std::string& key_id, const std::string& ed25519,
                         const std::optional<std::string>& mldsa65) {
  json::Object entry;
  entry.push_back("key_id", json::Value(key_id));
  entry.push_back("pubkey_ed25519_base64", json::Value(ed25519));
  entry.push_back("pubkey_ml_dsa_65_base64", mldsa65 ? json::Value(*mldsa65) : json::Value());
  return json::Value(std::move(entry));
}

struct RegisterHolderRequest {
  records::SignedKeyRecord key_record;
  std::optional<json::Value> custody_attestation;  // none: absent or null
};

// Either form is read into pointers into `body`, which are then checked once. In the array form
// [record] leaves the custody absent and [record, custody] fills both, while [] and three or more
// elements are refused with their count. A missing custody is not a fault at this point;
// register_accord_holder refuses it with its own text.
RegisterHolderRequest read_register_request(std::string_view text) {
  const json::Value body = parse_strict(text);
  const json::Value* record = nullptr;
  const json::Value* custody = nullptr;
  if (body.is_object()) {
    record = body.find("key_record");
    custody = body.find("custody_attestation");
  } else if (body.is_array() && !body.as_array().empty() && body.as_array().size() <= 2) {
    record = &body.as_array()[0];
    if (body.as_array().size() == 2) custody = &body.as_array()[1];
  } else if (body.is_array()) {
    throw AccordReadError("invalid length " + std::to_string(body.as_array().size()) +
                          ", expected struct RegisterHolderRequest with 1 or 2 elements");
  } else {
    throw AccordReadError("invalid type, expected struct RegisterHolderRequest");
  }
  // Only the object form can arrive here without a record, since an accepted array has at least
  // one element.
  if (record == nullptr) throw AccordReadError("missing field `key_record`");
  RegisterHolderRequest out;
  try {
    out.key_record = codecs::read_signed_key_record(*record);
  } catch (const std::exception& error) {
    throw AccordReadError("key_record: " + std::string(error.what()));
  }
  // The value is copied because `custody` points into `body`, which ends with this function.
  if (custody != nullptr && !custody->is_null()) out.custody_attestation = *custody;
  return out;
}

// `verified` is a constant because the one caller holds a CustodyVerdict, which it has only after
// the verification succeeded.
json::Value custody_summary(const fenra::federation::accord::CustodyVerdict& verdict) {
  json::Object summary;
  summary.push_back("verified", json::Value(true));
  summary.push_back("hardware_class", json::Value(verdict.hardware_class));
  summary.push_back("custody_tier", json::Value(verdict.custody_tier));
  summary.push_back("fips_certified", json::Value(verdict.fips_certified));
  summary.push_back("touch_always", json::Value(verdict.touch_always));
  summary.push_back("firmware", json::Value(verdict.firmware));
  return json::Value(std::move(summary));
}

}  // namespace

http::Response register_accord_holder(const fenra::federation::FederationDirectory& directory,
                                      std::string_view text) {
  RegisterHolderRequest request;
  try {
    request = read_register_request(text);
  } catch (const std::exception& error) {
    return json_error(400, "bad request: " + std::string(error.what()));
  }
  // A reference, not a copy: the evidence written through it below must reach request.key_record,
  // which is what put_public_key stores.
  records::KeyRecord& record = request.key_record.record;
  if (record.identity_type != "accord_holder") {
    return json_error(400, "key_record.identity_type must be \"accord_holder\"");
  }
  if (!request.custody_attestation) {
    return json_error(
        400,
        "an accord_holder MUST present a portable_2fa custody_attestation (a FIPS YubiKey PIV "
        "chain to Yubico Attestation Root 1) \u2014 a software-only or unattested key cannot hold "
        "the HUMANITY_ACCORD kill-switch");
  }
  const std::string rejected =
      "accord custody attestation rejected (must be a FIPS YubiKey PIV chain to Yubico "
      "Attestation Root 1): ";
  // Both custody calls return a variant whose string alternative is the reason for a refusal; it
  // is appended to the shared prefix.
  auto object = fenra::federation::accord::read_signed_mrg_object(*request.custody_attestation);
  if (const std::string* why = std::get_if<std::string>(&object)) {
    return json_error(400, rejected + *why);
  }
  // The key id and both public keys come from the record about to be stored, so the verification
  // is asked about the very keys that put_public_key will write.
  const records::ThresholdMember holder{record.key_id, records::ThresholdRole::founder,
                                        record.pubkey_ed25519_base64,
                                        record.pubkey_ml_dsa_65_base64};
  auto verified = fenra::federation::accord::verify_accord_custody_attestation(
      std::get<fenra::federation::accord::SignedMrgObject>(object), holder,
      fenra::federation::accord::custody_attestation_root_der());
  if (const std::string* why = std::get_if<std::string>(&verified)) {
    return json_error(400, rejected + *why);
  }
  const auto& verdict = std::get<fenra::federation::accord::CustodyVerdict>(verified);

  // The evidence the record is stored with is the verified attestation itself: the directory's
  // holder custody check walks it to the custody root again at every write of the key, and the
  // co-scrub quorum reads it back. Whatever evidence the request's record carried is replaced.
  record.attestation_evidence = *request.custody_attestation;
  // The check runs after the evidence is replaced, so it sees the record as it will be stored, and
  // before the write, so a refusal leaves the directory untouched. An exception from the write
  // itself is answered with the same 400 prefix.
  try {
    records::verify_key_registration(directory, record);
    directory.put_public_key(request.key_record);
  } catch (const std::exception& error) {
    return json_error(400, "register accord holder (admission gate): " + std::string(error.what()));
  }
  json::Object answer;
  answer.push_back("registered", json::Value(true));
  answer.push_back("key_id", json::Value(record.key_id));
  answer.push_back("custody", custody_summary(verdict));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

http::Response post_accord_holder(const AccordState& state, const http::Request& request) {
  // The gate comes first: a caller who is not the owner learns nothing of the body's defects.
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  return register_accord_holder(*state.directory, request.body);
}

http::Response get_accord_holders(const AccordState& state) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  json::Array registered;
  try {
    // A listing failure turns the whole answer into a 503; entries gathered up to then are dropped
    // rather than shown as if they were the full list.
    for (const records::KeyRecord& record :
         state.directory->list_keys_by_identity_type("accord_holder")) {
      registered.push_back(holder_entry(record.key_id, record.pubkey_ed25519_base64,
                                        record.pubkey_ml_dsa_65_base64));
    }
  } catch (const std::exception& error) {
    return json_error(503, "store: " + std::string(error.what()));
  }
  // accord_roster reports this store failure as a value, not as an exception. An outcome that is
  // neither that failure nor a seat list still gives 200, with family_established false,
  // seat_count 0, threshold 0 and no holders.
  RosterOutcome outcome = accord_roster(*state.directory);
  if (const auto* failure = std::get_if<RosterOutcome::StoreFailure>(&outcome.value)) {
    return json_error(503, "store: " + failure->text);
  }
  json::Array holders;
  std::uint64_t threshold = 0;
  const auto* seats = std::get_if<std::vector<ThresholdMember>>(&outcome.value);
  if (seats != nullptr) {
    for (const ThresholdMember& seat : *seats) {
      holders.push_back(holder_entry(seat.member_id, seat.ed25519_public_key_base64,
                                     seat.mldsa65_public_key_base64));
    }
    // An empty seat list still counts as an established family, but the threshold stays 0 and no
    // quorum is computed for zero seats.
    if (!seats->empty()) threshold = accord_quorum_threshold(*state.directory, seats->size());
  }
  // Taken while `registered` is still whole; the vector is moved into the body below, and its size
  // cannot be relied on after that.
  const std::size_t registered_total = registered.size();
  json::Object body;
  body.push_back("family_established", json::Value(seats != nullptr));
  body.push_back("seat_count", json::Value(static_cast<std::uint64_t>(seats ? seats->size() : 0)));
  body.push_back("threshold", json::Value(threshold));
  body.push_back("holders", json::Value(std::move(holders)));
  body.push_back("registered_total", json::Value(static_cast<std::uint64_t>(registered_total)));
  body.push_back("registered", json::Value(std::move(registered)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// Each lambda copies the shared_ptr, so the state lives at least as long as the routes that use
// it.
http::Router accord_holder_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // The gate reads the sign-in store; the admission verifies and writes the directory.
  router.post(
      "/v1/accord/holder",
      [state](const http::Request& request) { return post_accord_holder(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/accord-holders", "GET",
      [state](const http::Request&) { return get_accord_holders(*state); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
