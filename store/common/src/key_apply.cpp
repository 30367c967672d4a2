/*
 * Applies a signed key record offered for replication to the directory and reports the result as a
 * ReplicatedKeyOutcome. An offer that is already held is answered first; otherwise the planner
 * picks one step from the directory and the record, and std::visit carries that step out. The
 * writes run inside guarded, which turns errors that stand for a refusal into a Refused outcome
 * and lets the rest propagate. The supersession write itself is supplied by the caller.
 */
#include "fenra/store/common/key_apply.hpp"

#include <exception>
#include <string>
#include <variant>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/federation/rules/key_apply_plan.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::store {

namespace {

namespace plan = federation::rules::key_plan;
using records::FederationError;
using records::KeyApplyRefusal;
using records::ReplicatedKeyOutcome;
using Kind = records::FederationError::Kind;

ReplicatedKeyOutcome refused(KeyApplyRefusal reason) {
  return records::Refused<KeyApplyRefusal>{reason};
}

// The refusal a write's error stands for, when it stands for one. The node-identity rules are
// outcomes only on the rewriting paths (adoption and supersession).
std::optional<KeyApplyRefusal> write_refusal(const FederationError& error, bool rewrite) {
  // A conflict is a refusal on all four write paths, so it is tested before the rewrite flag; the
  // identity tokens below count only when rewrite is true.
  if (error.kind() == Kind::Conflict) return KeyApplyRefusal::store_conflict;
  if (!rewrite) return std::nullopt;
  if (error.kind_token() == "federation_node_identity_not_exclusive") {
    return KeyApplyRefusal::node_identity_fused;
  }
  if (error.kind_token() == "federation_node_identity_immutable") {
    return KeyApplyRefusal::node_identity_changed;
  }
  return std::nullopt;
}

template <typename Write>
ReplicatedKeyOutcome guarded(bool rewrite, Write&& write) {
  try {
    return write();
  } catch (const FederationError& error) {
    // An Upgrade that throws federation_node_identity_immutable yields node_identity_changed; the
    // same error from an Insert maps to no reason and is rethrown.
    if (const std::optional<KeyApplyRefusal> reason = write_refusal(error, rewrite)) {
      return refused(*reason);
    }
    throw;
  }
}

}  // namespace

records::ReplicatedKeyOutcome apply_replicated_key_record(
    const federation::FederationDirectory& directory, const records::SignedKeyRecord& offered,
    const CanonicalSupersede& supersede) {
  namespace policy = federation::replication_policy;
  if (policy::settle_if_held(directory, policy::EnvelopeKind::Key, offered) ==
      policy::Settlement::held) {
    return records::Unchanged{};
  }

  const records::KeyRecord& record = offered.record;
  const federation::rules::KeyApplyPlan decided =
      federation::rules::plan_key_record_replacement(directory, record);
  return std::visit(
      [&](const auto& step) -> ReplicatedKeyOutcome {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, records::Refused<KeyApplyRefusal>>) {
          return step;
        } else if constexpr (std::is_same_v<Step, plan::Unchanged>) {
          return records::Unchanged{};
        } else if constexpr (std::is_same_v<Step, plan::Insert>) {
          // Infrastructure claims skip this: the insert's role admissions are their gate.
          if (!records::holds_infrastructure_role(record)) {
            (void)records::verify_key_registration(directory, record);
          }
          // The registration check above runs outside this guard, so what it throws reaches the
          // caller unmapped, even a Conflict.
          return guarded(false, [&]() -> ReplicatedKeyOutcome {
            directory.put_public_key(offered);
            return records::Inserted{};
          });
        } else if constexpr (std::is_same_v<Step, plan::Upgrade>) {
          return guarded(true, [&]() -> ReplicatedKeyOutcome {
            // Any result other than Upgraded is reported as Unchanged, so the caller hears of an
            // upgrade only when the directory says it took place.
            if (directory.adopt_scrub_upgrade(record) == records::AdoptScrubOutcome::Upgraded) {
              return records::Upgraded{};
            }
            return records::Unchanged{};
          });
        } else if constexpr (std::is_same_v<Step, plan::Supersede>) {
          return guarded(true, [&]() -> ReplicatedKeyOutcome {
            if (supersede(record)) return records::Superseded{};
            return records::Unchanged{};
          });
        } else {
          // The last branch has no test of its own, so this assertion makes a newly added plan
          // step fail to compile instead of being handled as a Rebind.
          static_assert(std::is_same_v<Step, plan::Rebind>);
          return guarded(false, [&]() -> ReplicatedKeyOutcome {
            const auto outcome = directory.store_rebound_key_record(record);
            if (std::holds_alternative<records::Rebound>(outcome)) return records::Rebound{};
            return records::Unchanged{};
          });
        }
      },
      decided);
}

}  // namespace fenra::store
