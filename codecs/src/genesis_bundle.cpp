/*
 * Converts a genesis bundle between its wire form, where one `attestations` array mixes delegation
 * rows and roster records, and a memory form that keeps them in two lists. Reading parses the wire
 * record, then sorts its elements by which member they carry; writing joins the lists again, rows
 * first. Because reading insists on that same order, splitting the array loses no ordering.
 */
#include "fenra/codecs/genesis_bundle.hpp"

#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/signed_family.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::GenesisBundle;
using records::GenesisBundleWireIn;

namespace {

constexpr std::string_view kNotOneKind =
    "an element is exactly one of a delegation row (`attestation`), a family record (`family`) "
    "or a community record (`community`)";
constexpr std::string_view kRowAfterRoster =
    "a delegation row follows a roster record; the roster records (family, community) come "
    "after every row";

// Prefixes the element's position, counted from zero: "bundle attestations[2]: ...".
std::string at(std::size_t i, std::string_view text) {
  return "bundle attestations[" + std::to_string(i) + "]: " + std::string(text);
}

}  // namespace

// Takes the wire record by value so its parts can be moved out; `attestations` stays behind for
// the loop.
GenesisBundle genesis_bundle_from_wire(GenesisBundleWireIn wire) {
  GenesisBundle bundle;
  bundle.version = wire.version;
  bundle.family_key_id = std::move(wire.family_key_id);
  bundle.holders = std::move(wire.holders);
  bundle.serve_nodes = std::move(wire.serve_nodes);
  bundle.consensus_protocol = std::move(wire.consensus_protocol);
  bundle.authorizations = std::move(wire.authorizations);
  bundle.produced_at = std::move(wire.produced_at);

  for (std::size_t i = 0; i < wire.attestations.size(); ++i) {
    const json::Value& element = wire.attestations[i];
    // A non-object leaves the pointer null and the three flags false, so it fails the same check
    // as an object with none of the members.
    const json::Object* object = element.is_object() ? &element.as_object() : nullptr;
    // Presence is what counts, so a member holding null still marks the element's kind.
    const bool has_row = object && object->find("attestation") != nullptr;
    const bool has_family = object && object->find("family") != nullptr;
    const bool has_community = object && object->find("community") != nullptr;
    // An empty object sums to 0 and one with both `attestation` and `family` to 2; both are
    // refused.
    if (int(has_row) + int(has_family) + int(has_community) != 1) {
      throw GenesisBundleError(at(i, kNotOneKind));
    }
    // A filled roster list means an earlier element was a family or community record.
    if (has_row && !bundle.roster_records.empty()) {
      throw GenesisBundleError(at(i, kRowAfterRoster));
    }
    try {
      if (has_row) {
        // The row codec reads text only; the element's text is its exact value (numbers keep
        // their digits), so this reads what the wire carried.
        bundle.attestations.push_back(read_signed_attestation_text(json::write_compact(element)));
      } else if (has_family) {
        bundle.roster_records.emplace_back(read_signed_family(element));
      } else {
        // Only a community record is left, since exactly one flag is set.
        bundle.roster_records.emplace_back(read_signed_community(element));
      }
    } catch (const ValueReadError& e) {
      // Element errors are rethrown as one type that names the element, whichever codec raised
      // them.
      throw GenesisBundleError(at(i, e.what()));
    } catch (const json::ParseError& e) {
      throw GenesisBundleError(at(i, e.message()));
    }
  }
  return bundle;
}

GenesisBundle read_genesis_bundle(json::Reader& reader) {
  GenesisBundleWireIn wire = detail::read_record(reader, fields<GenesisBundleWireIn>);
  try {
    return genesis_bundle_from_wire(std::move(wire));
  } catch (const GenesisBundleError& e) {
    // Turns the failure into the reader's own error, so callers of the reader form handle it like
    // other read errors.
    throw reader.error(e.what());
  }
}

GenesisBundle read_genesis_bundle_text(std::string_view text) {
  json::Reader reader(text);
  GenesisBundle bundle = read_genesis_bundle(reader);
  // Runs after the conversion, so a bad element is reported before anything left over behind the
  // bundle.
  reader.finish();
  return bundle;
}

// Copies into a wire record because the bundle is const and must stay intact.
json::Value genesis_bundle_value(const GenesisBundle& bundle) {
  GenesisBundleWireIn wire;
  wire.version = bundle.version;
  wire.family_key_id = bundle.family_key_id;
  wire.holders = bundle.holders;
  wire.serve_nodes = bundle.serve_nodes;
  wire.consensus_protocol = bundle.consensus_protocol;
  wire.authorizations = bundle.authorizations;
  wire.produced_at = bundle.produced_at;
  wire.attestations.reserve(bundle.attestations.size() + bundle.roster_records.size());
  // Rows go first; the other order would produce a document genesis_bundle_from_wire refuses.
  for (const auto& row : bundle.attestations) {
    wire.attestations.push_back(signed_attestation_value(row));
  }
  for (const auto& record : bundle.roster_records) {
    if (const auto* family = std::get_if<records::SignedFamily>(&record)) {
      wire.attestations.push_back(signed_family_value(*family));
    } else {
      // std::get throws if the variant ever holds a third type, so a new roster kind needs its own
      // branch here.
      wire.attestations.push_back(
          signed_community_value(std::get<records::SignedCommunity>(record)));
    }
  }
  return detail::record_value(fields<GenesisBundleWireIn>, wire);
}

std::string write_genesis_bundle(const GenesisBundle& bundle) {
  return json::write_compact(genesis_bundle_value(bundle));
}

}  // namespace fenra::codecs
