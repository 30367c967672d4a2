/*
 * Handles a signed request to re-bind a transport destination, from JSON body to stored row. The
 * update is read with its values untouched, checked on trimmed copies, and then rebuilt as
 * canonical JSON from the untouched values to verify the holders' signatures against this node's
 * roster. Only after verification succeeds is a row built and put into the directory. Input errors
 * are answered before the directory is consulted, so the roster is not resolved for a malformed
 * request.
 */
#include "routes/accord/canonical_address_route.hpp"

#include <array>
#include <exception>
#include <span>

#include "routes/accord/roster.hpp"
#include "routes/accord/verify_route.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::accord";
constexpr std::string_view kOp = "canonical:address";
// One valid seat authorises a re-binding; it is not the accord's quorum threshold.
constexpr std::size_t kRequiredSignatures = 1;

// The order carries meaning: it is the element order of the array form, the index used by text()
// and `values`, and it puts the six required names before the two optional ones. It does not
// affect the signed bytes, since JCS sorts object members.
constexpr std::array<std::string_view, 8> kUpdateNames = {
    "op",           "canonical_key_id", "transport_kind",
    "destination",  "invocation_id",    "asserted_at",
    "transport_ed25519_pubkey_base64",  "transport_x25519_pubkey_base64"};

struct AddressUpdate {
  // Values exactly as received, in kUpdateNames order; the last two may be absent.
  std::array<std::optional<std::string>, 8> values;
  // Valid for indexes 0 to 5, which read_update guarantees to be filled. Indexes 6 and 7 may be
  // empty and must be read through `values`.
  const std::string& text(std::size_t i) const { return *values[i]; }
};

// The thrown text becomes the tail of the 400 "bad request: " answer in post_canonical_address.
[[noreturn]] void refuse(std::string text) { throw AccordReadError(std::move(text)); }

AddressUpdate read_update(const json::Value& value) {
  AddressUpdate out;
  // Starts as all null, so a name not found in an object and a position past the end of a short
  // array both read as absent. Unknown object members are ignored and do not enter the signed
  // bytes.
  std::array<const json::Value*, 8> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kUpdateNames.size(); ++i) members[i] = value.find(kUpdateNames[i]);
  } else if (value.is_array()) {
    const json::Array& items = value.as_array();
    // An array of seven elements sets the ed25519 key and leaves the x25519 key absent.
    if (items.size() < 6 || items.size() > 8) {
      refuse("invalid length " + std::to_string(items.size()) +
             ", expected struct CanonicalAddressUpdate with 6 to 8 elements");
    }
    for (std::size_t i = 0; i < items.size(); ++i) members[i] = &items[i];
  } else {
    refuse("invalid type, expected struct CanonicalAddressUpdate");
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Value* member = members[i];
    // Null stands for absent in the last two places only. A null among the first six goes on to
    // the type check and is refused there as not a string.
    if (member == nullptr || (i >= 6 && member->is_null())) {
      if (i < 6) refuse("missing field `" + std::string(kUpdateNames[i]) + "`");
      continue;
    }
    if (!member->is_string()) {
      refuse("invalid type for `" + std::string(kUpdateNames[i]) + "`, expected a string");
    }
    out.values[i] = member->as_string();
  }
  return out;
}

std::string trimmed(const std::string& text) { return std::string(routes::auth::text::trim(text)); }

}  // namespace

