#include "routes/accord/roster.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::server::routes::accord {

// The compiled-in genesis text (generated source; empty when the build carries none).
extern const std::string_view kBakedAccordGenesisText;

namespace {

namespace json = base::json;

// Empty text, text that does not parse and an object of another kind all end as null, so callers
// see one case: no genesis is carried.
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

std::mutex& substitution_lock() {
  static std::mutex lock;
  return lock;
}

// A test's stand-in while `active`.
struct Substitution {
  bool active = false;
  std::shared_ptr<const SignedMrgObject> genesis;
};
Substitution& substitution() {
  static Substitution in_force;
  return in_force;
}

#ifdef FENRA_TEST_ACCORD_AUTHORITY
// Test builds only: the genesis and holder seed of a test federation, read once from the folder
// FENRA_TEST_ACCORD_AUTHORITY_DIR names (accord_genesis.json, accord_holder_seed.json).
struct TestAuthority {
  std::shared_ptr<const SignedMrgObject> genesis;
  std::vector<ThresholdMember> holders;
};

// A file that cannot be opened gives empty text rather than an error, so noticing it is left to
// the parsers.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::optional<TestAuthority>& test_authority() {
  // Evaluated on the first call and kept for the life of the process; changing the variable
  // afterwards has no effect. An exception from either file discards both, so a half-read
  // authority is not used.
  static const std::optional<TestAuthority> authority = []() -> std::optional<TestAuthority> {
    const char* dir = std::getenv("FENRA_TEST_ACCORD_AUTHORITY_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    TestAuthority out;
    try {
      SignedMrgObject genesis =
          read_signed_object(json::parse(read_text(std::string(dir) + "/accord_genesis.json")));
      // Another kind leaves `genesis` null while the holders still load; accord_roster then passes
      // over the test authority and goes to the directory.
      if (genesis.kind == kGenesisObjectKind) {
        out.genesis = std::make_shared<const SignedMrgObject>(std::move(genesis));
      }
      for (const records::SignedKeyRecord& holder : fenra::federation::genesis::parse_accord_holder_seed(
               read_text(std::string(dir) + "/accord_holder_seed.json"))) {
        out.holders.push_back(seat_of(holder.record));
      }
    } catch (const std::exception& e) {
      base::log::error("fenra_server::accord", "test accord authority unreadable",
                       {{"dir", dir}, {"error", e.what()}});
      return std::nullopt;
    }
    base::log::warn("fenra_server::accord",
                    "TEST accord authority in force: the kill-switch roster and halt release are "
                    "judged against a test federation, not the genesis built into this program",
                    {{"dir", dir}});
    return out;
  }();
  return authority;
}
#endif

}  // namespace

// Parses "quorum:M/N" strictly: "quorum:2/3" gives {2, 3}, while a missing prefix, a sign, a space
// or trailing text gives nullopt.
std::optional<std::pair<std::uint64_t, std::uint64_t>> quorum_fraction(std::string_view protocol) {
  if (protocol.size() < 7 || !protocol.starts_with("quorum:")) return std::nullopt;
  const std::string_view rest = protocol.substr(7);
  const std::size_t slash = rest.find('/');
  // Both sides need at least one digit, or the parser below would read an empty side as 0. A
  // second slash lands in the N part and fails there as a non-digit.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    for (char c : digits) {
      // The bound is checked before multiplying, so that n * 10 + 9 still fits in 64 bits. It is
      // slightly cautious: the six largest 64-bit values are refused too.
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

std::shared_ptr<const SignedMrgObject> baked_accord_genesis() {
  {
    std::lock_guard lock(substitution_lock());
    if (substitution().active) return substitution().genesis;
  }
#ifdef FENRA_TEST_ACCORD_AUTHORITY
  if (const auto& authority = test_authority()) return authority->genesis;
#endif
  // Parsed once, on first need; a null result is kept as well.
  static const std::shared_ptr<const SignedMrgObject> built_in = read_built_in();
  return built_in;
}

std::vector<ThresholdMember> baked_holder_seats() {
#ifdef FENRA_TEST_ACCORD_AUTHORITY
  if (const auto& authority = test_authority()) return authority->holders;
#endif
  std::vector<ThresholdMember> seats;
  if (const auto holders = fenra::federation::genesis::accord_holder_seed()) {
    for (const records::SignedKeyRecord& holder : *holders) seats.push_back(seat_of(holder.record));
  }
  return seats;
}

// Saves the state in force before replacing it, in one locked step, so scopes can nest. They must
// end in reverse order of creation, since each destructor puts back what its own constructor
// found.
ScopedBakedAccordGenesis::ScopedBakedAccordGenesis(std::shared_ptr<const SignedMrgObject> genesis) {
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

// Gives M alone: "quorum:2/3" yields 2. Unlike accord_quorum_threshold it has no fallback, and a
// missing or malformed protocol throws.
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

// Tries the directory's family first and the carried genesis second. A store that throws ends the
// search as StoreFailure instead of moving on, so an unreadable directory is not mistaken for one
// without a family.
RosterOutcome accord_roster(const fenra::federation::FederationDirectory& directory) {
#ifdef FENRA_TEST_ACCORD_AUTHORITY
  // A test federation stands in for the one this build carries, its entrenched family included.
  if (const auto& authority = test_authority(); authority && authority->genesis) {
    try {
      return {fenra::federation::membership::resolve_pinned_roster(
          baked_genesis_family(*authority->genesis), authority->holders)};
    } catch (const std::exception& e) {
      // Returned instead of falling through, so a broken test federation is not quietly replaced
      // by the directory's family.
      return {RosterOutcome::Unresolvable{std::string("test accord authority: ") + e.what()}};
    }
  }
#endif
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
  // A family without active members is treated like an absent one, and the genesis decides.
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

  // A separate try block from the key listing above: a failure here means the keys at hand do not
  // yield the roster, answered with 409, not that the store failed, answered with 503.
  try {
    return {fenra::federation::membership::resolve_pinned_roster(baked_genesis_family(*genesis), pinned)};
  } catch (const std::exception& e) {
    return {RosterOutcome::Unresolvable{
        std::string("baked HUMANITY_ACCORD genesis present but its roster is not yet resolvable "
                    "from pinned holder keys: ") +
        e.what()}};
  }
}

// Having no roster defined or resolvable is a 409, a state of the node; a failing store is a 503.
std::variant<std::vector<ThresholdMember>, http::Response> kill_switch_roster(
    const fenra::federation::FederationDirectory& directory) {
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
  // `std::get` relies on StoreFailure being the one alternative left; a new outcome needs its own
  // branch above, or this throws.
  return json_error(503, "store: " + std::get<RosterOutcome::StoreFailure>(outcome.value).text);
}

// A readable quorum in the entrenched family wins, and `seats` is then ignored. An absent family,
// an unparsable protocol or a store error leads to the majority.
std::uint64_t accord_quorum_threshold(const fenra::federation::FederationDirectory& directory,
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
  // Three seats need 2, four need 3, and zero seats still need 1, so the fallback threshold is
  // never met by no signatures.
  return seats / 2 + 1;
}

}  // namespace fenra::server::routes::accord
