#pragma once

// The kill-switch roster: the seats whose hybrid signatures count for the accord, resolved anew
// on every use (no cache) from the entrenched accord family in the directory, or, while none is
// entrenched, from the accord genesis compiled into the program resolved against the pinned
// accord-holder keys. Also the quorum threshold and the holder list form.
//
// The compiled-in genesis is read once, on first use, and shared read-only; a test stands its
// own in with ScopedBakedAccordGenesis. A build made with tests also reads a test authority
// (a genesis and its holder seed) from the folder FENRA_TEST_ACCORD_AUTHORITY_DIR names, so
// that real test nodes are judged against holders whose keys the test holds; builds without
// tests carry no such path. Threads: any; the reads block on the directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "node/sign_in/refusal.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct KeyRecord;
}

namespace fenra::server::routes::accord {

// The compiled-in accord family genesis, or null when the build carries none (empty text, a
// text that does not read as a signed object, or an object of another kind).
std::shared_ptr<const SignedMrgObject> baked_accord_genesis();

class ScopedBakedAccordGenesis {
 public:
  // Null: no genesis is in force meanwhile.
  explicit ScopedBakedAccordGenesis(std::shared_ptr<const SignedMrgObject> genesis);
  ~ScopedBakedAccordGenesis();
  ScopedBakedAccordGenesis(const ScopedBakedAccordGenesis&) = delete;
  ScopedBakedAccordGenesis& operator=(const ScopedBakedAccordGenesis&) = delete;

 private:
  std::shared_ptr<const SignedMrgObject> previous_;
  bool had_previous_ = false;
};

// The accord-holder seats compiled into the program (the holder seed), in seed order.
std::vector<ThresholdMember> baked_holder_seats();

// The genesis's `family` member. Throws AccordReadError "unexpected object kind {kind}" or
// "malformed accord family envelope: missing `family`".
base::json::Value baked_genesis_family(const SignedMrgObject& genesis);
// M of the family's "quorum:M/N" protocol; throws AccordReadError otherwise.
std::uint64_t genesis_quorum_m(const base::json::Value& family);

// (M, N) of a "quorum:M/N" protocol (decimal integers); none for any other text.
std::optional<std::pair<std::uint64_t, std::uint64_t>> quorum_fraction(std::string_view protocol);

// A key record as a seat: key id, Ed25519 key, ML-DSA-65 key when present, no role.
ThresholdMember seat_of(const records::KeyRecord& record);

struct RosterOutcome {
  struct Undefined {};
  struct Unresolvable {
    std::string text;
  };
  struct StoreFailure {
    std::string text;
  };
  std::variant<std::vector<ThresholdMember>, Undefined, Unresolvable, StoreFailure> value;
};

RosterOutcome accord_roster(const fenra::federation::FederationDirectory& directory);
// The roster, or the refusal to answer: 409 (undefined or unresolvable), 503 "store: {error}".
std::variant<std::vector<ThresholdMember>, http::Response> kill_switch_roster(
    const fenra::federation::FederationDirectory& directory);
// M of the entrenched family's "quorum:M/N" protocol, else a strict majority of `seats`.
// Never fails.
std::uint64_t accord_quorum_threshold(const fenra::federation::FederationDirectory& directory,
                                      std::size_t seats);

using node::sign_in::json_error;

}  // namespace fenra::server::routes::accord
