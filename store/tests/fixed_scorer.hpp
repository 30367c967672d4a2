#pragma once

// A trust scorer with one fixed answer for every key, remembering which keys it was asked
// about, for the cases of a backend's registered trust gate.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/federation/admission_gate.hpp"

namespace fenra::store::test {

class FixedScorer final : public federation::TrustScoring {
 public:
  using Answer = std::variant<double, federation::TrustScoringError>;
  explicit FixedScorer(Answer answer) : answer_(std::move(answer)) {}

  Answer score(std::string_view key_id) const override {
    std::lock_guard hold(mutex_);
    asked_.emplace_back(key_id);
    return answer_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard hold(mutex_);
    return asked_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mutex_;  // guards asked_
  mutable std::vector<std::string> asked_;
};

// One row of a trust gate case table: the scorer's answer, the gate's threshold and the refusal
// text expected (empty when the write is admitted).
struct TrustGateCase {
  std::string name;
  FixedScorer::Answer answer;
  double threshold = 0.0;
  std::string refusal;
  bool asks = true;  // whether the scorer is consulted at all
};

inline std::vector<TrustGateCase> trust_gate_cases(const std::string& key_id) {
  using federation::TrustScoringError;
  return {
      {"a threshold of 0 admits without asking", 0.0, 0.0, "", false},
      {"a score at the threshold", 0.5, 0.5, ""},
      {"a score below the threshold", 0.25, 0.5,
       "trust score 0.25 for key_id=" + key_id + " is below threshold 0.5"},
      {"an unknown key scores zero", TrustScoringError{TrustScoringError::Kind::KeyNotFound, "k"},
       0.5, "trust score 0 for key_id=" + key_id + " is below threshold 0.5"},
      {"a failing scorer", TrustScoringError{TrustScoringError::Kind::Backend, "scores offline"},
       0.5, "trust_scoring: backend: scores offline"},
  };
}

}  // namespace fenra::store::test
