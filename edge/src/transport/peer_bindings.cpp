/*
 * Adapts a federation directory to the rooting interface and keeps the small lookups that go with
 * it: setting and rejection names, the choice of a peer to evict, the hash of a transport
 * identity. For key, binding and route lookups, a directory exception becomes a negative or empty
 * answer, with its cause logged or carried in the result. A transport key is written as two base64
 * halves and joined again on reading, so both directions must agree on the split. Rejections
 * arrive as text and are matched against one table. The factory at the end is the way in to the
 * adapter.
 */
#include "fenra/edge/transport/peer_bindings.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/federation/admission/transport_destination_admission.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rooting/root_binding.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/provenance.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = base::log;

constexpr std::string_view kRootingTarget = "fenra_edge::transport::rooting";
constexpr std::string_view kVerifyTarget = "fenra_edge::verify";
// Carried in the error that the base class's default bundle and standing checks return.
constexpr std::string_view kNoFederationDirectory =
    "this rooting directory reads no federation directory";

// One row ties a rejection kind to its wire text and its key flag, so the three lookups near the
// end of the namespace cannot disagree with one another.
struct RejectionRow {
  RootingRejectionKind kind;
  std::string_view text;
  // True for the six rows about the provenance chain; false for an unknown key id, a key mismatch
  // and a directory error.
  bool owns_key;
};
// The texts must equal what the federation side reports as its rejection kind: root_binding finds
// the row by exact text, and a word that matches no row is answered as DirectoryError.
constexpr RejectionRow kRejections[] = {
    {RootingRejectionKind::UnknownKeyId, "rooting_unknown_key_id", false},
    {RootingRejectionKind::PubkeyMismatch, "rooting_pubkey_mismatch", false},
    {RootingRejectionKind::BrokenProvenanceLink, "rooting_broken_provenance_link", true},
    {RootingRejectionKind::UnsignedProvenanceLink, "rooting_unsigned_provenance_link", true},
    {RootingRejectionKind::NotRootedAtSteward, "rooting_not_rooted_at_steward", true},
    {RootingRejectionKind::TerminusNotInAnchor, "rooting_terminus_not_in_anchor", true},
    {RootingRejectionKind::CycleDetected, "rooting_cycle_detected", true},
    {RootingRejectionKind::OverDepth, "rooting_over_depth", true},
    {RootingRejectionKind::DirectoryError, "rooting_directory_error", false},
};

