// The quorum signature count and the pinned-roster resolution.

#include "fenra/federation/membership/quorum_signatures.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/hybrid_pair.hpp"

namespace fenra::federation::membership {

namespace {

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Strict standard base64; none when the text does not decode.
std::optional<std::vector<std::uint8_t>> decoded(std::string_view text) {
  // Catching the decoder's error here makes an undecodable key or signature count as one invalid
  // share, so it cannot abort the count over the other shares.
  try {
    return base::base64_decode(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Whether `share` is a valid bound hybrid signature of `member` over `message`.
bool hybrid_share_verifies(std::span<const std::uint8_t> message,
                           const records::ThresholdMember& member,
                           const records::ThresholdSignature& share) {
  // Both halves are required. A share or a member without its ML-DSA-65 part does not fall back to
  // Ed25519 alone.
  if (!share.mldsa65_signature_base64 || !member.mldsa65_public_key_base64) return false;
  const auto ed_key = decoded(member.ed25519_public_key_base64);
  const auto ed_sig = decoded(share.ed25519_signature_base64);
  const auto pq_sig = decoded(*share.mldsa65_signature_base64);
  const auto pq_key = decoded(*member.mldsa65_public_key_base64);
  if (!ed_key || !ed_sig || !pq_sig || !pq_key) return false;
  return records::check_hybrid_pair(message, *ed_key, *ed_sig, *pq_key, *pq_sig) ==
         records::HybridPairCheck::Verified;
}

}  // namespace

// What `first` and `second` mean depends on the kind: valid and threshold for Insufficient,
// declared and actual for RosterMismatch. The factories below and diagnostic() must agree on that
// order.
QuorumError::QuorumError(Kind kind, std::uint64_t first, std::uint64_t second,
                         std::string display)
    : base::Error(std::move(display)), kind_(kind), first_(first), second_(second) {}

QuorumError QuorumError::zero_threshold() {
  return QuorumError(Kind::ZeroThreshold, 0, 0, "threshold of 0 is never accepted");
}

QuorumError QuorumError::threshold_exceeds_members(std::uint64_t threshold,
                                                   std::uint64_t members) {
  return QuorumError(Kind::ThresholdExceedsMembers, threshold, members,
                     "threshold " + std::to_string(threshold) +
                         " exceeds the trusted-member-set size " + std::to_string(members));
}

QuorumError QuorumError::insufficient(std::uint64_t valid, std::uint64_t threshold) {
  return QuorumError(Kind::Insufficient, valid, threshold,
                     "insufficient distinct valid signatures: " + std::to_string(valid) +
                         " < threshold " + std::to_string(threshold));
}

QuorumError QuorumError::deadlock_policy(std::uint64_t m, std::uint64_t n) {
  const std::string ms = std::to_string(m);
  const std::string ns = std::to_string(n);
  return QuorumError(Kind::DeadlockPolicy, m, n,
                     "deadlock quorum policy " + ms + "/" + ns +
                         ": not a strict majority (2\u00b7" + ms + " \u2264 " + ns +
                         "); rejected, no action");
}

QuorumError QuorumError::roster_mismatch(std::uint64_t declared, std::uint64_t actual) {
  return QuorumError(Kind::RosterMismatch, declared, actual,
                     "quorum policy declares N=" + std::to_string(declared) +
                         " but the founder roster has " + std::to_string(actual) + " members");
}

// Puts field names on the two stored numbers, so insufficient(1, 2) is rendered as Insufficient
// with valid 1 and threshold 2.
std::string QuorumError::diagnostic() const {
  const auto with = [this](std::string_view name, std::string_view a, std::string_view b) {
    const std::string x = std::to_string(first_);
    const std::string y = std::to_string(second_);
    return base::debug_struct(name, {{a, x}, {b, y}});
  };
  switch (kind_) {
    case Kind::ZeroThreshold:
      return "ZeroThreshold";
    case Kind::ThresholdExceedsMembers:
      return with("ThresholdExceedsMembers", "threshold", "members");
    case Kind::Insufficient:
      return with("Insufficient", "valid", "threshold");
    case Kind::DeadlockPolicy:
      return with("DeadlockPolicy", "m", "n");
    case Kind::RosterMismatch:
      return with("RosterMismatch", "declared", "actual");
  }
  // Reached only if `kind_` holds a value not listed above. With no default case, compilers that
  // check enum switches can point out a new kind left without a branch.
  return {};
}

// Returns the error instead of throwing it, and nothing when M of N is acceptable. The halving
// rounds down, which still gives a strict majority: for n = 5 the half is 2, so m = 2 is refused
// and 3 passes; for n = 4, m = 2 is refused. Zero is tested first, as it would otherwise be
// reported as a deadlock.
std::optional<QuorumError> check_quorum_policy(std::uint64_t m, std::uint64_t n) {
  if (m == 0) return QuorumError::zero_threshold();
  if (n < m) return QuorumError::threshold_exceeds_members(m, n);
  // 2m <= n, written so that no m overflows.
  if (m <= n / 2) return QuorumError::deadlock_policy(m, n);
  return std::nullopt;
}

// Only the kind is stored apart from the text, so an offending id or the M/N pair can be read only
// from the display string.
AccordGenesisError::AccordGenesisError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

AccordGenesisError AccordGenesisError::malformed(std::string detail) {
  return AccordGenesisError(Kind::Malformed, "malformed accord family envelope: " + detail);
}

AccordGenesisError AccordGenesisError::duplicate_roster_key(std::string_view key_id) {
  return AccordGenesisError(Kind::DuplicateRosterKey,
                            "roster lists key_id " + quoted(key_id) + " more than once");
}

AccordGenesisError AccordGenesisError::founder_key_reuse(std::string_view member_id) {
  return AccordGenesisError(Kind::FounderKeyReuse,
                            "founder " + quoted(member_id) +
                                " reuses another founder's public key (one key, multiple seats)");
}

AccordGenesisError AccordGenesisError::no_pinned_entry(std::string_view key_id) {
  return AccordGenesisError(Kind::NoPinnedEntry,
                            "family member " + quoted(key_id) +
                                " has no pinned entry in the supplied directory");
}

AccordGenesisError AccordGenesisError::not_strict_majority(std::uint64_t m, std::uint64_t n) {
  return AccordGenesisError(Kind::NotStrictMajority,
                            "consensus_protocol quorum:" + std::to_string(m) + "/" +
                                std::to_string(n) +
                                " is not a strict majority (need 2\u00b7M > N)");
}

// Counts the distinct members that have a valid share over `message`, and throws if they are fewer
// than `threshold`. Strict majority is not tested here: a threshold of 1 among 3 members passes
// this function's own checks, while check_quorum_policy refuses it.
std::size_t verify_quorum_signatures(std::span<const std::uint8_t> message,
                                     std::span<const records::ThresholdMember> members,
                                     std::span<const records::ThresholdSignature> signatures,
                                     std::size_t threshold) {
  // Without this test a zero threshold would be met by an empty signature list, since 0 < 0 is
  // false at the end.
  if (threshold == 0) throw QuorumError::zero_threshold();
  if (members.size() < threshold) {
    throw QuorumError::threshold_exceeds_members(threshold, members.size());
  }
  // Rosters are a few members: linear scans, in the order the rules fix.
  std::vector<std::string_view> counted;
  for (const records::ThresholdSignature& share : signatures) {
    // A member already counted is skipped before any verification, so a repeated share cannot fill
    // a second place. Only successes are recorded: with shares A bad, A good, A good, B good, the
    // count is 2, because A's bad share does not shut out its good one.
    if (std::find(counted.begin(), counted.end(), share.member_id) != counted.end()) continue;
    const auto member =
        std::find_if(members.begin(), members.end(), [&](const records::ThresholdMember& m) {
          return m.member_id == share.member_id;
        });
    // A share from an id outside the member set is ignored rather than treated as an error.
    if (member == members.end()) continue;
    if (hybrid_share_verifies(message, *member, share)) counted.push_back(member->member_id);
  }
  // The loop does not stop at the threshold, so the returned count can be higher than it.
  if (counted.size() < threshold) throw QuorumError::insufficient(counted.size(), threshold);
  return counted.size();
}

// Takes only the ids from `group`; the keys come from the matching `directory` entries, and the
// result follows the group's order. The steps run shape, duplicates, lookup, key reuse, so a group
// with several problems reports the earliest of these.
std::vector<records::ThresholdMember> resolve_pinned_roster(
    const base::json::Value& group, std::span<const records::ThresholdMember> directory) {
  // A group that is not an object ends in the same malformed error as one without `members`.
  const base::json::Value* members = group.is_object() ? group.find("members") : nullptr;
  if (members == nullptr || !members->is_array()) {
    throw AccordGenesisError::malformed("missing or non-array `members`");
  }
  std::vector<std::string_view> key_ids;
  for (const base::json::Value& element : members->as_array()) {
    const base::json::Value* key_id = element.is_object() ? element.find("key_id") : nullptr;
    if (key_id == nullptr || !key_id->is_string()) {
      throw AccordGenesisError::malformed("a member has no string `key_id`");
    }
    // These are views into the strings of `group`, which must stay unchanged until the lookups
    // below are done.
    key_ids.push_back(key_id->as_string());
  }
  if (key_ids.empty()) throw AccordGenesisError::malformed("group has no members");
  std::unordered_set<std::string_view> seen;
  for (std::string_view key_id : key_ids) {
    // Ids are compared as exact text, so two that differ only in letter case are distinct.
    if (!seen.insert(key_id).second) throw AccordGenesisError::duplicate_roster_key(key_id);
  }
  std::vector<records::ThresholdMember> resolved;
  resolved.reserve(key_ids.size());
  for (std::string_view key_id : key_ids) {
    const auto entry =
        std::find_if(directory.begin(), directory.end(),
                     [&](const records::ThresholdMember& m) { return m.member_id == key_id; });
    // One unknown id fails the whole resolution; a partial roster is never returned.
    if (entry == directory.end()) throw AccordGenesisError::no_pinned_entry(key_id);
    resolved.push_back(*entry);
  }
  // One key, one seat: compared as the base64 texts, not as decoded bytes.
  std::unordered_set<std::string_view> ed_keys;
  std::unordered_set<std::string_view> pq_keys;
  // The sets hold views of the key texts in `resolved`, so it must not grow while they are in use.
  // That is why this loop runs only after the roster is filled.
  for (const records::ThresholdMember& member : resolved) {
    const bool ed_repeated = !ed_keys.insert(member.ed25519_public_key_base64).second;
    // Members without an ML-DSA-65 key are left out of this comparison, so two of them do not
    // clash over the missing value.
    const bool pq_repeated = member.mldsa65_public_key_base64 &&
                             !pq_keys.insert(*member.mldsa65_public_key_base64).second;
    // Repeating either key is enough to fail, even if the other differs. The member named is the
    // later of the two in roster order.
    if (ed_repeated || pq_repeated) throw AccordGenesisError::founder_key_reuse(member.member_id);
  }
  return resolved;
}

// Keeps the order of the signatures; an empty list gives an empty array, not null.
base::json::Value threshold_signatures_value(
    const std::vector<records::ThresholdSignature>& signatures) {
  base::json::Array out;
  out.reserve(signatures.size());
  for (const records::ThresholdSignature& share : signatures) {
    out.push_back(codecs::threshold_signature_value(share));
  }
  return base::json::Value(std::move(out));
}

}  // namespace fenra::federation::membership
