#pragma once

// The C++ functions named in the `call` column of persist_engine_groups.toml (called with the
// handle first): family and community writes and lookups, the accord's nonces, halts,
// proposals and decisions, and the closed flag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::py::persist_engine {

// What the group's doors raise for a payload that does not decode or a record that does not
// encode: ValueError "{prefix}{the codec's message}". Only for steps that touch no store: a
// directory's FederationError is a base::Error too and must keep its own conversion.
inline engine::EngineError group_invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}
template <typename Step>
auto or_invalid(std::string_view prefix, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const base::Error& error) {
    throw group_invalid(std::string(prefix) + error.what());
  }
}
// A record read back, written by `write`, or none when there is none.
template <typename Record, typename Write>
std::optional<std::string> written_or_none(const std::optional<Record>& record,
                                           std::string_view prefix, Write&& write) {
  if (!record) return std::nullopt;
  return or_invalid(prefix, [&] { return write(*record); });
}

// Each record by its codec, in the given order, as one compact JSON array ("[]" when empty);
// a writer's fault is a ValueError "{prefix}{cause}".
template <typename Record, typename Write>
std::string written_array(const std::vector<Record>& records, std::string_view prefix,
                          Write&& write) {
  return or_invalid(prefix, [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out += ',';
      out += write(records[i]);
    }
    out += ']';
    return out;
  });
}

// The closed flag every handle of the engine shares; no usable check, nothing waited for.
bool is_closed(engine::EngineHandle& h);

// Family and community writes (group_writes.cpp). The local doors sign as this node when the
// payload names no authority; the replicated door answers the apply's outcome as JSON text.
void put_family_json(engine::EngineHandle& h, const std::string& payload_json);
void put_community_json(engine::EngineHandle& h, const std::string& payload_json);
// The signed row of a flat family payload, read and signed as a flat community payload is.
records::SignedFamily flat_signed_family(engine::EngineHandle& h, const std::string& payload_json,
                                         std::string_view decode_prefix);
// The signed row of a flat community payload: the record with the authority members and
// cosignatures it carries, or, without an authority, signed here as this node. Decode faults
// are ValueErrors "{decode_prefix}{cause}"; nothing is written.
records::SignedCommunity flat_signed_community(engine::EngineHandle& h,
                                               const std::string& payload_json,
                                               std::string_view decode_prefix);
std::string apply_replicated_community_json(engine::EngineHandle& h,
                                            const std::string& payload_json);

// The stored record of one key id as JSON, or none (group_lookups.cpp).
std::optional<std::string> lookup_family_json(engine::EngineHandle& h,
                                              const std::string& family_key_id);
std::optional<std::string> lookup_community_json(engine::EngineHandle& h,
                                                 const std::string& community_key_id);
// The groups a member is listed in (or widened to), and those it is active in now, as JSON
// arrays of the whole records (group_lookups.cpp).
std::string list_families_for_member_json(engine::EngineHandle& h,
                                          const std::string& member_identity_key_id);
std::string list_communities_for_member_json(engine::EngineHandle& h,
                                             const std::string& member_identity_key_id);
std::string list_families_for_member_active_json(engine::EngineHandle& h,
                                                 const std::string& member_identity_key_id);
std::string list_communities_for_member_active_json(engine::EngineHandle& h,
                                                    const std::string& member_identity_key_id);
// Every stored membership revocation of one group as a JSON array (group_lookups.cpp).
std::string list_family_membership_revocations_for_json(engine::EngineHandle& h,
                                                        const std::string& family_key_id);
std::string list_community_membership_revocations_for_json(engine::EngineHandle& h,
                                                           const std::string& community_key_id);

// The accord's record side (group_accord.cpp): issued nonces, a family's active halt, the
// proposals admitted against issued nonces and the decision recorded once per proposal.
void issue_accord_nonce(engine::EngineHandle& h, const std::string& family_key_id,
                        const std::string& nonce);
bool accord_nonce_issued(engine::EngineHandle& h, const std::string& family_key_id,
                         const std::string& nonce);
void set_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                     const std::string& active_halt_id);
void clear_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                       const std::string& active_halt_id);
std::optional<std::string> get_active_halt_json(engine::EngineHandle& h,
                                                const std::string& family_key_id);
void put_accord_proposal_json(engine::EngineHandle& h, const std::string& payload_json);
void put_accord_decision_json(engine::EngineHandle& h, const std::string& payload_json);
std::optional<std::string> get_accord_proposal_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest);
std::optional<std::string> get_accord_decision_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest);
// The votes: one holder's signed participation admitted against the standing roster (one vote
// per pinned public key), the votes of a proposal in arrival order, and the proposals that share
// an action and a prior family digest.
void put_accord_participation_json(engine::EngineHandle& h, const std::string& payload_json);
std::string list_accord_participations_json(engine::EngineHandle& h,
                                            const std::string& proposal_digest);
std::string list_accord_proposals_by_anchor_json(engine::EngineHandle& h,
                                                 const std::string& action,
                                                 const std::string& prior_family_digest);

// Who stands where (group_standing.cpp): the holders of a duty over content or a community as
// sorted JSON arrays of key ids, a key's consent role, and the row-type slot's report.
std::string duty_holders_for_content_json(engine::EngineHandle& h,
                                          const std::string& content_sha256,
                                          const std::string& community_id,
                                          const std::string& duty);
std::string duty_holders_for_community_json(engine::EngineHandle& h,
                                            const std::string& community_id,
                                            const std::string& duty);
std::string consent_role_json(engine::EngineHandle& h, const std::string& key_id);
void set_consent_role(engine::EngineHandle& h, const std::string& key_id,
                      const std::optional<std::string>& consent_role);
std::string row_type_report_json(engine::EngineHandle& h);

// The scope-blob symbols (scope_blob_methods.cpp): caller-sealed bytes stored and read back as
// given, by (record id, symbol index). The lengths are checked first ("{name} must be exactly
// {n} bytes, got {m}", a value error), then the key reference ("group_dek_ref must be JSON
// {...}: {reader's text}"); store refusals are BlobErrors.
void put_scope_blob(engine::EngineHandle& h, const std::vector<std::uint8_t>& record_id,
                    std::uint16_t symbol_index, const std::vector<std::uint8_t>& nonce,
                    const std::vector<std::uint8_t>& ciphertext,
                    const std::vector<std::uint8_t>& tag, const std::string& group_dek_ref_json);
// (nonce, ciphertext, tag), or none without a row.
std::optional<std::vector<std::vector<std::uint8_t>>> get_scope_blob(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& record_id,
    std::uint16_t symbol_index);

}  // namespace fenra::py::persist_engine