// A 32-byte key from standard base64; none for any other text.
std::optional<std::vector<std::uint8_t>> decoded_key(std::string_view text) {
  // A decoder exception and a wrong length end the same way: text that decodes to 31 or 33 bytes
  // falls through to the empty answer, just as undecodable text does.
  try {
    auto bytes = base::base64_decode(text);
    if (bytes.size() == 32) return bytes;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The rooting directory over the node's own federation directory.
class FederationRootingDirectory final : public RootingDirectory {
 public:
  // The pointer is copied into directory_ before it is moved into the view. Members are
  // initialized in declaration order, so directory_ has to stay declared ahead of routes_; the
  // other way round it would be copied from a moved-from, null pointer.
  explicit FederationRootingDirectory(std::shared_ptr<const federation::FederationDirectory> d)
      : directory_(d), routes_(directory_view(std::move(d))) {}

  // Gives either the confirmed provenance chain or a rejection kind. A standard exception from the
  // lookup is logged and becomes DirectoryError, so a caller cannot tell it from a rejection of
  // that kind without the log.
  RootingAnswer root_binding(std::string_view key_id,
                             std::string_view claimed_ed25519_base64) const override {
    try {
      const auto verdict =
          federation::rooting::root_binding(*directory_, key_id, claimed_ed25519_base64);
      // The chain is copied into a shared object because the verdict is local and ends with this
      // call.
      if (const auto* confirmed = std::get_if<federation::rooting::Confirmed>(&verdict))
        return std::make_shared<const records::ProvenanceChain>(confirmed->chain);
      const auto& rejected = std::get<federation::rooting::Rejected>(verdict);
      // A rejection word without a row in kRejections still has to be a rejection, so it falls
      // back to DirectoryError, whose row says the key is not owned.
      return rejection_of(rejected.rejection.kind()).value_or(RootingRejectionKind::DirectoryError);
    } catch (const std::exception& e) {
      log::warn(kRootingTarget, "root_binding failed \u2014 treated as a directory error",
                {{"key_id", std::string(key_id)}, {"error", e.what()}});
      return RootingRejectionKind::DirectoryError;
    }
  }

  // Writes the binding through to the directory as a row that stored_transport_binding can read
  // back. Nothing is returned: a failed write shows in the log alone, and the caller carries on
  // with what it holds in memory.
  void persist_transport_binding(std::string_view key_id, const MeshDestination& dest,
                                 const std::array<std::uint8_t, 64>& transport_public_key,
                                 bool rooted, std::uint64_t epoch) const override {
    records::TransportDestination row;
    row.occurrence_key_id = std::string(key_id);
    row.transport_kind = "reticulum";
    row.destination = base::hex_encode(dest);
    row.asserted_at = base::Instant::now();
    // Bytes 0 to 31 of the 64-byte key are the X25519 half and bytes 32 to 63 the Ed25519 half.
    // Reading joins them in the same order, and identity_hash_of also takes the second half as
    // Ed25519.
    row.transport_x25519_pubkey_base64 =
        base::base64_encode(std::span<const std::uint8_t>(transport_public_key.data(), 32));
    row.transport_ed25519_pubkey_base64 =
        base::base64_encode(std::span<const std::uint8_t>(transport_public_key.data() + 32, 32));
    row.binding_provenance =
        rooted ? records::BindingProvenance::rooted : records::BindingProvenance::advisory;
    row.epoch = epoch;
    // Made ahead of the try block because both the success and the failure log name it.
    const std::string provenance(
        provenance_name(rooted ? BindingTier::Rooted : BindingTier::Advisory));
    try {
      directory_->put_transport_destination(row);
      log::debug(kVerifyTarget, "FenraEdge#299/#301: persisted transport binding (write-through)",
                 {{"key_id", std::string(key_id)},
                  {"dest_hash", row.destination},
                  {"provenance", provenance},
                  {"epoch", epoch}});
    } catch (const std::exception& e) {
      log::warn(kVerifyTarget,
                "FenraEdge#299/#301: write-through of transport binding failed (peer still "
                "admitted in-memory this session, but will not survive a restart)",
                {{"key_id", std::string(key_id)},
                 {"error", e.what()},
                 {"provenance", provenance},
                 {"epoch", epoch}});
    }
  }

  // Passes the announcement on as it came, absent optional fields included. Callers get no sign of
  // whether the bookmark was kept.
  void record_announced_peer(std::string_view key_id, std::string_view ed25519_base64,
                             std::optional<std::string_view> ml_dsa_65_base64,
                             std::optional<std::string_view> claimed_identity_type,
                             const base::Instant& seen_at) const override {
    try {
      directory_->record_announced_peer(key_id, ed25519_base64, ml_dsa_65_base64,
                                        claimed_identity_type, seen_at);
      log::debug(kRootingTarget, "FenraEdge#362: recorded announced-peer bookmark (seeder bridge)",
                 {{"key_id", std::string(key_id)}});
    } catch (const std::exception& e) {
      // The bookmark is a convenience of the seeder: a directory that keeps none (or refuses
      // one) leaves the admission as it is.
      log::debug(kRootingTarget, "FenraEdge#362: announced-peer bookmark not recorded",
                 {{"key_id", std::string(key_id)}, {"error", e.what()}});
    }
  }

  // An empty answer covers both a key id without a record and a failed read; the warning in the
  // log is what tells them apart.
  std::optional<std::string> stored_federation_key(std::string_view key_id) const override {
    try {
      if (const auto record = directory_->lookup_public_key(key_id))
        return record->pubkey_ed25519_base64;
    } catch (const std::exception& e) {
      log::warn(kRootingTarget, "federation key read failed \u2014 treated as no stored key",
                {{"key_id", std::string(key_id)}, {"error", e.what()}});
    }
    return std::nullopt;
  }

  // One row per (key id, transport kind) is kept; a retired row is a tombstone and binds nothing.
  std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view key_id) const override {
    try {
      // The first usable row wins. Rows are skipped rather than ending the search, so an unusable
      // one does not hide a good one after it.
      for (const auto& row : directory_->list_transport_destinations_for(key_id)) {
        if (row.transport_kind != "reticulum" || row.retired_at ||
            !row.transport_x25519_pubkey_base64 || !row.transport_ed25519_pubkey_base64)
          continue;
        const auto x25519 = decoded_key(*row.transport_x25519_pubkey_base64);
        const auto ed25519 = decoded_key(*row.transport_ed25519_pubkey_base64);
        // Both halves must decode to exactly 32 bytes, which also keeps the copies below inside
        // the 64-byte array.
        if (!x25519 || !ed25519) continue;
        StoredTransportBinding out;
        std::copy(x25519->begin(), x25519->end(), out.transport_public_key.begin());
        std::copy(ed25519->begin(), ed25519->end(), out.transport_public_key.begin() + 32);
        out.epoch = row.epoch;
        // Any provenance other than rooted reads as Advisory, so an unexpected value cannot raise
        // a binding's tier.
        out.provenance = row.binding_provenance == records::BindingProvenance::rooted
                             ? BindingTier::Rooted
                             : BindingTier::Advisory;
        return out;
      }
    } catch (const std::exception& e) {
      log::warn(kRootingTarget,
                "transport binding read failed \u2014 treated as no stored binding",
                {{"key_id", std::string(key_id)}, {"error", e.what()}});
    }
    return std::nullopt;
  }

  // The read the own-route publication makes of the same rows, so both name one route.
  StoredSignedRoute stored_signed_route(std::string_view key_id) const override {
    StoredSignedRoute out;
    // Three results stay distinct here: a row, no row and no error when nothing is stored, and an
    // error text when the read threw.
    try {
      if (auto row = routes_->list_signed_transport_destinations_for(key_id))
        out.row = std::make_shared<const records::SignedTransportDestination>(std::move(*row));
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }

  // A stored route passed admission when it arrived; it is admitted again here, so a route
  // whose attester's keys have changed since no longer counts.
  bool has_verified_transport_binding(std::string_view key_id,
                                      const MeshDestination& dest) const override {
    // Stored destinations are hex text, as persist_transport_binding writes them, so the bytes are
    // encoded once and compared as text.
    const std::string dest_hex = base::hex_encode(dest);
    try {
      for (const auto& row : directory_->list_signed_transport_destinations_for(key_id)) {
        const auto& route = row.transport_destination;
        // A route counts only if it is a live reticulum route to this very destination and carries
        // an ML-DSA-65 signature; others are passed over before the costlier admission.
        if (route.transport_kind != "reticulum" || route.destination != dest_hex ||
            route.retired_at || !row.signature.mldsa65_signature_base64)
          continue;
        try {
          // Refusal is signalled by throwing, so reaching the next line means the route was
          // admitted. A FederationError drops this row and the loop tries the next; another
          // standard exception ends the search with false.
          federation::admission::admit_signed_transport_destination(*directory_, row);
          return true;
        } catch (const records::FederationError& e) {
          log::debug(kRootingTarget, "stored signed route no longer verifies",
                     {{"key_id", std::string(key_id)}, {"dest", dest_hex}, {"error", e.what()}});
        }
      }
    } catch (const std::exception& e) {
      log::warn(kRootingTarget,
                "signed route read failed \u2014 the transport binding counts as unverified",
                {{"key_id", std::string(key_id)}, {"error", e.what()}});
    }
    return false;
  }

  // Bytes that do not parse, a store that throws and an explicit refusal all give false, so the
  // caller needs no error handling of its own.
  bool admit_signed_route(std::span<const std::uint8_t> bytes) const override {
    try {
      const records::SignedTransportDestination row =
          codecs::read_signed_transport_destination_bytes(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      const records::TransportDestinationApplyOutcome answer =
          routes_->put_signed_transport_destination(row);
      // Every outcome but a refusal counts as admitted; true does not say which of the others it
      // was.
      return !std::holds_alternative<records::Refused<std::string>>(answer);
    } catch (const std::exception& e) {
      log::debug(kRootingTarget, "carried signed route not admitted", {{"error", e.what()}});
      return false;
    }
  }

  std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t> bundle, std::string_view presenter_key_id,
      std::string_view context) const override {
    // The qualified name reaches the namespace function; unqualified lookup would stop at this
    // member of the same name.
    return transport::verify_peer_bundle(*directory_, bundle, presenter_key_id, context);
  }

  std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view context, std::string_view pipeline_key_id) const override {
    // An empty optional is an answer in its own right, while an exception becomes
    // DirectoryUnavailable, so "no standing" and "could not read" stay apart.
    try {
      return transport::pipeline_standing(*directory_, context, pipeline_key_id);
    } catch (const std::exception& e) {
      return BundleVerificationError::directory_unavailable(e.what());
    }
  }

 private:
  // Shared with the view below, and declared before it because the constructor depends on that
  // order.
  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::unique_ptr<const EdgeDirectoryView> routes_;  // reads the same directory_
};

}  // namespace

