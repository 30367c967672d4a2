#pragma once

// The self-directed rung: the node declares about itself (shedding load, taking on nothing new,
// acting under outside compulsion) and lifts each declaration again. Each act is one attributed
// row of the node's own hard-case ledger; the standing on an axis is folded from those rows on
// demand and never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/admin/commit.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::admin {

struct AdminNode;

enum class SelfAxis { kLoadShed, kAccepting, kLegalCompulsion };

std::string_view axis_word(SelfAxis axis) noexcept;
// The act kind (the op): the declaring kind, or the lifting kind when `declare` is false.
std::string_view self_kind(SelfAxis axis, bool declare) noexcept;

struct SelfStanding {
  std::string standing = "never_declared";  // in_force, lifted, never_declared, unreadable
  std::optional<std::string> event_id;
  std::optional<base::Instant> since;
  std::optional<std::string> delegation_id;
  std::optional<std::string> reason;
  std::uint64_t declarations = 0;
  std::uint64_t lifts = 0;
  std::string error;  // unreadable only
};

SelfStanding fold_self_standing(const fenra::federation::FederationDirectory& directory,
                                const std::string& acting_identity, SelfAxis axis,
                                base::Instant as_of);
base::json::Value self_standing_json(std::string_view axis, const SelfStanding& standing);

// The owner rule of a self-directed act: a delegation carrying `infra:serve`, granted to one of
// the node's own keys, reachable, and issued by the owner or one of the owner's occurrences.
std::variant<http::Response, WalkResult> check_owner_authority(const AdminNode& node,
                                                               std::string_view delegation_id);

// The note that every self-directed act and the self view carry: the rung is local.
base::json::Value self_partition_note();

http::Response commit_self_act(const http::Request& request, const AdminNode& node, SelfAxis axis,
                               bool declare);

}  // namespace fenra::server::routes::admin
