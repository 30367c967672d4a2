/*
 * Publishes this node's own transport destination as a doubly signed row in the federation
 * directory. publish_own_route reads the stored row, decides whether a new one is called for, then
 * builds, canonicalizes, signs and stores it, in that order. The flags belong to the caller and
 * carry over between calls: they end later calls early once the route is current and keep repeated
 * warnings out of the log. A failure caught at any step becomes a Deferred outcome and sets no
 * flag, so the next call starts again from the stored row.
 */
#include "fenra/edge/transport/self_route.hpp"

#include <span>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::edge::transport {

namespace {

namespace log = base::log;

constexpr std::string_view kReticulumKind = "reticulum";

// Narrows the directory to the two calls that publishing needs. Standard exceptions come out as
// base::Error with the name of the failed call in front, and that text ends up as the reason of a
// Deferred outcome. The shared pointer keeps the directory alive as long as the view.
class FederationDirectoryView final : public EdgeDirectoryView {
 public:
  explicit FederationDirectoryView(std::shared_ptr<const federation::FederationDirectory> d)
      : directory_(std::move(d)) {}

  std::optional<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view key_id) const override {
    std::vector<records::SignedTransportDestination> rows;
    try {
      rows = directory_->list_signed_transport_destinations_for(key_id);
    } catch (const std::exception& e) {
      throw base::Error(std::string("list_signed_transport_destinations_for: ") + e.what());
    }
    // The first row of this transport kind is taken and later ones are ignored. Rows of other
    // kinds count as no row at all.
    for (auto& row : rows)
      if (row.transport_destination.transport_kind == kReticulumKind) return std::move(row);
    return std::nullopt;
  }

  records::TransportDestinationApplyOutcome put_signed_transport_destination(
      const records::SignedTransportDestination& row) const override {
    try {
      return directory_->put_signed_transport_destination(row);
    } catch (const std::exception& e) {
      throw base::Error(std::string("put_signed_transport_destination: ") + e.what());
    }
  }

 private:
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

OwnRouteOutcome deferred(std::string reason) {
  OwnRouteOutcome out;
  out.kind = OwnRouteOutcome::Kind::Deferred;
  out.reason = std::move(reason);
  return out;
}

OwnRouteOutcome of_kind(OwnRouteOutcome::Kind kind) {
  OwnRouteOutcome out;
  out.kind = kind;
  return out;
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::Instant now_to_the_millisecond() {
  base::Instant now = base::Instant::now();
  // Cuts off what lies below a millisecond: 123'456'789 ns becomes 123'000'000 ns.
  now.nanos -= now.nanos % 1'000'000;
  return now;
}

}  // namespace

std::unique_ptr<EdgeDirectoryView> directory_view(
    std::shared_ptr<const federation::FederationDirectory> directory) {
  return std::make_unique<FederationDirectoryView>(std::move(directory));
}

std::string_view outcome_name(OwnRouteOutcome::Kind kind) noexcept {
  switch (kind) {
    case OwnRouteOutcome::Kind::AlreadyCurrent:
      return "AlreadyCurrent";
    case OwnRouteOutcome::Kind::Emitted:
      return "Emitted";
    case OwnRouteOutcome::Kind::SkippedNoPqc:
      return "SkippedNoPqc";
    case OwnRouteOutcome::Kind::SkippedRetired:
      return "SkippedRetired";
    case OwnRouteOutcome::Kind::SkippedStaleEpoch:
      return "SkippedStaleEpoch";
    case OwnRouteOutcome::Kind::Deferred:
      return "Deferred";
  }
  // Reached only by a value that is none of the enumerators, which gets an empty name.
  return {};
}

// The checks run from cheap to costly: the flag, the stored row, the signer's post-quantum half,
// and only then building and signing. Callers can repeat the call at will, as a settled route
// returns at the first line.
OwnRouteOutcome publish_own_route(const OwnRouteInputs& in, OwnRouteFlags& flags) {
  using Kind = OwnRouteOutcome::Kind;
  // While this flag is set the directory is not read at all, so a later change to the stored row
  // goes unnoticed. Nothing here clears it.
  if (flags.route_current) return of_kind(Kind::AlreadyCurrent);

  const std::string& key_id = in.signer.key_id;
  const std::string dest = base::hex_encode(in.own_destination);
  const std::uint64_t local_epoch = in.local_epoch;

  std::optional<records::SignedTransportDestination> stored;
  try {
    stored = in.directory.list_signed_transport_destinations_for(key_id);
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget,
              "FenraEdge#406: cannot read own signed transport-destination state — bootstrap "
              "deferred (will retry on the next announce tick)",
              {{"key_id", key_id}, {"error", e.what()}});
    // Without the stored row neither a newer epoch nor a retirement can be ruled out, so nothing
    // is signed on a failed read.
    return deferred(e.what());
  }