// Without an override no carried route is ever admitted.
bool RootingDirectory::admit_signed_route(std::span<const std::uint8_t>) const { return false; }

// An implementation that does not override this reports an unavailable directory, not a rejected
// bundle.
std::variant<BundleVerification, BundleVerificationError> RootingDirectory::verify_peer_bundle(
    std::span<const std::uint8_t>, std::string_view, std::string_view) const {
  return BundleVerificationError::directory_unavailable(kNoFederationDirectory);
}

std::variant<std::optional<PipelineStanding>, BundleVerificationError>
RootingDirectory::pipeline_standing(std::string_view, std::string_view) const {
  return BundleVerificationError::directory_unavailable(kNoFederationDirectory);
}

std::string_view enforcement_name(TransportBindingEnforcement value) noexcept {
  switch (value) {
    case TransportBindingEnforcement::Advisory:
      return "advisory";
    case TransportBindingEnforcement::WarnOnly:
      return "warn_only";
    case TransportBindingEnforcement::RequireTransportBinding:
      return "require_transport_binding";
  }
  // Reached just for a value outside the enumerators, for instance one cast from an integer.
  return "advisory";
}

// Searches through enforcement_name, so the two stay inverse to each other. The match is exact:
// "warn_only" gives WarnOnly, while "Warn_Only" gives nothing. A new enumerator must be added to
// this list as well as to the switch.
std::optional<TransportBindingEnforcement> enforcement_of(std::string_view word) noexcept {
  for (const auto value : {TransportBindingEnforcement::Advisory, TransportBindingEnforcement::WarnOnly,
                           TransportBindingEnforcement::RequireTransportBinding})
    if (enforcement_name(value) == word) return value;
  return std::nullopt;
}

