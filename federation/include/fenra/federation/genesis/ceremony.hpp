#pragma once

// The genesis ceremony's steps over its state (ceremony_state.hpp): compiling the state into
// the unsigned records the bundle carries and the items every holder signs, with their exact
// bytes; opening a ceremony from agreed inputs; recording one holder's partial signature; the
// status of every item; and finishing a complete ceremony into a genesis bundle.
//
// Compilation is a pure function of the inputs and the partials collected so far: two
// compilations of one state give byte-identical records and messages, so holders may sign on
// different machines at different times. Only record_partial changes a state. Any thread; the
// caller keeps the state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/genesis/ceremony_state.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::genesis {

inline constexpr std::string_view kCharterRowId = "genesis-charter";
inline constexpr std::string_view kLifecycleRowId = "genesis-lifecycle";
inline constexpr std::string_view kAuthzItem = "authz";

struct CeremonyItem {
  std::string name;  // "record:{key}", "row:{id}", "family:{key}", "community:{key}", "authz"
  std::vector<std::string> waits_on;                 // empty when ready
  std::optional<std::vector<std::uint8_t>> message;  // absent while the item waits

  bool operator==(const CeremonyItem&) const = default;
};

struct CeremonyGenesis {
  records::Family family;
  records::Community community;
  std::string charter_digest;

  bool operator==(const CeremonyGenesis&) const = default;
};

struct CompiledCeremony {
  std::vector<records::KeyRecord> records;  // serve nodes, unsigned, in input order
  std::vector<records::Attestation> rows;   // charter, grants, lifecycle; unsigned
  std::vector<CeremonyItem> items;          // records, rows, family, community, authz
  std::optional<CeremonyGenesis> genesis;   // the second stage only

  bool operator==(const CompiledCeremony&) const = default;
};

// Throws CeremonyError (inputs invalid).
CompiledCeremony compile_ceremony(const CeremonyState& state);

// A new state over checked inputs, `produced_at` cut to whole microseconds, no partials; it
// compiles. Throws CeremonyError.
CeremonyState open_ceremony(CeremonyInputs inputs);

// Accepts a partial that verifies, both halves, over its ready item's message against the
// holder's record in the ceremony; an identical resubmission changes nothing. Every refusal
// leaves the state as it was. Throws CeremonyError.
void record_partial(CeremonyState& state, const Partial& partial);

struct ItemStatus {
  std::string name;
  std::vector<std::uint8_t> message;  // empty while the item waits
  std::vector<std::string> owed;      // holder order
  std::vector<std::string> waits_on;

  bool operator==(const ItemStatus&) const = default;
};
std::vector<ItemStatus> item_status(const CeremonyState& state);
// The items with at least one holder owing them; empty when the ceremony is complete.
ceremony_error::Owed owed_items(const CeremonyState& state);

// The genesis bundle of a complete ceremony, every signature in its place. The state is not
// changed; finishing again yields the same bundle. Throws CeremonyError (incomplete, or a
// compilation's error).
records::GenesisBundle finish_ceremony(const CeremonyState& state);

// The bundle's community record keyed `community_key_id`, if any.
std::optional<records::SignedCommunity> bundle_community(const records::GenesisBundle& bundle,
                                                         std::string_view community_key_id);

}  // namespace fenra::federation::genesis
