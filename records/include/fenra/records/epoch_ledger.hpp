#pragma once

// The ledger a cohort group keeps beside its MLS state: who committed each epoch and when, what
// the node's own Commits were meant to do, when the group was created, and an outbox of the
// node's own Commits kept so that they can be delivered again. It lives in memory in the group
// and is written as JSON text with every snapshot of the group's state.
//
// Keying: a local Commit built on epoch E has its claim and its intent under E and its outbox
// entry under E + 1. Maps iterate in ascending epoch order, which the JSON form keeps; writing
// under an existing epoch replaces the entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fenra::records {

struct CommitClaim {
  std::int64_t at_ms = 0;  // when the claim was made: milliseconds since the Unix epoch, UTC
  std::string committer_key_id;

  bool operator==(const CommitClaim&) const = default;
};

namespace commit_intent {

// A Commit that renews key material and changes no membership.
struct Rotate {
  bool operator==(const Rotate&) const = default;
};
// A Commit adding `key_id`, whose serialized KeyPackage is `key_package`.
struct Add {
  std::string key_id;
  std::vector<std::uint8_t> key_package;

  bool operator==(const Add&) const = default;
};
// A Commit removing `key_id`.
struct Remove {
  std::string key_id;

  bool operator==(const Remove&) const = default;
};

}  // namespace commit_intent

// What one of the node's own Commits was meant to do; variants in declaration order.
using CommitIntent = std::variant<commit_intent::Rotate, commit_intent::Add, commit_intent::Remove>;

// One of the node's own Commits, held for redelivery.
struct OutboxEntry {
  std::vector<std::uint8_t> commit;                  // the serialized MLS Commit message
  std::optional<std::vector<std::uint8_t>> welcome;  // the Welcome of an Add; none for a Remove
  CommitClaim claim;                                 // the claim made for this Commit
  std::vector<std::string> welcome_recipients;       // key ids the Welcome is meant for

  bool operator==(const OutboxEntry&) const = default;
};

struct EpochLedger {
  std::map<std::uint64_t, CommitClaim> claims;    // epoch E: the Commit that left E
  std::map<std::uint64_t, CommitIntent> intents;  // epoch E: the node's own Commit built on E
  std::optional<CommitClaim> creation;            // the claim made when the node created the group
  std::map<std::uint64_t, OutboxEntry> outbox;  // the node's own Commits, by the epoch they lead to

  bool operator==(const EpochLedger&) const = default;
};

}  // namespace fenra::records