  if (stored) {
    const records::TransportDestination& row = stored->transport_destination;
    const std::uint64_t stored_epoch = row.epoch;
    if (!row.retired_at) {
      // All three must hold: same destination, an epoch not behind the config, and a post-quantum
      // signature. With local_epoch 5, a fully signed row for this destination at 5 or 7 is
      // current. A row at 5 that has only the classical signature, or names another destination,
      // falls through and is emitted anew.
      if (row.destination == dest && stored_epoch >= local_epoch &&
          stored->signature.mldsa65_signature_base64) {
        flags.route_current = true;
        return of_kind(Kind::AlreadyCurrent);
      }
      // A newer epoch gets here only when the destination differs or the post-quantum signature is
      // absent. Stored 7 against local 5 ends here; stored 4 goes on to emission.
      if (stored_epoch > local_epoch) {
        // One flag serves the stale, retired and refused cases, so after the first of these
        // warnings the other two are silent as well. The outcome still tells them apart.
        if (!flags.skip_warned) {
          flags.skip_warned = true;
          log::warn(kSelfRouteLogTarget,
                    "FenraEdge#406: stored signed route carries a NEWER epoch than this config "
                    "(config stale — a later emission superseded it); not emitting",
                    {{"key_id", key_id},
                     {"stored_epoch", stored_epoch},
                     {"config_epoch", local_epoch},
                     {"stored_dest", row.destination},
                     {"dest", dest}});
        }
        OwnRouteOutcome out = of_kind(Kind::SkippedStaleEpoch);
        out.stored = stored_epoch;
        out.offered = local_epoch;
        return out;
      }
    } else if (stored_epoch >= local_epoch) {
      // A retirement holds for its own epoch and those below it. Retired at 5, a config at 4 or 5
      // is skipped here, while 6 goes on and asserts a new binding.
      if (!flags.skip_warned) {
        flags.skip_warned = true;
        log::warn(kSelfRouteLogTarget,
                  "FenraEdge#406: own reticulum route is RETIRED (signed tombstone) at epoch >= "
                  "this config — NOT auto-resurrecting; bump local_epoch to assert a new binding",
                  {{"key_id", key_id},
                   {"dest", dest},
                   {"stored_epoch", stored_epoch},
                   {"config_epoch", local_epoch}});
      }
      return of_kind(Kind::SkippedRetired);
    }
  }

  // Tested after the stored row, so a node without this half still reports a current, stale or
  // retired row as such. It has its own warning flag and cannot be silenced by the skip warnings.
  if (!in.signer.pqc) {
    if (!flags.no_pqc_warned) {
      flags.no_pqc_warned = true;
      log::warn(kSelfRouteLogTarget,
                "FenraEdge#406: cannot emit the hybrid-signed SignedTransportDestination — signer "
                "has NO ML-DSA-65 (PQC) half. This node is Ed25519-only, so FenraEdge#393 item 2 "
                "(hybrid transport binding) is UNSATISFIABLE for it: peers will drop its frames "
                "unattributed at the E3 gate. Provision the PQC signer half to become "
                "attributable (warned once; not per tick)",
                {{"key_id", key_id}});
    }
    return of_kind(Kind::SkippedNoPqc);
  }