std::string_view provenance_name(BindingTier tier) noexcept {
  return tier == BindingTier::Rooted ? "rooted" : "advisory";
}

// Picks the Advisory peer confirmed longest ago and leaves the map untouched. With advisory peers
// confirmed at 5 and 3 and a rooted one at 1, the peer at 3 is chosen. An empty map or one without
// advisory peers gives nothing, so a rooted peer is never offered.
std::optional<std::string> pick_eviction_candidate(const PeersMap& peers) {
  const PeersMap::value_type* oldest = nullptr;
  for (const auto& entry : peers) {
    if (entry.second.tier != BindingTier::Advisory) continue;
    // The strict comparison keeps the first peer met when two share a time.
    if (oldest == nullptr || entry.second.confirmed_at < oldest->second.confirmed_at) oldest = &entry;
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->first;
}

// The hash is the first 16 of the 32 bytes of SHA-256 over the whole 64-byte key, both halves
// included. A key whose Ed25519 half is not a valid public key has no hash.
std::optional<std::array<std::uint8_t, 16>> identity_hash_of(
    const std::array<std::uint8_t, 64>& transport_public_key) {
  if (!crypto::ed25519_public_key_is_valid(
          std::span<const std::uint8_t>(transport_public_key.data() + 32, 32)))
    return std::nullopt;
  const auto digest = crypto::sha256(transport_public_key);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), 16, out.begin());
  return out;
}

std::string_view rejection_text(RootingRejectionKind kind) noexcept {
  for (const auto& row : kRejections)
    if (row.kind == kind) return row.text;
  // The same text as the DirectoryError row, so a kind without a row still maps back to a known
  // one.
  return "rooting_directory_error";
}

// Unknown text gives nothing instead of a default; root_binding chooses its own fallback.
std::optional<RootingRejectionKind> rejection_of(std::string_view text) noexcept {
  for (const auto& row : kRejections)
    if (row.text == text) return row.kind;
  return std::nullopt;
}

bool rejection_owns_key(RootingRejectionKind kind) noexcept {
  for (const auto& row : kRejections)
    if (row.kind == kind) return row.owns_key;
  return false;
}

std::shared_ptr<const RootingDirectory> rooting_directory_over(
    std::shared_ptr<const federation::FederationDirectory> directory) {
  // The adapter dereferences its directory without checking, so a null one has to be stopped here.
  if (!directory) return nullptr;
  return std::make_shared<const FederationRootingDirectory>(std::move(directory));
}

}  // namespace fenra::edge::transport
