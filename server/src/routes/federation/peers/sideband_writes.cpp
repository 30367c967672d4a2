/*
 * Serves the owner's three changes to a peer's sideband and the open read of the short
 * authentication string. The changes share one template: it runs the gate, parses the body,
 * applies the route's check, reads the stored sideband, lets the route alter its own member,
 * writes the result and builds the answer from it. Each step yields either a value or a finished
 * refusal, which ends the request at once. The string read takes no gate; it joins the peer's
 * stored key with this node's own and adds the recorded confirmation.
 */
#include "routes/federation/peers/sideband_writes.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/config_plane/config_plane.hpp"
#include "routes/federation/peers/codec_tables.hpp"
#include "routes/federation/peers/peer_row.hpp"
#include "routes/federation/peers/peers_routes.hpp"
#include "routes/federation/peers/sideband.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"
#include "fenra/codecs/record_forms.hpp"
#include "fenra/edge/sas.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

// Holds any text the reader accepts; the match against kTrustWords is made by the route's check,
// after parsing.
struct TrustUpdateRequest {
  std::string trust;
};
struct AppearanceUpdateRequest {
  PeerAppearance appearance;
};
struct SasUpdateRequest {
  bool verified = false;
};

}  // namespace

}  // namespace fenra::server::routes::federation::peers

namespace fenra::codecs {

// One required member each, nothing else admitted (the closed reading below); the array form is
// the member's value alone. An appearance refuses members other than its three, and null.
template <>
inline constexpr auto fields<server::routes::federation::peers::TrustUpdateRequest> =
    table<server::routes::federation::peers::TrustUpdateRequest>(
        "TrustUpdateRequest",
        required("trust", &server::routes::federation::peers::TrustUpdateRequest::trust));
// Closing the inner record matters because the appearance is replaced as a whole: were a misspelt
// colour name skipped, the write would succeed and erase the colour stored before.
template <>
inline constexpr auto fields<server::routes::federation::peers::AppearanceUpdateRequest> =
    table<server::routes::federation::peers::AppearanceUpdateRequest>(
        "AppearanceUpdateRequest",
        required("appearance", &server::routes::federation::peers::AppearanceUpdateRequest::appearance,
                 closed_record(fields<server::routes::federation::peers::PeerAppearance>)));
template <>
inline constexpr auto fields<server::routes::federation::peers::SasUpdateRequest> =
    table<server::routes::federation::peers::SasUpdateRequest>(
        "SasUpdateRequest",
        required("verified", &server::routes::federation::peers::SasUpdateRequest::verified));

}  // namespace fenra::codecs

