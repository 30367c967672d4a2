// Who owns this node once the owner's key is revoked: the owner keeps the node only through an
// owner-binding signed at or before a revocation's history bound, and every unreadable case
// reads as unowned with its own warning.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/revocation.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "node/owner/owner.hpp"

namespace fenra::server::routes::setup {
namespace {

using test::kNode;
using test::kOwner;

// The owner's key, its owner-bindings of the node, and the revocations held against the owner.
class RevokedOwnerDirectory : public test::OwnerKeyDirectory {
 public:
  // May hold rows for several keys; revocations_for picks out those that revoke the key asked
  // about.
  std::vector<records::Revocation> held;
  // Makes the read throw instead of returning an empty list, because an empty list would mean that
  // the owner is not revoked.
  bool revocations_down = false;

  std::vector<records::Revocation> revocations_for(std::string_view key_id) const override {
    if (revocations_down) throw records::FederationError::backend("revocations unreadable");
    std::vector<records::Revocation> out;
    for (const records::Revocation& row : held) {
      if (row.revoked_key_id == key_id) out.push_back(row);
    }
    return out;
  }
};

constexpr base::Instant kBound{1'700'000'500, 0};

// Adds to the nanoseconds without carrying into the seconds, so the sum has to stay below one
// second. From kBound, whose nanoseconds are 0, adding 5 gives 5000.
base::Instant micros_after(base::Instant at, std::uint32_t micros) {
  at.nanos += micros * 1000;
  return at;
}

// Two times matter here: effective_at says when the revocation takes force, and bound says up to
// when earlier signatures still count. The default effective time lies in the past, so a row is in
// force unless a case passes a later one. The owner is also the revoking key.
records::Revocation revocation(std::string id, std::optional<base::Instant> bound,
                               base::Instant effective_at = kBound) {
  records::Revocation row;
  row.revocation_id = std::move(id);
  row.revoked_key_id = std::string(kOwner);
  row.revoked_key_sha256_ed25519_raw = "owner-fingerprint";
  row.revoking_key_id = kOwner;
  row.revoked_at = effective_at;
  row.effective_at = effective_at;
  row.revoked_after = bound;
  return row;
}

// An owner-binding of the node whose signed envelope says when it was signed (none: it says not).
void bind_signed_at(RevokedOwnerDirectory& directory, std::optional<base::Instant> signed_at,
                    std::string id = "owner-binding") {
  // Taken by reference, so the id and signing time set below reach the row that the directory
  // holds.
  records::Attestation& binding = test::bind_owner(directory, "infra:serve");
  binding.attestation_id = std::move(id);
  // Without a time the member is left out of the envelope altogether, not written as null.
  if (signed_at) {
    binding.attestation_envelope.as_object().push_back(
        "asserted_at", base::json::Value(base::format_rfc3339(*signed_at)));
  }
}

std::vector<std::string> messages_at(const base::log::Capture& log, base::log::Level level) {
  std::vector<std::string> out;
  for (const auto& event : log.events()) {
    if (event.level == level) out.push_back(event.message);
  }
  return out;
}

// Compared for equality with a whole debug message, so a change to the wording in owner_of has to
// be repeated here.
constexpr const char* kStands =
    "revoked_after: the owner's key is revoked, but this owner-binding was signed at or before "
    "the history bound \u2014 ownership stands";

// Each case arranges a fresh directory, then checks both the answer of owner_of and what it
// logged, since an owned and an unowned result must leave different traces.
TEST(OwnerOf, ARevokedOwnerKeepsTheNodeOnlyThroughABindingSignedByTheBound) {
  struct Case {
    std::string name;
    std::function<void(RevokedOwnerDirectory&)> arrange;
    bool owned;
  };
  // An hour ahead of the clock, so the revocation is still pending when owner_of runs.
  const base::Instant future{base::Instant::now().seconds + 3600, 0};
  const std::vector<Case> cases = {
      {"no revocation held",
       [](RevokedOwnerDirectory& d) { bind_signed_at(d, kBound); }, true},
      {"signed exactly at the bound",
       [](RevokedOwnerDirectory& d) {
         // The bound is inclusive: a signing time equal to it still counts.
         bind_signed_at(d, kBound);
         d.held.push_back(revocation("rev-1", kBound));
       },
       true},
      {"signed a microsecond after the bound",
       [](RevokedOwnerDirectory& d) {
         // The time passes through RFC 3339 text, so the microsecond has to survive formatting and
         // parsing. Cut to milliseconds, it would equal the bound and the node would read as
         // owned.
         bind_signed_at(d, micros_after(kBound, 1));
         d.held.push_back(revocation("rev-1", kBound));
       },
       false},
      {"an unbounded revocation in force",
       [](RevokedOwnerDirectory& d) {
         bind_signed_at(d, kBound);
         // With no bound there is no cut-off that an earlier signature could fall under, so even a
         // dated binding is refused.
         d.held.push_back(revocation("rev-1", std::nullopt));
       },
       false},
      {"an unbounded revocation not in force yet",
       [future](RevokedOwnerDirectory& d) {
         bind_signed_at(d, kBound);
         d.held.push_back(revocation("rev-1", std::nullopt, future));
       },
       true},
      {"a binding that does not say when it was signed",
       [](RevokedOwnerDirectory& d) {
         // A missing signing time cannot be shown to fall within the bound, so it counts against
         // the binding.
         bind_signed_at(d, std::nullopt);
         d.held.push_back(revocation("rev-1", kBound));
       },
       false},
      {"one binding after the bound, a later-listed one before it",
       [](RevokedOwnerDirectory& d) {
         // The first binding is 5 microseconds too late and the second 60 seconds early. The
         // search has to go on past the refused one, and as an owned case it must end without a
         // warning.
         bind_signed_at(d, micros_after(kBound, 5), "after");
         bind_signed_at(d, base::Instant{kBound.seconds - 60, 0}, "before");
         d.held.push_back(revocation("rev-1", kBound));
       },
       true},
  };
  // The log level is shared by the whole process, and the "ownership stands" line is logged at
  // debug. The level is lowered for the loop and put back afterwards.
  const base::log::Level earlier = base::log::level();
  base::log::set_level(base::log::Level::kDebug);
  for (const Case& c : cases) {
    RevokedOwnerDirectory directory;
    c.arrange(directory);
    // Starts after the directory is arranged, so it holds only what owner_of logs for this case.
    base::log::Capture log;
    const std::optional<std::string> owner = owner_of(directory, kNode);
    EXPECT_EQ(owner, c.owned ? std::optional<std::string>(kOwner) : std::nullopt) << c.name;
    const std::vector<std::string> warnings = messages_at(log, base::log::Level::kWarn);
    if (c.owned) {
      EXPECT_TRUE(warnings.empty()) << c.name;
      const std::vector<std::string> debug = messages_at(log, base::log::Level::kDebug);
      const bool stands = std::find(debug.begin(), debug.end(), kStands) != debug.end();
      // The line is expected whenever a revocation is held, including the unbounded one not yet in
      // force, and must be absent when none is held.
      EXPECT_EQ(stands, !directory.held.empty()) << c.name;
    } else {
      // One refusal line per covered binding.
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_TRUE(warnings[0].starts_with("revoked_after: statement NOT admitted")) << c.name;
    }
  }
  base::log::set_level(earlier);
}

TEST(OwnerOf, UnreadableRevocationsReadAsUnownedWithTheirWarning) {
  RevokedOwnerDirectory directory;
  // This binding would give the node an owner if the revocations read as empty, so the unowned
  // answer below comes from the failed read. The error must not escape owner_of either.
  bind_signed_at(directory, kBound);
  directory.revocations_down = true;
  base::log::Capture log;
  EXPECT_EQ(owner_of(directory, kNode), std::nullopt);
  EXPECT_EQ(messages_at(log, base::log::Level::kWarn),
            std::vector<std::string>{"revoked_after: could not read revocations for the owner "
                                     "\u2014 treating the node as unowned (fail closed)"});
}

}  // namespace
}  // namespace fenra::server::routes::setup
