/*
 * Decides who sits on the accord roster and how many of them must agree. accord_roster prefers the
 * active members of the family stored in the directory and falls back to the genesis object
 * compiled into the program, whose seats are resolved against the registered holder keys.
 * kill_switch_roster turns the same outcome into seats or an HTTP refusal, and
 * accord_quorum_threshold supplies the count. The genesis is parsed once and shared as an
 * immutable object, and a scoped substitute guarded by a mutex can take its place for a while.
 */
#include "accord/roster.hpp"

#include <mutex>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::accord {

// The compiled-in genesis text (generated source; empty when the build carries none).
extern const std::string_view kBakedAccordGenesisText;

namespace {

namespace json = base::json;

// A text that does not parse, or that holds an object of another kind, gives the same null as no
// text at all, so accord_roster sees one case: no built-in genesis.
std::shared_ptr<const SignedMrgObject> read_built_in() {
  if (kBakedAccordGenesisText.empty()) return nullptr;
  try {
    SignedMrgObject object = read_signed_object(json::parse(kBakedAccordGenesisText));
    if (object.kind != kGenesisObjectKind) return nullptr;
    return std::make_shared<const SignedMrgObject>(std::move(object));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The mutex and the Substitution it guards are function-local statics, so each is constructed on
// first use and does not depend on initialization order across translation units.
std::mutex& substitution_lock() {
  static std::mutex lock;
  return lock;
}

// A test's stand-in while `active`.
struct Substitution {
  // The flag is separate from the pointer because a null genesis is a valid substitute: while
  // active, it makes the build look as if it carried none.
  bool active = false;
  std::shared_ptr<const SignedMrgObject> genesis;
};
Substitution& substitution() {
  static Substitution in_force;
  return in_force;
}

// Splits "quorum:M/N" into its two numbers, so "quorum:2/3" gives (2, 3). A missing slash, an
// empty side or a character that is not a digit gives nullopt; signs and spaces are refused as
// well.
std::optional<std::pair<std::uint64_t, std::uint64_t>> quorum_fraction(std::string_view protocol) {
  if (protocol.size() < 7 || !protocol.starts_with("quorum:")) return std::nullopt;
  const std::string_view rest = protocol.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    for (char c : digits) {
      // The limit is tested before the multiplication: any n that passes satisfies n * 10 + 9 <=
      // UINT64_MAX, so the next line cannot wrap around.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  const auto m = number(rest.substr(0, slash));
  const auto n = number(rest.substr(slash + 1));
  if (!m || !n) return std::nullopt;
  return std::make_pair(*m, *n);
}

}  // namespace

std::shared_ptr<const SignedMrgObject> baked_accord_genesis() {
  {
    std::lock_guard lock(substitution_lock());
    // The lock is needed for the copy of the shared_ptr as well as for the flag; the caller's copy
    // stays valid after the substitute is removed.
    if (substitution().active) return substitution().genesis;
  }
  // Initialized on the first call that finds no active substitute, and kept for the life of the
  // process. The language makes this initialization thread-safe, so it needs no lock.
  static const std::shared_ptr<const SignedMrgObject> built_in = read_built_in();
  return built_in;
}

// Saves the state in force before replacing it, which lets these objects nest. They must be
// destroyed in the reverse order of their construction, or an outer state would be restored over
// an inner one.
ScopedBakedAccordGenesis::ScopedBakedAccordGenesis(
    std::shared_ptr<const SignedMrgObject> genesis) {
  std::lock_guard lock(substitution_lock());
  had_previous_ = substitution().active;
  previous_ = std::move(substitution().genesis);
  substitution().active = true;
  substitution().genesis = std::move(genesis);
}

ScopedBakedAccordGenesis::~ScopedBakedAccordGenesis() {
  std::lock_guard lock(substitution_lock());
  substitution().active = had_previous_;
  substitution().genesis = std::move(previous_);
}

json::Value baked_genesis_family(const SignedMrgObject& genesis) {
  if (genesis.kind != kGenesisObjectKind) {
    throw AccordReadError("unexpected object kind " + genesis.kind);
  }
  const json::Value* family = genesis.body.is_object() ? genesis.body.find("family") : nullptr;
  if (family == nullptr) {
    throw AccordReadError("malformed accord family envelope: missing `family`");
  }
  return *family;
}

// Returns M alone, though N must still be well formed: "quorum:2/3" gives 2, while "quorum:2/"
// throws.
std::uint64_t genesis_quorum_m(const json::Value& family) {
  const json::Value* protocol = family.is_object() ? family.find("consensus_protocol") : nullptr;
  if (protocol == nullptr || !protocol->is_string()) {
    throw AccordReadError("malformed accord family envelope: missing `consensus_protocol`");
  }
  const auto fraction = quorum_fraction(protocol->as_string());
  if (!fraction) {
    throw AccordReadError("malformed accord family envelope: consensus_protocol " +
                          protocol->as_string() + " is not quorum:M/N");
  }
  return fraction->first;
}

ThresholdMember seat_of(const records::KeyRecord& record) {
  ThresholdMember seat;
  seat.member_id = record.key_id;
  seat.ed25519_public_key_base64 = record.pubkey_ed25519_base64;
  seat.mldsa65_public_key_base64 = record.pubkey_ml_dsa_65_base64;
  return seat;
}

// Does not throw for failed directory reads: they come back as StoreFailure, kept apart from
// Undefined (no stored seats and no genesis) and Unresolvable (a genesis whose seats cannot be
// worked out). Callers choose their status from that difference.
RosterOutcome accord_roster(const federation::FederationDirectory& directory) {
  std::vector<ThresholdMember> family_roster;
  try {
    if (directory.lookup_family(kAccordFamilyKeyId)) {
      for (const records::KeyRecord& record :
           directory.active_member_keys(records::RosteredCohort::family, kAccordFamilyKeyId)) {
        family_roster.push_back(seat_of(record));
      }
    }
  } catch (const std::exception& e) {
    return {RosterOutcome::StoreFailure{e.what()}};
  }
  // A stored family with no active member keys falls through to the genesis, just like a family
  // that was not found.
  if (!family_roster.empty()) return {std::move(family_roster)};
  const std::shared_ptr<const SignedMrgObject> genesis = baked_accord_genesis();
  if (!genesis) return {RosterOutcome::Undefined{}};
  std::vector<ThresholdMember> pinned;
  try {
    for (const records::KeyRecord& record : directory.list_keys_by_identity_type("accord_holder")) {
      pinned.push_back(seat_of(record));
    }
  } catch (const std::exception& e) {
    return {RosterOutcome::StoreFailure{e.what()}};
  }
  // This try is separate from the one above so that a bad envelope or a missing holder key is
  // reported as Unresolvable and not as a store failure.
  try {
    return {federation::membership::resolve_pinned_roster(baked_genesis_family(*genesis), pinned)};
  } catch (const std::exception& e) {
    return {RosterOutcome::Unresolvable{
        std::string("baked HUMANITY_ACCORD genesis present but its roster is not yet resolvable "
                    "from pinned holder keys: ") +
        e.what()}};
  }
}

std::variant<std::vector<ThresholdMember>, http::Response> kill_switch_roster(
    const federation::FederationDirectory& directory) {
  RosterOutcome outcome = accord_roster(directory);
  if (auto* roster = std::get_if<std::vector<ThresholdMember>>(&outcome.value)) {
    return std::move(*roster);
  }
  if (std::holds_alternative<RosterOutcome::Undefined>(outcome.value)) {
    return json_error(409,
                      "no HUMANITY_ACCORD family entrenched and no baked genesis \u2014 the "
                      "kill-switch roster is undefined");
  }
  if (const auto* unresolvable = std::get_if<RosterOutcome::Unresolvable>(&outcome.value)) {
    return json_error(409, unresolvable->text);
  }
  // StoreFailure is the one alternative left at this point; std::get would throw if a new
  // alternative were added without a branch above.
  return json_error(503, "store: " + std::get<RosterOutcome::StoreFailure>(outcome.value).text);
}

// The stored family's own M wins, so a family with quorum:4/5 needs 4. With no family, or a
// protocol text that does not parse, the result is a strict majority of `seats`: 3 of 4, or 3 of
// 5.
std::uint64_t accord_quorum_threshold(const federation::FederationDirectory& directory,
                                      std::size_t seats) {
  try {
    if (const std::optional<records::Family> family = directory.lookup_family(kAccordFamilyKeyId)) {
      if (const auto fraction = quorum_fraction(family->consensus_protocol)) {
        return fraction->first;
      }
    }
  } catch (const std::exception&) {
    // An unreadable family falls back to the strict majority below.
  }
  return seats / 2 + 1;
}

}  // namespace fenra::server::accord
