#pragma once

// The weight a counted signer carries in a weighted consensus decision. A weighting answers
// three queries, tried in this order for one member: the weight named for its key id, the
// weight named for its role, and the weight of any member the first two leave unnamed. A
// query that has no usable answer gives none and the next one is asked; the default always
// answers.
//
// Threads: a weighting is read-only once built; any thread may query it.

#include <optional>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::governance {

struct ConsensusMember;

class MemberWeighting {
 public:
  virtual ~MemberWeighting() = default;
  virtual std::optional<double> key_weight(std::string_view key_id) const = 0;
  virtual std::optional<double> role_weight(std::string_view role) const = 0;
  virtual double default_weight() const = 0;
};

// The weighting of the forms that count signers instead of weighing them: every query answers
// 1.0, so each counted signer weighs exactly 1.0. Stateless; one shared instance.
const MemberWeighting& unit_member_weight() noexcept;

// The weighting a rubric of a group's policy_blob declares: its `weights` object (a key id's
// own finite number, or "role:<role>" with a finite number) and its `default_weight` (0 when
// absent or not a number). A role entry that is present but unusable ends the search at the
// default. Borrows the rubric's weights for its lifetime.
class RubricWeighting final : public MemberWeighting {
 public:
  RubricWeighting(const base::json::Value* weights, double default_weight) noexcept
      : weights_(weights != nullptr && weights->is_object() ? weights : nullptr),
        default_(default_weight) {}
  std::optional<double> key_weight(std::string_view key_id) const override;
  std::optional<double> role_weight(std::string_view role) const override;
  double default_weight() const override { return default_; }

 private:
  const base::json::Value* weights_;
  double default_;
};

// The weight of one member under `weighting`: its key's weight, else its role's, else the
// default.
double weight_of(const ConsensusMember& member, const MemberWeighting& weighting);

}  // namespace fenra::federation::governance