namespace fenra::server::routes::federation::peers {

namespace {

namespace json = base::json;

constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 peer sideband writes refused (VR "
    "3.2 / VR 1.13.5). Claim ownership first via POST /v1/setup/root.";

// The writer sorts the names, so the order of push_back calls in the callers has no effect on the
// bytes sent.
http::Response sorted_answer(int status, json::Object body) {
  return http::Response::json(status, json::write_compact_sorted(json::Value(std::move(body))));
}

http::Response data_answer(json::Value data) {
  json::Object body;
  body.push_back("data", std::move(data));
  return sorted_answer(200, std::move(body));
}

// The 404 of a key id the directory does not hold: error word, key id and a sentence.
http::Response unknown_peer(std::string_view error, std::string_view key_id, std::string detail) {
  json::Object body;
  body.push_back("detail", json::Value(std::move(detail)));
  body.push_back("error", json::Value(std::string(error)));
  body.push_back("key_id", json::Value(std::string(key_id)));
  return sorted_answer(404, std::move(body));
}

// The whole body as one request of `Request`'s table, whatever its content type; members the
// table does not name are refused, and so is anything but white space after the value.
template <typename Request>
std::variant<Request, http::Response> read_request(const std::string& body) {
  // Any failure to read, from broken JSON to a missing or unknown member, ends as one 400 carrying
  // the reader's text.
  try {
    return codecs::detail::read_whole_document(body,
                                               codecs::closed_record(codecs::fields<Request>));
  } catch (const std::exception& e) {
    return node::sign_in::json_error(400, "bad request: " + std::string(e.what()));
  }
}

// Gate, body, the route's own check and change, then one read-merge-write of the sideband; the
// answer is built from what was written. Nothing is written on any refusal.
template <typename Request, typename Check, typename Change, typename Answer>
http::Response sideband_write(const PeersState& state, std::string_view key_id,
                              const http::Request& request, Check&& check, Change&& change,
                              Answer&& answer) {
  auto gate = sideband_write_gate(state, request, key_id);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  // A reference into `gate`, so that variant must stay unmoved until the answer is built.
  const SidebandWriter& writer = std::get<SidebandWriter>(gate);

  auto parsed = read_request<Request>(request.body);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const Request& update = std::get<Request>(parsed);
  // The check runs before the stored sideband is read, so a value it refuses never reaches the
  // merge or the write.
  if (std::optional<http::Response> refused = check(update)) return std::move(*refused);

  // A 503 here stops the write. Going on with a blank sideband instead would drop the members this
  // route does not set.
  auto stored = read_peer_sideband(*state.plane, key_id);
  if (auto* refusal = std::get_if<http::Response>(&stored)) return std::move(*refusal);
  // With no entry, or one that does not decode, the merge starts from a sideband whose members are
  // all absent. Setting trust for such a peer therefore stores trust alone.
  PeerSideband sideband = std::get<std::optional<PeerSideband>>(stored).value_or(PeerSideband{});
  change(update, sideband);
  // The caller's wa_id is recorded as the author of the entry.
  if (std::optional<http::Response> refused =
          write_peer_sideband(*state.plane, key_id, sideband, writer.caller.wa_id)) {
    return std::move(*refused);
  }
  return answer(writer, sideband);
}

// For routes whose request table already settles what is acceptable.
std::optional<http::Response> no_check(const auto&) { return std::nullopt; }

// Uses the key record the gate found and the sideband just written, so the row shows the change
// without another read of the entry.
json::Value row_of(const PeersState& state, const SidebandWriter& writer,
                   const PeerSideband& sideband) {
  return peer_row_value(build_peer_row(*state.directory, writer.peer, &sideband));
}

// Gives trusted|untrusted|blocked|unknown for the refusal text, built from the same list the check
// compares with, so the two cannot drift apart.
std::string trust_words_joined() {
  std::string out;
  for (std::string_view word : kTrustWords) {
    if (!out.empty()) out += '|';
    out += word;
  }
  return out;
}

// An absent text is written as null, so the member is present in the answer either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::variant<node::sign_in::AuthenticatedCaller, http::Response> require_sideband_owner(
    const PeersState& state, const http::Request& request) {
  // An empty token after trimming goes on and fails as an unknown session.
  auto gated = node::sign_in::require_owner_session(
      request, state.certs.get(),
      "federation peer sideband writes require the owner (SYSTEM_ADMIN) role");
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  return std::move(std::get<node::sign_in::AuthenticatedCaller>(gated));
}

// Returns the caller and the peer's key record together, so a writer past the gate needs no second
// lookup. The order decides which refusal wins: an unowned node answers 403 even to a request
// without a bearer, and an unknown peer shows as 404 only to the owner.
std::variant<SidebandWriter, http::Response> sideband_write_gate(const PeersState& state,
                                                                 const http::Request& request,
                                                                 std::string_view key_id) {
  auto own = require_node_identity(state.plane->services);
  if (auto* refusal = std::get_if<http::Response>(&own)) return std::move(*refusal);
  // Only that the node has an owner; who may write is the caller check's.
  if (!node::sign_in::resolve_node_owner(state.directory, std::get<std::string>(own))) {
    return node::sign_in::json_error(403, kUnowned);
  }
  auto caller = require_sideband_owner(state, request);
  if (auto* refusal = std::get_if<http::Response>(&caller)) return std::move(*refusal);

  std::optional<records::KeyRecord> record;
  try {
    // A throwing lookup and an empty one mean different things: 503 says the store failed, 404
    // that the key id is not held.
    record = state.directory->lookup_public_key(key_id);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "store: " + failure_text(e));
  }
  if (!record) {
    return unknown_peer("PEER_NOT_FOUND", key_id,
                        "peer " + std::string(key_id) + " is not in the federation directory");
  }
  return SidebandWriter{std::move(std::get<node::sign_in::AuthenticatedCaller>(caller)), std::move(*record)};
}

http::Response put_peer_trust(const PeersState& state, std::string_view key_id,
                              const http::Request& request) {
  return sideband_write<TrustUpdateRequest>(
      state, key_id, request,
      [](const TrustUpdateRequest& update) -> std::optional<http::Response> {
        // The comparison is exact, with no trimming or case folding: `Trusted` is refused with
        // 400, and the refusal quotes it.
        for (std::string_view word : kTrustWords) {
          if (update.trust == word) return std::nullopt;
        }
        return node::sign_in::json_error(400, "trust must be one of " + trust_words_joined() + ": got " +
                                         quoted_literal(update.trust));
      },
      [](const TrustUpdateRequest& update, PeerSideband& sideband) {
        sideband.trust = update.trust;
      },
      [&state](const SidebandWriter& writer, const PeerSideband& sideband) {
        return data_answer(row_of(state, writer, sideband));
      });
}

http::Response put_peer_appearance(const PeersState& state, std::string_view key_id,
                                   const http::Request& request) {
  return sideband_write<AppearanceUpdateRequest>(
      state, key_id, request, [](const auto& update) { return no_check(update); },
      [](const AppearanceUpdateRequest& update, PeerSideband& sideband) {
        // Replaced as a whole: members the request leaves out become absent.
        sideband.appearance = update.appearance;
      },
      [&state](const SidebandWriter& writer, const PeerSideband& sideband) {
        return data_answer(row_of(state, writer, sideband));
      });
}

http::Response put_peer_sas(const PeersState& state, std::string_view key_id,
                            const http::Request& request) {
  return sideband_write<SasUpdateRequest>(
      state, key_id, request, [](const auto& update) { return no_check(update); },
      [&state](const SasUpdateRequest& update, PeerSideband& sideband) {
        // Written for false as well, so a withdrawn confirmation stays distinct from one never
        // recorded, which get_peer_sas shows as null.
        sideband.sas_verified = update.verified;
        // A repeated confirmation moves the time; a withdrawn one has none.
        sideband.sas_verified_at =
            update.verified
                ? std::optional<std::string>(row_time_text(state.plane->services.clock()))
                : std::nullopt;
      },
      [key_id](const SidebandWriter&, const PeerSideband& sideband) {
        // After a withdrawal this reads false with a null time.
        json::Object data;
        data.push_back("key_id", json::Value(std::string(key_id)));
        data.push_back("verified", json::Value(sideband.sas_verified.value_or(false)));
        data.push_back("verified_at", optional_text(sideband.sas_verified_at));
        return data_answer(json::Value(std::move(data)));
      });
}

// Looks up the peer, decodes its key, reads this node's key and only then derives the words and
// digits, since both keys must be exactly edge::kSasKeyBytes long. A fault in either key is a 503;
// the recorded confirmation is read last, and a refusal from that read does not fail the answer.
http::Response get_peer_sas(const PeersState& state, std::string_view key_id) {
  std::optional<records::KeyRecord> record;
  try {
    record = state.directory->lookup_public_key(key_id);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "store: " + failure_text(e));
  }
  if (!record) {
    return unknown_peer("PEER_SAS_UNAVAILABLE", key_id,
                        "peer key_id not found in federation directory: " + std::string(key_id));
  }

