#pragma once

// The protocol state of one replication pair (peer, EnvelopeKind) on this node, in one role.
// A session decides what this node says in a round and what it does with each message of the
// peer: it compares the peer's summary with the local holdings and asks for what it lacks,
// packs what the peer asks for into a deliver within the byte budgets, and applies delivered
// bodies through the bridge. It sends nothing: every operation returns a SessionOutcome whose
// messages the coordinator sends.
//
// Threads: none of its own. The coordinator holds its session lock across every operation.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/edge/replication/protocol.hpp"

namespace fenra::edge::replication {

class ReplicationBridge;

enum class SessionRole : std::uint8_t { Initiator, Responder };
std::string_view session_role_name(SessionRole role) noexcept;

// How far a round left this side behind the peer: every body it asked for was admitted
// (InSync), `missing` of them were not (BoundedBy), or it asked for none (Unknown).
struct SyncStaleness {
  enum class Kind : std::uint8_t { InSync, BoundedBy, Unknown };
  Kind kind = Kind::InSync;
  std::uint64_t missing = 0;  // BoundedBy only
  bool operator==(const SyncStaleness&) const = default;
};
// `InSync`, `BoundedBy { missing: 2 }`, `Unknown`.
std::string debug_text(const SyncStaleness& staleness);

struct RoundReport {
  EnvelopeKind kind{};
  std::uint64_t admitted = 0;
  std::uint64_t refused = 0;
  SyncStaleness staleness;
  bool operator==(const RoundReport&) const = default;
};
// `RoundReport { kind: Organization, admitted: 1, refused: 0, staleness: InSync }`.
std::string debug_text(const RoundReport& report);

struct SessionOutcome {
  enum class Kind : std::uint8_t { Reply, Tally, TallyAndReply, Rejected };
  Kind kind = Kind::Reply;
  std::vector<ReplicationMessage> messages;  // Reply, TallyAndReply
  std::optional<RoundReport> report;         // Tally, TallyAndReply
};

inline constexpr std::size_t kDeliverBudget = 524'288;
inline constexpr std::size_t kPushBudget = 262'144;

class ReplicationSession {
 public:
  // `peer`: the pair's peer key id, the requester the bridge gates by and the source of
  // applied bodies.
  ReplicationSession(SessionRole role, EnvelopeKind kind, std::shared_ptr<ReplicationBridge> bridge,
                     std::string peer, bool proactive_push = false);

  SessionOutcome start_round();
  SessionOutcome handle(const ReplicationMessage& message,
                        const std::optional<std::string>& source_peer);
  void reset_round();
  void begin_subject_pull() { forced_body_rounds_ = 3; }
  void cancel_subject_pull() { forced_body_rounds_ = 0; }

  SessionRole role() const { return role_; }
  EnvelopeKind kind() const { return kind_; }
  // Whether any per-round state is held (a responder's rebinding logs when it drops some).
  bool holds_round_state() const;

 private:
  SessionOutcome on_summary(const SummaryMessage& m);
  SessionOutcome on_want(const std::vector<EnvelopeHash>& want,
                         const std::optional<std::string>& source_peer);
  SessionOutcome on_deliver(const DeliverMessage& m, const std::optional<std::string>& source_peer);
  std::vector<EnvelopeHash> wants_of(const std::vector<EnvelopeRef>& refs);
  bool hash_first() const;

  const SessionRole role_;
  const EnvelopeKind kind_;
  std::shared_ptr<ReplicationBridge> bridge_;
  const std::string peer_;
  const bool proactive_push_;

  std::optional<std::uint64_t> expected_deliveries_;
  std::optional<RoundReport> held_tally_;
  std::optional<std::vector<EnvelopeRef>> advertised_;
  // The gates' memory of this round, begun by its summary and dropped with the round.
  ReplicationBridge::RoundGateMemo round_gates_;
  std::optional<std::vector<EnvelopeRef>> peer_summary_;
  std::unordered_map<EnvelopeHash, std::uint8_t, ContentHashHash> wanted_hashes_;
  std::map<EnvelopeHash, std::uint64_t> shipped_;
  std::uint64_t round_number_ = 0;
  bool deliver_settled_ = false;
  bool cursor_pull_outstanding_ = false;
  bool awaiting_diff_ = false;
  std::uint8_t forced_body_rounds_ = 0;
};

}  // namespace fenra::edge::replication
