#pragma once

// The cold-start rooting of a claimed key: the directory must bind the key id to exactly the
// claimed Ed25519 key text, the key's provenance chain must assemble, end at a steward bootstrap
// whose key is one of the accord genesis founders', and verify link by link (hybrid signatures
// only). The answer is always a verdict; every refusal is logged at warning under
// kRootingLogTarget, a confirmation is not.
//
// Threads: any; nothing outlives a call and no lock is taken.

#include <string>
#include <string_view>
#include <variant>

#include "fenra/federation/rooting/provenance_chain.hpp"

namespace fenra::federation::rooting {

inline constexpr std::string_view kRootingLogTarget = "fenra_persist::rooting";

struct Confirmed {
  records::ProvenanceChain chain;
  bool operator==(const Confirmed&) const = default;
};
struct Rejected {
  RootingRejection rejection;
  bool operator==(const Rejected&) const = default;
};
using RootingVerdict = std::variant<Confirmed, Rejected>;

RootingVerdict root_binding(const FederationDirectory& directory, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64);

// Compact JSON: {"verdict":"confirmed","chain":{...}} or {"verdict":"rejected","reason":...,
// then the refusal's fields in declared order}; every field a string but max_depth, a number.
std::string verdict_json(const RootingVerdict& verdict);

}  // namespace fenra::federation::rooting
