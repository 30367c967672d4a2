/*
 * Seats invitees whose acceptances have arrived, and runs the background thread that repeats this.
 * The thread's loop hands its hooks to the cadence, which decides per turn which jobs are due and
 * how long to wait; a due turn calls the sweep hook, which assembles fresh dependencies and runs
 * one sweep. A sweep gathers open proposals, matches them with acceptances, seats the invitees,
 * re-wraps family content and finally asks for one replication round. The cadence's state belongs
 * to the thread alone, and the stop flag is what it shares with the destructor.
 */
#include "routes/self/invites/sweep.hpp"

#include <exception>

#include "node/replication/replication_kick.hpp"
#include "routes/chat/messages.hpp"
#include "routes/chat/pair_chat.hpp"
#include "node/context.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/families/rewrap.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::self::invites {

namespace {

// Whether `invitee` already stands on the roster of the group `proposal` invites into, in any
// role. Every sweep meets the same acceptances again until their proposals expire; seating one
// whose invitee already stands there would write the proposal's role back over a role the group
// has given since (or seat once more someone it has removed and re-added). An unreadable roster
// answers false: the widening's own admission then decides.
bool stands_in_group(const fenra::federation::FederationDirectory& directory,
                     const records::Attestation& proposal, std::string_view invitee) {
  const std::optional<GroupKind> kind = parse_group_kind(proposal.cohort_scope);
  const std::optional<std::string> group = kind ? group_key_id_of(*kind, proposal) : std::nullopt;
  // Without a group there is no roster to search, so the decision is left to seat_acceptance.
  if (!group) return false;
  try {
    if (*kind == GroupKind::family) {
      for (const auto& member : directory.active_family_members(*group)) {
        if (member.key_id == invitee) return true;
      }
    } else {
      for (const auto& member : directory.active_community_members(*group)) {
        if (member.key_id == invitee) return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

// Collects the proposals of both authors before seating anyone. Without a directory or signer it
// returns an empty report; the caller supplies now, so a whole sweep judges expiry against one
// instant.
SweepReport membership_sweep(const SweepDeps& deps, base::Instant now) {
  SweepReport report;
  if (deps.services.directory == nullptr || !deps.owner_signer) return report;
  const fenra::federation::FederationDirectory& directory = *deps.services.directory;
  const std::optional<routes::families::AuthorSigner> signer = deps.owner_signer();
  if (!signer) return report;
  // The proposals swept are the owner's and this node's: the node acts for both.
  std::vector<std::string> acting_keys{signer->key_id};
  if (!deps.node_key_id.empty()) acting_keys.push_back(deps.node_key_id);
  std::vector<records::Attestation> proposals;
  for (const std::string& author : {signer->key_id, deps.node_key_id}) {
    if (author.empty()) continue;
    std::vector<records::Attestation> rows;
    try {
      rows = directory.list_attestations_by(author);
    } catch (const std::exception& e) {
      base::log::debug(kLogTarget, "membership sweep: proposals unreadable",
                       {{"author", author}, {"error", e.what()}});
      // Gives up the whole sweep, including rows already read from the other author, and leaves
      // proposals_read false.
      return report;
    }
    for (auto& row : rows) {
      if (envelope_text(row, "dimension") !=
          std::optional<std::string>(std::string(kProposalDimension)))
        continue;
      if (row.expires_at && row.expires_at->unix_nanos() <= now.unix_nanos()) continue;
      proposals.push_back(std::move(row));
    }
  }
  report.proposals_read = true;
  // Runs after the proposals were collected, so any proposal stored during this pass is first seen
  // by the next sweep.
  if (deps.pair_intents) deps.pair_intents(*signer);
  for (const auto& proposal : proposals) {
    if (proposal.subject_key_ids.empty()) continue;
    const std::string& invitee = proposal.subject_key_ids.front();
    auto replies = find_replies(directory, invitee, proposal.attestation_id);
    auto* found = std::get_if<Replies>(&replies);
    // Unreadable replies are treated like a missing acceptance: the proposal is passed over now
    // and met again by the next sweep while it is open.
    if (found == nullptr || !found->acceptance) continue;
    if (stands_in_group(directory, proposal, invitee)) continue;
    const SeatOutcome outcome =
        seat_acceptance(deps.services, *found->acceptance, *signer, acting_keys);
    if (outcome.kind == SeatOutcome::Kind::refused) {
      base::log::debug(
          kLogTarget, "membership sweep: not widened here",
          {{"proposal", proposal.attestation_id}, {"rule", outcome.rule}, {"error", outcome.text}});
      continue;
    }
    // An outcome that is neither refused nor seated changed nothing to act on, so it gets no
    // re-wrap and no place in the report.
    if (outcome.kind != SeatOutcome::Kind::seated) continue;
    base::log::info(kLogTarget,
                    "membership: an accepted invitee seated by this node's owner "
                    "(FenraPersist#955; the runtime "
                    "had no widener)",
                    {{"group", outcome.group_key_id}, {"member", outcome.member_key_id}});
    // Only families have content to re-wrap here. A failed re-wrap does not undo the seat, and the
    // member is still reported.
    if (outcome.group_kind == GroupKind::family && deps.rekey) {
      if (auto error = deps.rekey(outcome.group_key_id, outcome.member_key_id)) {
        base::log::warn(kLogTarget, "membership: seated, but the DEK re-wrap failed",
                        {{"family", outcome.group_key_id},
                         {"member", outcome.member_key_id},
                         {"error", *error}});
      }
    }
    report.seated.push_back(outcome.member_key_id);
  }
  // One request covers the whole sweep: three members seated still mean one kick.
  if (!report.seated.empty() && deps.kick) deps.kick("membership: accepted invitees seated");
  return report;
}

// A change stays owed until a kick succeeds. If publish_owner reports true but the kick returns
// false, the turn answers 1 second; the next turn kicks again even though publish_owner now
// reports false, and a success brings the wait back to 30.
std::chrono::seconds SweepCadence::turn(const TurnHooks& hooks, Clock::time_point now) {
  const bool registered = hooks.context_registered && hooks.context_registered();
  // A missing kick hook counts as no round requested, so it does not clear a debt.
  const auto kick = [&](std::string_view reason) { return hooks.kick && hooks.kick(reason); };
  if (registered && hooks.publish_owner && hooks.publish_owner()) publish_owed_ = true;
  if (publish_owed_ && kick("publish-own set gained the owner")) publish_owed_ = false;
  // Computed once, before next_sweep_ moves, so the sweep and the relay refresh agree on whether
  // this turn is due.
  const bool due = now >= next_sweep_;
  if (due && registered && hooks.sweep) hooks.sweep();
  if ((due || woken_) && registered && hooks.relay && hooks.relay(due)) relay_owed_ = true;
  // Counts from the end of the work, not its start: a sweep begun at second 0 that takes 20
  // seconds is next due at second 80. If a hook throws, this line is not reached and the sweep
  // stays due for the next turn.
  if (due) next_sweep_ = Clock::now() + kMembershipSweepInterval;
  if (relay_owed_ && kick("announced relay set changed")) relay_owed_ = false;
  return publish_owed_ || relay_owed_ ? kRetryWait : kNormalWait;
}

MembershipSweepLoop::MembershipSweepLoop(TurnHooks hooks) : hooks_(std::move(hooks)) {}

// Uses new because the constructor is private. The thread starts only once the object is fully
// built, and its raw pointer stays valid because the destructor joins before the members go away.
std::unique_ptr<MembershipSweepLoop> MembershipSweepLoop::spawn(TurnHooks hooks) {
  std::unique_ptr<MembershipSweepLoop> loop(new MembershipSweepLoop(std::move(hooks)));
  loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  return loop;
}

// Builds the hooks for a real node. node points into chat, so the hooks that use it rely on the
// shared pointer captured beside it. publish_owner and relay stay empty, and the cadence skips
// those jobs.
std::unique_ptr<MembershipSweepLoop> MembershipSweepLoop::spawn(
    const node::NodeRouterParts& parts) {
  auto chat = std::make_shared<const routes::chat::ChatContext>(routes::chat::ChatContext::of(parts));
  const routes::families::HouseholdContext* node = &chat->node;
  TurnHooks hooks;
  // The node's context is whole once its directory and engine are there; its key id is read
  // each turn, so a pinned identity takes over as soon as it is pinned.
  hooks.context_registered = [chat] {
    return chat->node.directory != nullptr && chat->node.engine != nullptr;
  };
  hooks.kick = [](std::string_view reason) { return node::replication::kick_replication(reason); };
  hooks.sweep = [chat, node] {
    SweepDeps deps;
    deps.services = membership_services(*node);
    try {
      // If the id cannot be read, the key stays empty, owner_signer then gives none, and the sweep
      // ends before reading proposals.
      deps.node_key_id = node->node_key_id();
    } catch (const std::exception&) {
    }
    deps.owner_signer = [node,
                         key = deps.node_key_id]() -> std::optional<routes::families::AuthorSigner> {
      if (key.empty()) return std::nullopt;
      const auto owner = node->node_owner(key);
      if (!owner) return std::nullopt;
      auto signer = routes::families::folder_owner_signer(*node, *owner);
      if (auto* found = std::get_if<routes::families::AuthorSigner>(&signer)) return std::move(*found);
      return std::nullopt;
    };
    deps.pair_intents = [chat](const routes::families::AuthorSigner& signer) {
      routes::chat::accept_pair_intents(*chat, signer);
    };
    deps.rekey = [node](std::string_view family,
                        std::string_view member) -> std::optional<std::string> {
      const base::json::Value report =
          routes::families::rewrap_household_for_member(node->engine, node->directory, family, member);
      // Only an object with an "error" entry counts as a failure; an entry that is not a string is
      // replaced by a general text.
      if (const base::json::Value* error = report.is_object() ? report.find("error") : nullptr) {
        return error->is_string() ? error->as_string() : std::string("the re-wrap failed");
      }
      return std::nullopt;
    };
    deps.kick = [](std::string_view reason) { return node::replication::kick_replication(reason); };
    membership_sweep(deps, base::Instant::now());
  };
  return spawn(std::move(hooks));
}

// Setting the flag under the mutex keeps the notification from slipping between the loop's check
// and its sleep. The join waits for a running turn to finish.
MembershipSweepLoop::~MembershipSweepLoop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MembershipSweepLoop::run() {
  SweepCadence cadence(SweepCadence::Clock::now());
  for (;;) {
    // Stays in force when a turn throws, so a failing turn is retried after the normal wait
    // instead of in a tight loop.
    std::chrono::seconds wait{kNormalWait};
    try {
      wait = cadence.turn(hooks_, SweepCadence::Clock::now());
    } catch (const std::exception& e) {
      base::log::warn(kLogTarget, "membership sweep: a turn failed", {{"error", e.what()}});
    }
    // Only the stop ends a wait early: this node raises no replication wake-up signal, so
    // every wait runs its time.
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping, so a stop set during the turn ends the loop at once, and
    // a spurious wake-up goes back to waiting.
    if (changed_.wait_for(lock, wait, [this] { return stop_; })) return;
    cadence.set_woken(false);
  }
}

}  // namespace fenra::server::routes::self::invites
