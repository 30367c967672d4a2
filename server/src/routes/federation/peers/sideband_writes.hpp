#pragma once

// The owner's writes to a peer's sideband, and the short authentication string read:
//   PUT /v1/federation/peers/{key_id}/trust       {"trust": word}      -> {"data": PeerRow}
//   PUT /v1/federation/peers/{key_id}/appearance  {"appearance": {..}} -> {"data": PeerRow}
//   PUT /v1/federation/peers/{key_id}/sas         {"verified": bool}   -> {"data": {key_id,
//                                                                         verified, verified_at}}
//   GET /v1/federation/peers/{key_id}/sas         five words, six digits and the recorded
//                                                 confirmation, open like the other reads
//
// Every write passes sideband_write_gate first (this node's identity, its owner, the caller is
// that owner, the peer is known) and only then reads its body, so a caller who may not write
// learns nothing from a malformed body. Each write is one read-merge-write of the sideband
// through the configuration plane; the members a route does not set are kept. Refusals are
// {"error": message}, but for the 404 bodies of an unknown peer. Every JSON answer has its
// members in ascending byte order.
//
// Blocking (directory, session store, configuration plane); per-request state only, no lock.

#include <string>
#include <string_view>
#include <variant>

#include "node/sign_in/verify.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::federation::peers {

struct PeersState;

// The four trust words, in the order the refusal lists them.
inline constexpr std::string_view kTrustWords[] = {"trusted", "untrusted", "blocked", "unknown"};

// The signed-in caller holding SYSTEM_ADMIN with full_access, or the refusal: 401 "missing
// bearer session token", 503 "store: ...", 401 "invalid or expired session", 403 "federation
// peer sideband writes require the owner (SYSTEM_ADMIN) role".
std::variant<node::sign_in::AuthenticatedCaller, http::Response> require_sideband_owner(
    const PeersState& state, const http::Request& request);

struct SidebandWriter {
  node::sign_in::AuthenticatedCaller caller;
  records::KeyRecord peer;
};

// This node's identity (its 503), its owner (403 when unowned, before any bearer is read), the
// caller (require_sideband_owner), then the peer's key record (503 "store: ...", or 404
// {"detail", "error": "PEER_NOT_FOUND", "key_id"}).
std::variant<SidebandWriter, http::Response> sideband_write_gate(const PeersState& state,
                                                                 const http::Request& request,
                                                                 std::string_view key_id);

http::Response put_peer_trust(const PeersState& state, std::string_view key_id,
                              const http::Request& request);
http::Response put_peer_appearance(const PeersState& state, std::string_view key_id,
                                   const http::Request& request);
http::Response put_peer_sas(const PeersState& state, std::string_view key_id,
                            const http::Request& request);

// {"data": {"digits", "key_id", "verified", "verified_at", "words"}}; 404 {"detail", "error":
// "PEER_SAS_UNAVAILABLE", "key_id"} for a key id the directory does not hold; 503 for a store
// failure, a stored key that is not 32 bytes of base64, or a signer key that cannot be read or
// is not 32 bytes. A sideband that cannot be read shows as none.
http::Response get_peer_sas(const PeersState& state, std::string_view key_id);

// `text` as a double-quoted literal: quotes, backslashes and control characters escaped with a
// backslash (\n, \r, \t, \0, else \u{hex}).
std::string quoted_literal(std::string_view text);

}  // namespace fenra::server::routes::federation::peers
