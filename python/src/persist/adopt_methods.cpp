// The engine's adoption door: sealed bytes fetched from a peer are stored verbatim under the
// provenance the author's signed row declares, after the adopt's ordered checks, and, with the
// disposition "announce", with this node's signed holds_bytes claim. The door decodes the flat
// payload and hands the engine's parts to the adopt procedure; nothing is kept between calls.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

constexpr std::string_view kMethod = "adopt_sealed_blob_json";

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The payload as it arrives: every member once at most; the optional ones may be null.
struct AdoptSealedBlobWire {
  std::optional<std::string> envelope_b64;
  std::optional<std::string> disposition;
  std::optional<std::string> aad_b64;
  std::optional<std::string> author_key_id;
  std::optional<std::string> cohort_scope;
  std::optional<std::string> community_key_id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> tier;
  std::optional<std::string> minter_key_id;
};

// One flat object: members in any order, unknown ones skipped, a repeated one refused, the
// required ones named in their fixed order when absent, nothing but whitespace after it.
AdoptSealedBlobWire decode_wire(std::string_view text) {
  json::Reader reader(text, {.check_utf8 = true});
  AdoptSealedBlobWire wire;
  reader.begin_object();
  bool seen[9] = {};
  const auto once = [&](int slot, std::string_view name) {
    if (seen[slot]) throw reader.error("duplicate field `" + std::string(name) + "`");
    seen[slot] = true;
  };
  const auto optional_text = [&](std::optional<std::string>& out) {
    if (!reader.take_null()) out = reader.read_string();
  };
  while (const std::optional<std::string_view> key = reader.next_key()) {
    const std::string name(*key);
    if (name == "envelope_b64") {
      once(0, name);
      wire.envelope_b64 = reader.read_string();
    } else if (name == "disposition") {
      once(1, name);
      wire.disposition = reader.read_string();
    } else if (name == "aad_b64") {
      once(2, name);
      optional_text(wire.aad_b64);
    } else if (name == "author_key_id") {
      once(3, name);
      wire.author_key_id = reader.read_string();
    } else if (name == "cohort_scope") {
      once(4, name);
      wire.cohort_scope = reader.read_string();
    } else if (name == "community_key_id") {
      once(5, name);
      optional_text(wire.community_key_id);
    } else if (name == "epoch") {
      once(6, name);
      if (!reader.take_null()) wire.epoch = reader.read_integer<std::uint64_t>();
    } else if (name == "tier") {
      once(7, name);
      wire.tier = reader.read_string();
    } else if (name == "minter_key_id") {
      once(8, name);
      optional_text(wire.minter_key_id);
    } else {
      reader.skip_value();
    }
  }
  const std::pair<const std::optional<std::string>*, std::string_view> required[] = {
      {&wire.envelope_b64, "envelope_b64"},
      {&wire.disposition, "disposition"},
      {&wire.author_key_id, "author_key_id"},
      {&wire.cohort_scope, "cohort_scope"},
      {&wire.tier, "tier"}};
  for (const auto& [member, name] : required) {
    if (!*member) throw reader.error("missing field `" + std::string(name) + "`");
  }
  reader.finish();
  return wire;
}

// The UUID text of a claim id back into its 16 bytes.
federation::blob::ClaimId claim_id_of(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != '-') digits.push_back(c);
  }
  const std::vector<std::uint8_t> bytes = base::hex_decode(digits);
  federation::blob::ClaimId id{};
  if (bytes.size() != id.size()) {
    throw federation::BlobError::backend("attestation id " + std::string(text) + " is not a UUID");
  }
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// The adopt's view of this engine: its store sides and audience, its signer and key id. The
// engine runs no in-process disk-pressure monitor and keeps no own-key component, so neither
// narrows the hold decision here.
class HandleAdoptEngine final : public engine::AdoptEngine {
 public:
  explicit HandleAdoptEngine(const engine::EngineHandle& h) : h_(h), store_(h) {}

  const federation::BlobStorage& blobs() const override { return *store_.store().storage; }
  const federation::FederationDirectory& directory() const override {
    return *store_.store().services.directory;
  }
  const federation::audience::AudienceResolver& audience() const override {
    return store_.audience();
  }
  void resolve_minter_sentinel() const override { resolve_minter_sentinel_for_door(h_); }

  const records::LocalSigner& announcing_signer() const override {
    const std::shared_ptr<const records::LocalSigner>& signer = h_.parts().local_signer;
    if (!signer) {
      throw federation::BlobError::attestation_emission_failed(
          "hybrid-only: this engine has no PQC LocalSigner and cannot announce a "
          "federation-tier holds_bytes claim (FenraPersist#851 \u00a720.5 / VR 5.3.2.4.3.1); "
          "construct with `with_signer` / `with_hardware_signer_hybrid` / "
          "`from_shared_with_local` to announce");
    }
    engine::require_attester_signer(*signer, node_identity(h_));
    return *signer;
  }

  std::string local_derived_key_id() const override {
    if (const std::shared_ptr<const records::LocalSigner>& signer = h_.parts().local_signer) {
      return engine::derive_key_id(*signer);
    }
    return engine::federation_key_id_of(h_.parts().services);
  }

  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return std::nullopt;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }

  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(
      const federation::BlobHash& sha256, std::string attestation_id, base::Instant now,
      std::string attesting_key_id, std::uint64_t size,
      const records::LocalSigner& signer) const override {
    return federation::blob::emit_holds_bytes_claim(signer, claim_id_of(attestation_id),
                                                    attesting_key_id, sha256, size, now);
  }

 private:
  const engine::EngineHandle& h_;
  const ViewerStore store_;
};

}  // namespace

std::string adopt_sealed_blob_json(engine::EngineHandle& h, const std::string& payload_json) {
  AdoptSealedBlobWire wire;
  try {
    wire = decode_wire(payload_json);
  } catch (const json::ParseError& error) {
    throw invalid(std::string(kMethod) + " decode: " + error.what());
  }
  federation::BlobBytes envelope =
      decode_b64(*wire.envelope_b64, "adopt_sealed_blob_json envelope_b64");
  // Checked for form only: the adopt stores the bytes as sealed and records no associated data.
  (void)decode_aad_b64(wire.aad_b64);

  engine::AdoptDisposition disposition;
  if (*wire.disposition == "announce") {
    disposition = engine::AdoptDisposition::Announce;
  } else if (*wire.disposition == "local_only") {
    disposition = engine::AdoptDisposition::LocalOnly;
  } else {
    throw invalid(std::string(kMethod) + " disposition " + *wire.disposition +
                  ": expected \"announce\" or \"local_only\"");
  }
  const std::optional<federation::CryptoTier> tier = federation::parse_crypto_tier(*wire.tier);
  if (!tier) {
    throw invalid(std::string(kMethod) + " tier " + *wire.tier +
                  ": expected plaintext | invisible_encrypted | community_dek");
  }
  const engine::AdoptProvenance provenance{
      *wire.author_key_id, *wire.cohort_scope, wire.community_key_id, wire.epoch, *tier,
      wire.minter_key_id};

  const HandleAdoptEngine adopter(h);
  const engine::AdoptOutcome outcome =
      engine::adopt_sealed_blob(adopter, std::move(envelope), provenance, disposition);
  json::Object out;
  out.push_back("announced", outcome.announced);
  out.push_back("pending_wraps", outcome.pending_wraps);
  out.push_back("sha256", base::hex_encode(outcome.sha256));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
