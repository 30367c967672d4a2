/*
 * Turns a genesis posture into its two outward forms, a JSON object and an English sentence, and
 * changes nothing. Both entry points branch on the alternative the posture variant holds: an
 * entrenched one yields a bare state and no sentence, while the others carry their leg and detail
 * into both forms. The reason behind a pre-genesis posture goes into the JSON in full, but the
 * sentence uses it only to tell a node that keeps an older root from one that has none.
 */
#include "node/trust_root/posture.hpp"

#include <type_traits>
#include <variant>

namespace fenra::server::routes::trust_root {

namespace json = base::json;
namespace genesis = fenra::federation::genesis;

namespace {

// Keys are set in ascending order of name here and in posture_value, which is the order the header
// promises, so a new key belongs at its alphabetical place.
json::Value reason_value(const genesis::PreGenesisReason& reason) {
  json::Object out;
  if (const auto* bake = std::get_if<genesis::BakeNotAdopted>(&reason)) {
    json::Object why;
    switch (bake->why.kind) {
      case genesis::NotAdoptedCause::Kind::Refused:
        why.set("cause", json::Value("refused"));
        // Only a refusal carries text of its own; the other two causes are told fully by their
        // word.
        why.set("refusal", json::Value(bake->why.refusal));
        break;
      case genesis::NotAdoptedCause::Kind::StoredOlder:
        why.set("cause", json::Value("stored_older"));
        break;
      case genesis::NotAdoptedCause::Kind::EqualVintage:
        why.set("cause", json::Value("equal_vintage"));
        break;
    }
    out.set("held_root_in_force", json::Value(bake->held_root_in_force));
    out.set("kind", json::Value("bake_not_adopted"));
    out.set("why", json::Value(std::move(why)));
  } else {
    out.set("kind", json::Value("not_seeded"));
  }
  return json::Value(std::move(out));
}

std::string leg_and_detail(genesis::GenesisLeg leg, const std::string& detail) {
  return std::string(genesis::leg_word(leg)) + " leg: " + detail;
}

}  // namespace

json::Value posture_value(const genesis::GenesisPosture& posture) {
  json::Object out;
  std::visit(
      [&](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, genesis::Entrenched>) {
          out.set("state", json::Value("entrenched"));
        } else {
          // The three rooted-less states are told apart only further down, so each of them must
          // have both a leg and a detail member for this branch to compile.
          out.set("detail", json::Value(state.detail));
          out.set("leg", json::Value(std::string(genesis::leg_word(state.leg))));
          if constexpr (std::is_same_v<T, genesis::PreGenesis>) {
            out.set("reason", reason_value(state.reason));
            out.set("state", json::Value("pre_genesis"));
          } else if constexpr (std::is_same_v<T, genesis::Divergent>) {
            out.set("state", json::Value("divergent"));
          } else {
            out.set("state", json::Value("unreadable"));
          }
        }
      },
      posture);
  return json::Value(std::move(out));
}

std::optional<std::string> trust_root_posture_banner(const genesis::GenesisPosture& posture) {
  if (const auto* pre = std::get_if<genesis::PreGenesis>(&posture)) {
    const auto* bake = std::get_if<genesis::BakeNotAdopted>(&pre->reason);
    // This test has to come before the general pre-genesis sentence, because a node that keeps its
    // previous root is also in the PreGenesis state and would otherwise be told it holds no root.
    // A bake that was not adopted with held_root_in_force false falls through to that sentence.
    if (bake != nullptr && bake->held_root_in_force) {
      return "ROOT NOT ADOPTED: this node still holds its previous constitutional trust root, "
             "and the newer root this binary carries was not adopted (" +
             leg_and_detail(pre->leg, pre->detail) +
             "). The previous root stays in force; adoption is retried at the next boot.";
    }
    return "PRE-GENESIS: this node holds no constitutional trust root (" +
           leg_and_detail(pre->leg, pre->detail) +
           "). It can host a genesis ceremony; until one completes, every operation that "
           "resolves authority to the accord root is refused. Do not run an agent against this "
           "node.";
  }
  if (const auto* divergent = std::get_if<genesis::Divergent>(&posture)) {
    return "CONSTITUTIONAL DIVERGENCE: this node's " +
           std::string(genesis::leg_word(divergent->leg)) + " leg is present and WRONG (" +
           divergent->detail +
           "). This is not a node awaiting a ceremony — an established root has been altered. "
           "Do not serve.";
  }
  if (const auto* unreadable = std::get_if<genesis::Unreadable>(&posture)) {
    return "TRUST ROOT UNREADABLE: this node cannot determine whether it holds a constitutional "
           "trust root (" +
           leg_and_detail(unreadable->leg, unreadable->detail) +
           "). Treated as unrooted — every root-requiring operation is refused.";
  }
  return std::nullopt;
}

}  // namespace fenra::server::routes::trust_root
