/*
 * Answers a GET route with two lists side by side: the seats that accord_roster resolves and the
 * keys registered under the accord_holder identity type. The registered keys are read first, then
 * the roster, and a store failure in either turns the whole answer into a 503. A roster that is
 * undefined or cannot be resolved is no error here: the answer is still 200, with no seats and a
 * threshold of zero.
 */
#include "accord/holder_routes.hpp"

#include <exception>
#include <string>
#include <vector>

#include "accord/roster.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::accord {

namespace {

namespace json = base::json;

// A key without an ML-DSA-65 half gets an explicit null, so the entries of both lists have the
// same three fields.
json::Value holder_entry(const std::string& key_id, const std::string& ed25519,
                         const std::optional<std::string>& mldsa65) {
  json::Object entry;
  entry.push_back("key_id", json::Value(key_id));
  entry.push_back("pubkey_ed25519_base64", json::Value(ed25519));
  entry.push_back("pubkey_ml_dsa_65_base64", mldsa65 ? json::Value(*mldsa65) : json::Value());
  return json::Value(std::move(entry));
}

}  // namespace

http::Response get_accord_holders(const AccordState& state) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  json::Array registered;
  try {
    for (const records::KeyRecord& record :
         state.directory->list_keys_by_identity_type("accord_holder")) {
      registered.push_back(holder_entry(record.key_id, record.pubkey_ed25519_base64,
                                        record.pubkey_ml_dsa_65_base64));
    }
  } catch (const std::exception& error) {
    return json_error(503, "store: " + std::string(error.what()));
  }
  // accord_roster reports failed store reads as a value instead of throwing, so this call needs no
  // try block of its own.
  RosterOutcome outcome = accord_roster(*state.directory);
  if (const auto* failure = std::get_if<RosterOutcome::StoreFailure>(&outcome.value)) {
    return json_error(503, "store: " + failure->text);
  }
  json::Array holders;
  std::uint64_t threshold = 0;
  // `seats` points into `outcome`, which must stay alive and unmoved until the body is built. It
  // is null when the roster is undefined or unresolvable.
  const auto* seats = std::get_if<std::vector<ThresholdMember>>(&outcome.value);
  if (seats != nullptr) {
    for (const ThresholdMember& seat : *seats) {
      holders.push_back(holder_entry(seat.member_id, seat.ed25519_public_key_base64,
                                     seat.mldsa65_public_key_base64));
    }
    // The threshold stays 0 when there are no seats, because the majority fallback would otherwise
    // report 1 for an empty roster.
    if (!seats->empty()) threshold = accord_quorum_threshold(*state.directory, seats->size());
  }
  // The count is taken before `registered` is moved into the body below.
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

http::Router accord_holder_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  router.route(
      "/v1/accord-holders", "GET",
      [state](const http::Request&) { return get_accord_holders(*state); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::accord
