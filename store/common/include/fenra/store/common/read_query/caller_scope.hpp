#pragma once

// The audience of one read: who is asking and which rows that caller may see. Resolved from the
// caller's occurrence key id before the read starts; every read predicate is built from it.
// A plain value, owned by the read that resolved it.

#include <optional>
#include <set>
#include <string>

namespace fenra::store::read_query {

struct CallerScope {
  struct Authenticated {
    std::string occurrence_key_id;  // the caller's own key id
    // Ascending by byte value (std::string compares its characters as unsigned char), which is
    // the order array parameters and placeholder lists use.
    std::set<std::string> self_key_ids;       // ids under which the caller sees `self` rows
    std::set<std::string> family_key_ids;     // families the caller is admitted to
    std::set<std::string> community_key_ids;  // communities and affiliations it is admitted to
    // The identity the presented key speaks for (the key itself when it speaks for none); part
    // of the scope's identity in the read cache's keys.
    std::string identity_key_id;

    bool operator==(const Authenticated&) const = default;
  };

  // Absent for an unauthenticated caller (no key id given): it sees only the public scopes.
  std::optional<Authenticated> authenticated;

  static CallerScope unauthenticated() { return {}; }
  static CallerScope of(Authenticated caller) { return {std::move(caller)}; }

  bool operator==(const CallerScope&) const = default;
};

}  // namespace fenra::store::read_query
