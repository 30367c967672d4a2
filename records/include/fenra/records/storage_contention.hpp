#pragma once

// The two signed capacity shapes a node publishes to its peers: a corpus want (the content ids
// it wants pulled to it for one audience scope, with the largest object it takes and what is
// left of its budget) and a storage budget (per audience scope the bytes it gives to stored
// content and the part of them reserved for pinned content, and the pinned content classes).
// Each has a payload form, the members the owner signs, and a wire form, the payload followed
// by the two halves of the bound-hybrid signature as base64 text. Plain values: the forms hold
// what was read and judge nothing; the shape rules and the signatures are the engine's.

#include <cstdint>
#include <string>
#include <vector>

namespace fenra::records {

// One audience scope's allotment of a storage budget.
struct ScopeBudgetWire {
  std::string cohort_scope;
  std::uint64_t budget_bytes = 0;
  std::uint64_t pin_reserve_bytes = 0;  // part of budget_bytes kept for pinned content
  bool operator==(const ScopeBudgetWire&) const = default;
};

struct CorpusWantPayload {
  std::string node_id;
  std::string epoch_id;
  std::string cohort_scope;
  std::uint64_t size_cap_bytes = 0;
  std::uint64_t remaining_budget_bytes = 0;
  std::vector<std::string> want;  // content ids
  bool operator==(const CorpusWantPayload&) const = default;
};

struct CorpusWantWire {
  std::string node_id;
  std::string epoch_id;
  std::string cohort_scope;
  std::uint64_t size_cap_bytes = 0;
  std::uint64_t remaining_budget_bytes = 0;
  std::vector<std::string> want;
  std::string signature_ed25519_base64;
  std::string signature_ml_dsa_65_base64;
  bool operator==(const CorpusWantWire&) const = default;
};

struct StorageBudgetPayload {
  std::string node_id;
  std::string epoch_id;
  std::uint64_t revision = 0;  // a higher revision of the same node supersedes
  std::vector<ScopeBudgetWire> scopes;
  std::vector<std::string> pinned_class;
  bool operator==(const StorageBudgetPayload&) const = default;
};

struct StorageBudgetWire {
  std::string node_id;
  std::string epoch_id;
  std::uint64_t revision = 0;
  std::vector<ScopeBudgetWire> scopes;
  std::vector<std::string> pinned_class;
  std::string signature_ed25519_base64;
  std::string signature_ml_dsa_65_base64;
  bool operator==(const StorageBudgetWire&) const = default;
};

}  // namespace fenra::records
