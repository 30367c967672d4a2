/*
 * Validates and normalises single fields and rows without reading the directory. Most checks
 * refuse by throwing a FederationError, while check_revocation_bound returns the reason it found,
 * or nothing when the bound holds. The remaining functions derive comparable forms, such as sorted
 * signer keys, truncated timestamps and route rows. No state is kept and the current time comes in
 * as an argument, so the functions can be called in any order.
 */
#include "fenra/federation/replication_policy/row_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/admission/envelope_builders.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/transport_destination.hpp"
#include "geo/h3_cell.hpp"

namespace fenra::federation::replication_policy {

namespace {

namespace fe = records::federation_error;
using records::FederationError;

// Words are matched exactly, so "Phone" is refused where "phone" passes.
constexpr std::array<std::string_view, 6> kDeviceClasses = {"phone",    "laptop", "server",
                                                            "embedded", "agent",  "service"};
constexpr std::array<std::string_view, 3> kObservedRegions = {"us", "eu", "apac"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

void validate_device_class(std::string_view device_class) {
  if (!one_of(kDeviceClasses, device_class)) {
    throw FederationError(fe::DeviceClassRejected{std::string(device_class)});
  }
}

void validate_observed_region(std::string_view observed_region) {
  if (!one_of(kObservedRegions, observed_region)) {
    throw FederationError(fe::RegionRejected{std::string(observed_region)});
  }
}

void check_consensus_protocol_form(std::string_view consensus_protocol) {
  if (!rules::is_valid_consensus_protocol(consensus_protocol)) {
    throw FederationError(fe::ConsensusProtocolMalformed{std::string(consensus_protocol)});
  }
}

// Refuses only a timestamp too far in the future; with a non-negative tolerance, one in the past
// passes whatever its age. With a tolerance of 300 seconds and 0 nanoseconds, exactly 300 seconds
// ahead passes and one nanosecond more is refused.
void check_revocation_scrub_skew(const records::Revocation& revocation, base::Instant now,
                                 std::int64_t tolerance_seconds, std::uint32_t tolerance_nanos) {
  const __int128 ahead = revocation.scrub_timestamp.unix_nanos() - now.unix_nanos();
  // The cast comes before the multiplication so that the product is formed in 128 bits; in 64 bits
  // it would overflow from about 9.2 billion seconds.
  const __int128 tolerance =
      static_cast<__int128>(tolerance_seconds) * 1'000'000'000 + tolerance_nanos;
  if (ahead <= tolerance) return;
  // The reported lead is cut to whole seconds, so a row 300.5 seconds ahead is reported as 300 and
  // can look equal to the tolerance it exceeded.
  throw FederationError(fe::RevocationScrubSkew{
      revocation.revoked_key_sha256_ed25519_raw, revocation.scrub_timestamp,
      static_cast<std::int64_t>(ahead / 1'000'000'000), tolerance_seconds});
}

// Compares the bound stated in the envelope with the typed copy on the row. The first failing test
// decides the reason, so the order of the tests is part of the result.
std::optional<records::RevocationBoundReason> check_revocation_bound(
    const records::Revocation& revocation) {
  using Reason = records::RevocationBoundReason;
  const base::json::Value* member =
      revocation.revocation_envelope.is_object()
          ? revocation.revocation_envelope.as_object().find("revoked_after")
          : nullptr;
  // A non-object envelope, a missing member and an explicit null all mean that the envelope states
  // no bound. That is consistent only with an empty typed field.
  if (member == nullptr || member->is_null()) {
    if (revocation.revoked_after) return Reason::EnvelopeBoundAbsent;
    return std::nullopt;
  }
  if (!member->is_string()) return Reason::BoundNotRfc3339;
  base::Instant signed_bound;
  try {
    signed_bound = base::parse_rfc3339(member->as_string());
  } catch (const base::InstantParseError&) {
    return Reason::BoundNotRfc3339;
  }
  if (!revocation.revoked_after) return Reason::TypedBoundAbsent;
  // The comparison is between parsed instants, not between texts. Once it passes, the two tests
  // below hold for the typed bound as well.
  if (!(signed_bound == *revocation.revoked_after)) return Reason::TypedBoundDiverges;
  // A bound equal to effective_at is accepted; only a later one is refused.
  if (signed_bound > revocation.effective_at) return Reason::BoundAfterEffective;
  // The bound must fall on a whole microsecond: 123456000 nanoseconds pass, while 123456789 leave
  // a remainder of 789 and are refused.
  if (signed_bound.nanos % 1000 != 0) return Reason::BoundSubMicrosecond;
  return std::nullopt;
}

std::vector<std::string> signer_key_set(std::string_view authority_key_id,
                                        std::span<const records::RosterCosignature> cosignatures) {
  std::vector<std::string> keys;
  keys.reserve(cosignatures.size() + 1);
  keys.emplace_back(authority_key_id);
  for (const records::RosterCosignature& cosignature : cosignatures) {
    keys.push_back(cosignature.authority_key_id);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. An authority
  // "b" with cosigners "b" and "a" gives "a", "b": whoever signs twice counts once, and the order
  // of the cosignatures does not matter.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string rfc3339_micros(base::Instant instant) {
  // Truncates and does not round, so 999999999 nanoseconds become 999999000 and the seconds never
  // carry over.
  instant.nanos -= instant.nanos % 1000;
  return base::format_rfc3339_offset(instant);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return base::hex_encode(crypto::sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Goes from the text to the number, then to the cell, then to its precision, so each message names
// the first thing wrong. Returns the cell index in its numeric form.
std::uint64_t validate_location_cell(std::string_view cell_id, std::uint8_t cell_resolution) {
  const std::string offered(cell_id);
  const bool capital =
      std::any_of(cell_id.begin(), cell_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // from_chars would accept capital digits, so they are refused separately; otherwise one cell
  // could be written in several letter cases.
  if (cell_id.empty() || capital) {
    throw FederationError::invalid_argument("location_proof cell_id must be lowercase hex (got " +
                                            offered + ")");
  }
  std::uint64_t index = 0;
  const auto [end, error] =
      std::from_chars(cell_id.data(), cell_id.data() + cell_id.size(), index, 16);
  // from_chars stops without an error at the first character it cannot use, so "8f2z" would read
  // as 8f2 if `end` were not compared. The same comparison refuses a "0x" prefix, and a value
  // beyond 64 bits sets `error`.
  if (error != std::errc() || end != cell_id.data() + cell_id.size()) {
    throw FederationError::invalid_argument("location_proof cell_id is not hex: " + offered);
  }
  const std::optional<geo::H3Cell> cell = geo::H3Cell::from_index(index);
  if (!cell) {
    throw FederationError::invalid_argument("location_proof cell_id is not a valid H3 cell: " +
                                            offered);
  }
  // The declared resolution must equal the one encoded in the index. Only then does the limit
  // below, which tests the declared value, also bound the cell itself.
  if (cell->resolution() != cell_resolution) {
    throw FederationError::invalid_argument(
        "location_proof cell_resolution " + std::to_string(cell_resolution) +
        " disagrees with cell_id's encoded resolution " + std::to_string(cell->resolution()));
  }
  if (cell_resolution > kMaxLocationProofResolution) {
    // The section sign stands in a literal of its own because a hex escape takes in every hex
    // digit after it; joined up, the "0" of "0.8.1" would become part of the escape.
    throw FederationError::invalid_argument(
        "location_proof resolution " + std::to_string(cell_resolution) +
        " exceeds the \xC2\xA7" "0.8.1 rough-only bound (" +
        std::to_string(kMaxLocationProofResolution) +
        ") \xE2\x80\x94 over-precise location is refused");
  }
  return index;
}

// The decoded bytes are thrown away; decoding serves only to find out whether it succeeds. The
// field name goes into the message so that the caller can tell which value was refused.
void check_hex_bindable(std::string_view field, std::string_view value) {
  try {
    (void)base::hex_decode(value);
  } catch (const base::EncodingError& error) {
    throw FederationError::invalid_argument(
        std::string(field) + " must be hex (the SQL backends bind it as bytes and cannot store " +
        std::string(value) + "): " + error.what());
  }
}

// Having no keys is valid, but when the pair is present both members are decoded, each against its
// own expected length.
void check_encryption_pubkeys(const std::optional<records::EncryptionPubkeys>& keys) {
  if (!keys) return;
  (void)admission::decode_encryption_pubkey("x25519_base64", keys->x25519_base64,
                                            admission::kX25519PubkeyBytes);
  (void)admission::decode_encryption_pubkey("ml_kem_768_base64", keys->ml_kem_768_base64,
                                            admission::kMlKem768PubkeyBytes);
}

// Turns the base64 destination hash into lowercase-independent bytes and writes those as hex:
// "AQI=" decodes to the bytes 01 02 and becomes "0102". The transport kind, the rooted provenance
// and epoch 0 are set for every route and are not derived from the binding.
records::TransportDestination project_route(const records::OccurrenceTransportBinding& binding,
                                            std::string_view occurrence_key_id,
                                            base::Instant asserted_at) {
  std::vector<std::uint8_t> destination;
  try {
    destination = base::base64_decode(binding.destination_hash_base64);
  } catch (const base::EncodingError& e) {
    throw FederationError::invalid_argument(
        std::string("project_route: transport_binding.destination_hash_base64 is not valid "
                    "base64 (") +
        e.what() + ") \xE2\x80\x94 refusing to project a route row with an unnormalizable "
                   "destination");
  }
  records::TransportDestination route;
  route.occurrence_key_id = std::string(occurrence_key_id);
  route.transport_kind = "reticulum";
  route.destination = base::hex_encode(destination);
  route.asserted_at = asserted_at;
  route.transport_ed25519_pubkey_base64 = binding.reticulum_ed25519_pubkey_base64;
  route.transport_x25519_pubkey_base64 = binding.reticulum_x25519_pubkey_base64;
  route.binding_provenance = records::BindingProvenance::rooted;
  route.epoch = 0;
  return route;
}

}  // namespace fenra::federation::replication_policy
