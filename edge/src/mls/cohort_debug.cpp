// The debug forms of a cohort commit and its claim (see cohort_group.hpp).

#include <cstdint>
#include <string>

#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/records/debug_writer.hpp"

namespace fenra::edge::mls {

// The claim's fields are printed in name order, the same order that claim_value writes them to
// JSON.
std::string debug_text(const CommitClaim& claim, bool alternate) {
  const records::debug_detail::DebugWriter w(alternate);
  return w.structure("CommitClaim", {{"at_ms", w.number(claim.at_ms)},
                                     {"committer_key_id", w.text(claim.committer_key_id)}});
}

// Prints the sizes of the commit and Welcome in place of their bytes, which keeps a log line short
// however large the group is. The claim is nested through the overload above with the same
// `alternate` setting.
std::string debug_text(const CohortCommit& commit, bool alternate) {
  const records::debug_detail::DebugWriter w(alternate);
  // An absent Welcome reads None, while an empty one would read as Some with 0.
  const std::string welcome_len =
      commit.welcome
          ? w.tuple("Some", {w.number(static_cast<std::uint64_t>(commit.welcome->size()))})
          : std::string("None");
  return w.structure("CohortCommit",
                     {{"epoch", w.number(commit.epoch)},
                      {"commit_len", w.number(static_cast<std::uint64_t>(commit.commit.size()))},
                      {"welcome_len", welcome_len},
                      {"claim", debug_text(commit.claim, alternate)},
                      {"welcome_recipients", w.texts(commit.welcome_recipients)}});
}

}  // namespace fenra::edge::mls