http::Response post_canonical_address(AccordState& state, const http::Request& request) {
  AddressUpdate update;
  std::vector<ThresholdSignature> signatures;
  // Both the request and the update inside it may come as an object or as an array. One signature
  // entry that fails to read refuses the whole request, even if others would have sufficed.
  try {
    const json::Value body = parse_strict(request.body);
    const json::Value* invocation = nullptr;
    const json::Value* shares = nullptr;
    if (body.is_object()) {
      invocation = body.find("invocation");
      shares = body.find("signatures");
    } else if (body.is_array() && body.as_array().size() == 2) {
      invocation = &body.as_array()[0];
      shares = &body.as_array()[1];
    } else {
      refuse("invalid type or length, expected struct AddressUpdateRequest");
    }
    if (invocation == nullptr) refuse("missing field `invocation`");
    if (shares == nullptr) refuse("missing field `signatures`");
    update = read_update(*invocation);
    if (!shares->is_array()) refuse("invalid type for `signatures`, expected a sequence");
    for (const json::Value& share : shares->as_array()) {
      signatures.push_back(read_threshold_signature(share));
    }
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  // Compared without trimming, unlike the fields below, so surrounding spaces in `op` are refused.
  if (update.text(0) != kOp) return json_error(400, "op must be " + std::string(kOp));
  const std::string key_id = trimmed(update.text(1));
  const std::string kind = trimmed(update.text(2));
  const std::string destination = trimmed(update.text(3));
  // Emptiness is tested after trimming, so a value of blanks counts as missing. The invocation id
  // is not kept in the row; it matters here as a required value and as part of the signed bytes.
  if (key_id.empty() || kind.empty() || destination.empty() || trimmed(update.text(4)).empty()) {
    return json_error(400,
                      "canonical_key_id, transport_kind, destination, invocation_id are all "
                      "required");
  }
  base::Instant asserted_at;
  try {
    asserted_at = base::parse_rfc3339(trimmed(update.text(5)));
  } catch (const std::exception& error) {
    return json_error(400, std::string("asserted_at not RFC3339: ") + error.what());
  }

  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::variant<std::vector<ThresholdMember>, http::Response> resolved =
      kill_switch_roster(*state.directory);
  if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
  const std::vector<ThresholdMember>& roster = std::get<std::vector<ThresholdMember>>(resolved);
  // Checked before signatures are counted, because a key sitting in two seats would let one holder
  // stand for two.
  if (const std::optional<std::string> repeated = check_roster_distinct_keys(roster)) {
    return json_error(409, *repeated);
  }

  // The holders signed the values as they composed them: untrimmed, optional keys only when
  // present.
  std::string signed_bytes;
  // A destination sent as " x " is signed with its spaces but stored as "x". Canonicalizing the
  // trimmed copies instead would make signatures over the original text fail.
  try {
    json::Object signed_object;
    for (std::size_t i = 0; i < kUpdateNames.size(); ++i) {
      if (update.values[i]) signed_object.push_back(std::string(kUpdateNames[i]),
                                                    json::Value(*update.values[i]));
    }
    signed_bytes = json::jcs_canonicalize(json::Value(std::move(signed_object)));
  } catch (const std::exception& error) {
    return json_error(500, std::string("canonicalize: ") + error.what());
  }
  std::size_t valid = 0;
  // Too few valid signatures surface as an exception, which becomes the 403. On success the
  // returned count is reported in the log and the answer.
  try {
    valid = fenra::federation::membership::verify_quorum_signatures(
        std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
        roster, signatures, kRequiredSignatures);
  } catch (const std::exception& error) {
    return json_error(403, "accord quorum not met for canonical address update (need " +
                               std::to_string(kRequiredSignatures) + "): " + error.what());
  }

  // The key id, kind and destination are the trimmed copies, while the two transport keys are
  // stored exactly as received, or left empty when absent.
  records::TransportDestination row;
  row.occurrence_key_id = key_id;
  row.transport_kind = kind;
  row.destination = destination;
  row.asserted_at = asserted_at;
  row.transport_ed25519_pubkey_base64 = update.values[6];
  row.transport_x25519_pubkey_base64 = update.values[7];
  row.epoch = 0;
  try {
    state.directory->put_transport_destination(row);
  } catch (const std::exception& error) {
    return json_error(500, std::string("put_transport_destination: ") + error.what());
  }
  base::log::info(kTarget, "Trust Root: canonical server address (re)bound (accord-authorized)",
                  {{"canonical_key_id", key_id},
                   {"transport_kind", kind},
                   {"destination", destination},
                   {"quorum_m", static_cast<std::int64_t>(kRequiredSignatures)},
                   {"valid_signatures", static_cast<std::int64_t>(valid)}});
  json::Object answer;
  answer.push_back("updated", json::Value(true));
  answer.push_back("canonical_key_id", json::Value(key_id));
  answer.push_back("transport_kind", json::Value(kind));
  answer.push_back("destination", json::Value(destination));
  // `quorum_m` is the single signature this route requires, not the accord's own threshold;
  // `roster_size` tells how many seats could have signed.
  answer.push_back("quorum_m", json::Value(static_cast<std::uint64_t>(kRequiredSignatures)));
  answer.push_back("valid_signatures", json::Value(static_cast<std::uint64_t>(valid)));
  answer.push_back("roster_size", json::Value(static_cast<std::uint64_t>(roster.size())));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The handler holds a shared pointer, so the state lives as long as the route does. It runs as
// blocking work because it resolves the roster, verifies signatures and writes to the directory.
http::Router accord_canonical_address_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  router.post(
      "/v1/accord/canonical/address",
      [state](const http::Request& request) { return post_canonical_address(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