  edge::SasKeys keys;
  std::vector<std::uint8_t> peer;
  try {
    // Text that is not base64 leaves the vector empty and so meets the same length refusal as a
    // key of the wrong size.
    peer = base::base64_decode(record->pubkey_ed25519_base64);
  } catch (const std::exception&) {
    peer.clear();
  }
  if (peer.size() != edge::kSasKeyBytes) {
    return node::sign_in::json_error(503, "peer pubkey is not a 32-byte Ed25519 key");
  }
  // std::copy has no bound on its destination, so the length test above has to come first.
  std::copy(peer.begin(), peer.end(), keys.peer.begin());

  std::vector<std::uint8_t> local;
  try {
    // Thrown inside the try so that a node without a signer and a signer that fails give the same
    // kind of 503.
    if (!state.local_public_key) throw std::runtime_error("this node has no Ed25519 signer");
    local = state.local_public_key();
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "local signer public_key: " + failure_text(e));
  }
  if (local.size() != edge::kSasKeyBytes) {
    return node::sign_in::json_error(503, "local pubkey must be 32 bytes for SAS derivation");
  }
  std::copy(local.begin(), local.end(), keys.local.begin());

  // Five words and six digits lie inside both ranges: neither derivation can refuse.
  json::Array words;
  for (std::string& word : edge::sas_words(keys.local, keys.peer, 5)) {
    words.push_back(json::Value(std::move(word)));
  }
  const std::string digits = edge::sas_digits(keys.local, keys.peer, 6);

  // A sideband that cannot be read is shown as none: the string itself still stands.
  std::optional<PeerSideband> sideband;
  // Unlike the writes, which stop on a refusal from this read, the string is answered without a
  // confirmation.
  auto stored = read_peer_sideband(*state.plane, key_id);
  if (auto* found = std::get_if<std::optional<PeerSideband>>(&stored)) sideband = std::move(*found);

  json::Object data;
  data.push_back("digits", json::Value(digits));
  data.push_back("key_id", json::Value(std::string(key_id)));
  // Null means nothing was recorded or could be read; false means the owner recorded that the
  // string is not confirmed.
  data.push_back("verified", sideband && sideband->sas_verified
                                 ? json::Value(*sideband->sas_verified)
                                 : json::Value(nullptr));
  data.push_back("verified_at",
                 sideband ? optional_text(sideband->sas_verified_at) : json::Value(nullptr));
  data.push_back("words", json::Value(std::move(words)));
  return data_answer(json::Value(std::move(data)));
}

}  // namespace fenra::server::routes::federation::peers
