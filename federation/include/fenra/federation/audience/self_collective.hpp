#pragma once

// The self collective of a key, read from the directory: the identity keys a key stands for
// (its principal set), and the audience resolver that the hold decision, the key-grant rules and
// the sealed reads stand on when they run against a real directory.
//
// A key's principals are the identities it is a live device occurrence of, its single owner by
// owner binding (unless an occurrence row of the key already names that owner, in which case only
// a live occurrence admits it), and the key itself when its record lists the "user" type.
//
// Written once over FederationDirectory; nothing is cached, nothing written, no lock held. Each
// call awaits its reads one after another; directory failures (records::FederationError)
// propagate unchanged and nothing partial is returned. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/audience/holding.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::audience {

// The principal set of `key_id`: ascending by bytes, no duplicates; empty for a key that stands
// for no one. An ambiguous owner (two live owners) counts as no owner.
std::vector<std::string> resolve_self_collective(const FederationDirectory& directory,
                                                 std::string_view key_id);

// The AudienceResolver of a directory: resolve_self_collective and audience_walk above, over
// the directory it was built with (which it only borrows and must outlive it).
class DirectoryAudience final : public AudienceResolver {
 public:
  explicit DirectoryAudience(const FederationDirectory& directory) : directory_(directory) {}
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override;
  bool audience_walk(std::string_view author_key_id, std::string_view cohort_scope,
                     const std::optional<std::string>& target_key_id, std::string_view node_key_id,
                     bool self_side) const override;

 private:
  const FederationDirectory& directory_;
};

}  // namespace fenra::federation::audience
