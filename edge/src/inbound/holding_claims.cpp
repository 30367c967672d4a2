// Fountain holding claims in dispatch: the claim is read, its sender must pass the swarm
// runtime's audience admission, the edge's table records it, and the claimed holder must pass the
// admission too before the runtime's holder map keeps the whole claim.

#include "fenra/edge/holding_claims.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "edge_shared.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

// Reads the object in one pass with members in any order. Unknown members are skipped, a known
// member given twice throws, the first five names are required and the two signatures and the key
// id may be absent. The caller gets a complete claim or an exception.
HoldingClaim read_holding_claim_text(std::string_view text) {
  base::json::Reader reader(text);
  HoldingClaim claim;
  // The order carries meaning twice: each value is an index into kNames, and the required members
  // come first because the check after the loop stops at kVersion. A new optional member belongs
  // after kVersion, a new required one before it.
  enum Member : std::size_t {
    kPeer,
    kContent,
    kSymbols,
    kObserved,
    kVersion,
    kSignature,
    kSignatureMlDsa,
    kPqcKey,
    kMembers
  };
  static constexpr std::array<std::string_view, kMembers> kNames = {
      "peer_id",       "content_id", "symbol_ids",          "observed_at_unix_ms",
      "claim_version", "signature",  "signature_ml_dsa_65", "pqc_key_id"};
  std::array<bool, kMembers> seen{};
  reader.begin_object("struct FountainHoldingClaim");
  while (const auto key = reader.next_key()) {
    const auto found = std::find(kNames.begin(), kNames.end(), *key);
    if (found == kNames.end()) {
      reader.skip_value();
      continue;
    }
    const auto member = static_cast<std::size_t>(found - kNames.begin());
    if (seen[member]) throw reader.error("duplicate field `" + std::string(*found) + "`");
    seen[member] = true;
    switch (member) {
      case kPeer:
        claim.peer_id = reader.read_string();
        break;
      case kContent:
        claim.content_id = reader.read_string();
        break;
      case kSymbols:
        // Repeated symbol ids are kept, so [4, 4] later counts as two symbols in the table.
        reader.begin_array();
        while (reader.next_element())
          claim.symbol_ids.push_back(reader.read_integer<std::uint32_t>());
        break;
      case kObserved:
        claim.observed_at_unix_ms = reader.read_integer<std::uint64_t>();
        break;
      case kVersion:
        claim.claim_version = reader.read_integer<std::uint32_t>();
        break;
      case kSignature:
        claim.signature = reader.read_string();
        break;
      case kSignatureMlDsa:
        claim.signature_ml_dsa_65 = reader.read_string();
        break;
      // Only kPqcKey can arrive here, since a found name always has an index below kMembers.
      default:
        claim.pqc_key_id = reader.read_string();
        break;
    }
  }
  // Reports the first absent name in kNames order: a body with only peer_id and symbol_ids fails
  // on content_id.
  for (std::size_t member = 0; member <= kVersion; ++member) {
    if (!seen[member]) throw reader.error("missing field `" + std::string(kNames[member]) + "`");
  }
  reader.finish();
  return claim;
}

// Keeps one entry for each pair of content and peer. A known pair is refreshed even when the table
// is full; a new pair is then turned away, and nothing is evicted to make room.
void HoldingClaimTable::record(const HoldingClaim& claim, Clock::time_point now) {
  // Clamped before the cast, because a size of 2^32 would otherwise wrap to a count of 0.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(claim.symbol_ids.size(), std::numeric_limits<std::uint32_t>::max()));
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(claim.content_id, claim.peer_id);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    found->second = {now, count};
    return;
  }
  if (entries_.size() < kCapacity) {
    entries_.emplace(std::move(key), Entry{now, count});
    return;
  }
  // Stops at the maximum instead of wrapping to 0. It counts refused calls, not distinct pairs:
  // the same new pair refused twice adds two.
  if (left_out_ != std::numeric_limits<std::uint64_t>::max()) ++left_out_;
}

// Returns a copy, so the caller's entry stays usable after the lock is released and a later record
// changes it.
std::optional<HoldingClaimTable::Entry> HoldingClaimTable::entry(std::string_view content_id,
                                                                 std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::make_pair(std::string(content_id), std::string(peer_id)));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t HoldingClaimTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t HoldingClaimTable::left_out() const {
  std::lock_guard lock(mutex_);
  return left_out_;
}

// A const Edge still hands out a mutable table, because the table lives in the shared state and
// does its own locking.
HoldingClaimTable& Edge::holding_claims() const { return shared_->holding_claims; }

}  // namespace fenra::edge

namespace fenra::edge::inbound {

// A true answer from admit_inbound_holding_claim means refusal. It is asked twice because the
// envelope's signer and the peer named in the claim can differ: A may deliver a claim that names
// B.
void holding_claim_stage(RunContext& run, const VerifiedEnvelope& verified) {
  const std::string& sender = verified.envelope.signing_key_id;
  HoldingClaim claim;
  try {
    claim = read_holding_claim_text(verified.envelope.body);
  } catch (const std::exception& e) {
    base::log::warn(
        kTarget, "FountainHoldingClaim body parse failed at dispatch (FenraEdge#184)",
        {{"error", e.what()}, {"transport", run.delivery.transport_id}, {"sender_key_id", sender}});
    return;
  }
  // One pointer is held for the whole stage, so both admissions and the store go to the same
  // runtime even if the cell changes meanwhile.
  const std::shared_ptr<SwarmRuntime> runtime = run.edge.swarm_runtime_cell().current();
  // The runtime logs its refusals.
  if (runtime && runtime->admit_inbound_holding_claim(claim.content_id, sender)) return;
  // Placed between the two admissions: a claim whose sender passes but whose named holder is
  // refused still enters this table, though not the runtime's map. Without a runtime, any readable
  // claim is recorded.
  run.edge.holding_claims().record(claim, HoldingClaimTable::Clock::now());
  if (!runtime) return;
  if (runtime->admit_inbound_holding_claim(claim.content_id, claim.peer_id)) return;
  runtime->store_holding_claim(claim);
}

}  // namespace fenra::edge::inbound
