#pragma once

// The C++ functions named in the `call` column of persist_engine_keys.toml (called with the
// handle first): the key registration history, the canonical servers with their bootstrap dial
// set, the node's local identity aggregate, and the envelope canonical forms a host signs or
// checks against.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::py::persist_engine {

// The key-record argument every key door reads (identity_key_applies.cpp); unreadable text is
// an invalid argument "SignedKeyRecord JSON decode: {reader's message}".
records::SignedKeyRecord parse_signed_key_record(const std::string& text);

// The insert-only key write (record_writes.cpp). A record stored without its ML-DSA-65 half
// gets it from the engine's own post-quantum key in a detached task right after the write.
void put_public_key(engine::EngineHandle& h, const std::string& signed_key_record_json);

std::string list_key_registration_history(engine::EngineHandle& h, const std::string& key_id);

bool is_canonical(engine::EngineHandle& h, const std::string& key_id);
std::string list_canonical_servers(engine::EngineHandle& h);
std::string canonical_bootstrap_hints(engine::EngineHandle& h);

std::string local_identity_aggregate(engine::EngineHandle& h,
                                     const std::optional<std::string>& transport_x25519_b64,
                                     const std::optional<std::string>& transport_ed25519_b64);

// On the calling thread: RFC 8785 bytes of an envelope, the opt-in canonical-form rules, and
// both canonical signing shapes of every complete trace of a raw batch body.
std::vector<std::uint8_t> canonicalize_envelope(engine::EngineHandle& h,
                                                const std::string& envelope_json);
void validate_envelope_canonical_form(engine::EngineHandle& h, const std::string& envelope_json,
                                      const std::optional<std::string>& now_iso);
std::string debug_canonicalize(engine::EngineHandle& h, const std::vector<std::uint8_t>& body);

}  // namespace fenra::py::persist_engine
