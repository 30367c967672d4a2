/*
 * Decides whether a genesis bundle is authorized by the accord holders seated on this node. The
 * bundle supplies the signatures and asks for a threshold, but the seats and the keys come from
 * local data, so a bundle cannot vouch for itself. verify_genesis_quorum throws
 * GenesisBundleInvalid at the first failed step and otherwise returns the number of verified
 * holders.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "fenra/base/text.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/records/key_custody.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "rules/protocol_number.hpp"

namespace fenra::federation::genesis {

namespace {

[[noreturn]] void refuse(std::string message) {
  throw records::FederationError(records::FederationError::Payload(
      records::federation_error::GenesisBundleInvalid{std::move(message)}));
}

}  // namespace

// "quorum:2/3" gives the pair 2 and 3. A missing prefix, a missing slash or a part that is not a
// protocol number gives nullopt, which the verifier turns into a refusal instead of a default
// threshold.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_genesis_quorum(std::string_view text) {
  constexpr std::string_view kPrefix = "quorum:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto m = rules::protocol_number<std::uint64_t>(text.substr(0, slash));
  const auto n = rules::protocol_number<std::uint64_t>(text.substr(slash + 1));
  if (!m || !n) return std::nullopt;
  return std::pair{*m, *n};
}

std::uint64_t verify_genesis_quorum(const FederationDirectory& directory,
                                    const records::GenesisBundle& bundle) {
  // 1-2. This node's seats and a threshold never below their strict majority.
  const std::vector<std::string> roster = accord::accord_holder_bootstrap_anchor();
  // Without seats there would be nobody to check against, yet the majority formula below would
  // still give 0 / 2 + 1 = 1.
  if (roster.empty()) refuse("no accord holder roster on this node");
  const auto quorum = parse_genesis_quorum(bundle.consensus_protocol);
  if (!quorum) {
    refuse("unparseable consensus_protocol " +
           base::quoted_debug(bundle.consensus_protocol, base::DebugEscapes::kUnicodeControls) +
           " \u2014 a verifier must not guess the threshold");
  }
  // The bundle can raise the threshold but not lower it below a majority of the local seats. With
  // 3 seats, "quorum:1/3" needs max(1, 2) = 2; with 5 seats, "quorum:4/5" needs max(4, 3) = 4. The
  // second number does not enter the result.
  const std::uint64_t required = std::max<std::uint64_t>(quorum->first, roster.size() / 2 + 1);

  // 3-4. Every authorization verifies against the key this node pins for a seated holder.
  const std::array<std::uint8_t, 32> digest = authorization_digest(bundle);
  std::vector<std::string> verified;
  // One bad entry refuses the whole bundle, even when the remaining signatures would reach the
  // threshold. The duplicate test keeps one holder from being counted twice.
  for (const records::GenesisAuthorization& authorization : bundle.authorizations) {
    const std::string& holder = authorization.holder_key_id;
    if (std::find(verified.begin(), verified.end(), holder) != verified.end()) {
      refuse("duplicate authorization from " + holder + " \u2014 m-of-n counts DISTINCT holders");
    }
    if (std::find(roster.begin(), roster.end(), holder) == roster.end()) {
      refuse(holder + " is not a seated holder on THIS node's roster");
    }
    const std::optional<records::KeyRecord> pinned = directory.lookup_public_key(holder);
    if (!pinned) refuse("holder " + holder + " not resolvable in this node's directory");
    // The signature covers the digest computed here, not one taken from the bundle. A pinned
    // record without an ML-DSA key is passed as nullopt, and the strict policy decides what that
    // means.
    try {
      (void)records::verify_hybrid_signature(
          digest, authorization.signature_classical, authorization.signature_pqc,
          pinned->pubkey_ed25519_base64,
          pinned->pubkey_ml_dsa_65_base64
              ? std::optional<std::string_view>(*pinned->pubkey_ml_dsa_65_base64)
              : std::nullopt,
          records::HybridPolicy::strict(), std::nullopt);
    } catch (const records::HybridVerifyError& e) {
      refuse(
          holder +
          ": hybrid authorization failed to verify against the directory-pinned keys: " + e.what());
    }
    verified.push_back(holder);
  }

  // 5. Count.
  if (verified.size() < required) {
    refuse("quorum not met: " + std::to_string(verified.size()) + " distinct verified holder(s), " +
           std::to_string(required) + " required");
  }

  // 6. A bundle that verifies must be one that installs: every accord-holder record it carries
  // passes the custody check the key write applies.
  for (const records::SignedKeyRecord& holder : bundle.holders) {
    // Holder records that do not claim the accord_holder role are passed over; the custody check
    // concerns only those that do.
    if (!records::key_claims_role(holder.record, "accord_holder")) continue;
    try {
      fenra::federation::accord::check_holder_custody(holder.record);
    } catch (const records::FederationError& e) {
      refuse("holder " + holder.record.key_id +
             ": custody evidence would be REFUSED at install time (" + std::string(e.kind_token()) +
             ": " + e.what() + ") \u2014 a bundle that verifies must be a bundle that installs");
    }
  }
  // This is the count of verified holders, which can exceed the required number.
  return verified.size();
}

}  // namespace fenra::federation::genesis