  records::TransportDestination record;
  base::json::Value envelope;
  try {
    record.occurrence_key_id = key_id;
    record.transport_kind = std::string(kReticulumKind);
    record.destination = dest;
    record.asserted_at = now_to_the_millisecond();
    // The transport key holds its X25519 half in bytes 0 to 31 and its Ed25519 half in bytes 32 to
    // 63, so it must be at least 64 bytes long. Swapped offsets would publish each half under the
    // other's name.
    record.transport_ed25519_pubkey_base64 =
        base::base64_encode(std::span<const std::uint8_t>(in.transport_public_key).subspan(32, 32));
    record.transport_x25519_pubkey_base64 =
        base::base64_encode(std::span<const std::uint8_t>(in.transport_public_key).subspan(0, 32));
    record.binding_provenance = records::BindingProvenance::rooted;
    record.epoch = local_epoch;
    // The codec's value form: absent optionals left out, members in key byte order.
    envelope = codecs::transport_destination_value(record);
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget, "FenraEdge#406: route envelope serialize failed",
              {{"error", e.what()}});
    return deferred(std::string("envelope serialize: ") + e.what());
  }

  std::string canonical;
  try {
    // The signatures cover this canonical text and not the value in memory, so anyone who
    // canonicalizes the stored envelope again gets the same bytes, whatever order its members
    // arrive in.
    canonical = base::json::jcs_canonical_bytes(envelope);
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget, "FenraEdge#406: route envelope JCS canonicalize failed",
              {{"error", e.what()}});
    return deferred(std::string("canonicalize: ") + e.what());
  }

  keyring::Bytes ed25519_signature;
  try {
    // Has to come before the post-quantum signature, whose input includes this result.
    ed25519_signature = in.signer.classical->sign(bytes_of(canonical));
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget, "FenraEdge#406: ed25519 sign failed", {{"error", e.what()}});
    return deferred(std::string("ed25519 sign: ") + e.what());
  }

  keyring::Bytes mldsa_signature;
  try {
    // The post-quantum signature binds the classical one: canonical bytes || Ed25519 signature.
    keyring::Bytes bound(canonical.begin(), canonical.end());
    // For a canonical text of 400 bytes the signed input is 464 bytes, since an Ed25519 signature
    // has 64. A verifier must join the two in the same order.
    bound.insert(bound.end(), ed25519_signature.begin(), ed25519_signature.end());
    mldsa_signature = in.signer.pqc->sign(bound);
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget, "FenraEdge#406: ml-dsa-65 sign failed", {{"error", e.what()}});
    return deferred(std::string("ml-dsa-65 sign: ") + e.what());
  }

  records::SignedTransportDestination row;
  row.transport_destination = std::move(record);
  row.attesting_key_id = key_id;
  // This is the very value whose canonical form was signed. Building it again here would take a
  // new asserted_at and match neither signature.
  row.signed_envelope = std::move(envelope);
  row.signature.ed25519_signature_base64 = base::base64_encode(ed25519_signature);
  row.signature.mldsa65_signature_base64 = base::base64_encode(mldsa_signature);

  records::TransportDestinationApplyOutcome admission;
  try {
    admission = in.directory.put_signed_transport_destination(row);
  } catch (const std::exception& e) {
    log::warn(kSelfRouteLogTarget,
              "FenraEdge#406: own signed route emission failed at persist's authenticated "
              "admission — item 2 stays unsatisfiable for this node until it succeeds (will "
              "retry on the next announce tick)",
              {{"key_id", key_id}, {"error", e.what()}});
    return deferred(e.what());
  }

  // Emitted means that the row was offered and the directory answered. Whether it was stored is
  // told by the admission, which may hold a refusal, so a caller has to look at both.
  OwnRouteOutcome out = of_kind(Kind::Emitted);
  if (const auto* refused = std::get_if<records::Refused<std::string>>(&admission)) {
    if (!flags.skip_warned) {
      flags.skip_warned = true;
      log::warn(kSelfRouteLogTarget,
                "FenraEdge#406: own signed route emission REFUSED by the monotonic guard — the "
                "store holds a newer signed row (stale local_epoch?)",
                {{"key_id", key_id}, {"reason", refused->reason}});
    }
  } else {
    // Any answer other than a refusal settles the route for later calls. After a refusal the flag
    // stays unset, and the next call reads the stored row again.
    flags.route_current = true;
    log::info(kSelfRouteLogTarget,
              "FenraEdge#406: emitted hybrid-signed SignedTransportDestination for own reticulum "
              "destination — #393 item 2 now self-satisfiable on every peer that admits this row",
              {{"key_id", key_id},
               {"dest", dest},
               {"epoch", local_epoch},
               {"outcome", records::debug_text(admission)}});
  }
  // Moved only now, because `refused` points into the admission and the log line above reads it.
  out.admission = std::move(admission);
  return out;
}

}  // namespace fenra::edge::transport
