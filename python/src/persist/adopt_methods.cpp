// The engine's adoption doors: sealed bytes fetched from a peer (a whole blob, one stream chunk
// or a run of them, one child of a paged manifest) are stored verbatim under the provenance the author's signed row declares,
// after the adopt's ordered checks, and a blob with the disposition "announce" with this node's
// signed holds_bytes claim. Each door decodes its flat payload and hands the engine's parts to
// the adopt procedure; nothing is kept between calls.
// The same view of the engine serves this node's custody report, which checks a `here` claim
// against the bytes the adoption stored.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/put_custody_ack.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/adopt_chunks.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/blob_read_methods.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/provenance_wire.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

constexpr std::string_view kMethod = "adopt_sealed_blob_json";

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// Decodes one payload with `read` (FlatMembers&, json::Reader&), nothing but whitespace after
// it; a refusal is invalid argument "{method} decode: {reader's message}".
template <typename Wire, typename Read>
Wire decode_payload(std::string_view method, std::string_view text, Read&& read) {
  try {
    json::Reader reader(text, {.check_utf8 = true});
    Wire wire;
    {
      FlatMembers members(reader);
      read(members, reader, wire);
    }
    reader.finish();
    return wire;
  } catch (const json::ParseError& error) {
    throw invalid(std::string(method) + " decode: " + error.what());
  }
}

// The engine's provenance of the wire's, the tier read as its crypto tier (provenance_tier).
engine::AdoptProvenance provenance_from_wire(const ProvenanceWire& wire, std::string_view method) {
  const federation::CryptoTier tier = provenance_tier(wire, method);
  return engine::AdoptProvenance{
      *wire.author_key_id, *wire.cohort_scope, wire.community_key_id, wire.epoch, tier,
      wire.minter_key_id};
}

struct AdoptSealedBlobWire {
  std::optional<std::string> envelope_b64;
  std::optional<std::string> disposition;
  std::optional<std::string> aad_b64;
  ProvenanceWire provenance;
};

AdoptSealedBlobWire decode_blob_wire(std::string_view text) {
  return decode_payload<AdoptSealedBlobWire>(
      kMethod, text, [](FlatMembers& m, json::Reader& reader, AdoptSealedBlobWire& wire) {
        while (const std::optional<std::string> name = m.next()) {
          if (*name == "envelope_b64") {
            wire.envelope_b64 = reader.read_string();
          } else if (*name == "disposition") {
            wire.disposition = reader.read_string();
          } else if (*name == "aad_b64") {
            wire.aad_b64 = m.optional_text();
          } else if (!m.provenance_member(*name, wire.provenance, true)) {
            reader.skip_value();
          }
        }
        m.require(wire.envelope_b64.has_value(), "envelope_b64");
        m.require(wire.disposition.has_value(), "disposition");
        m.require_provenance(wire.provenance);
      });
}

// One child of a paged manifest; the provenance here carries its own `epoch`.
struct AdoptManifestChildWire {
  std::optional<std::string> envelope_b64;
  std::optional<std::string> root_sha256;
  std::optional<std::uint64_t> child_index;
  ProvenanceWire provenance;
};

AdoptManifestChildWire decode_child_wire(std::string_view method, std::string_view text) {
  return decode_payload<AdoptManifestChildWire>(
      method, text, [](FlatMembers& m, json::Reader& reader, AdoptManifestChildWire& wire) {
        while (const std::optional<std::string> name = m.next()) {
          if (*name == "envelope_b64") {
            wire.envelope_b64 = reader.read_string();
          } else if (*name == "root_sha256") {
            wire.root_sha256 = reader.read_string();
          } else if (*name == "child_index") {
            wire.child_index = reader.read_integer<std::uint64_t>();
          } else if (!m.provenance_member(*name, wire.provenance, true)) {
            reader.skip_value();
          }
        }
        m.require(wire.envelope_b64.has_value(), "envelope_b64");
        m.require(wire.root_sha256.has_value(), "root_sha256");
        m.require(wire.child_index.has_value(), "child_index");
        m.require_provenance(wire.provenance);
      });
}

struct ChunkItemWire {
  std::optional<std::uint64_t> seq;
  std::optional<std::string> envelope_b64;
  std::optional<std::uint64_t> plaintext_size;
};

// One chunk of a stream, alone or as the item of a run.
struct AdoptSealedChunksWire {
  std::optional<std::string> stream_id;
  std::optional<std::uint64_t> epoch;
  std::vector<ChunkItemWire> chunks;
  bool have_chunks = false;
  ChunkItemWire single;  // the one chunk of adopt_sealed_chunk_json
  ProvenanceWire provenance;
};

ChunkItemWire read_chunk_item(json::Reader& reader) {
  ChunkItemWire item;
  FlatMembers m(reader);
  while (const std::optional<std::string> name = m.next()) {
    if (*name == "seq") {
      item.seq = reader.read_integer<std::uint64_t>();
    } else if (*name == "envelope_b64") {
      item.envelope_b64 = reader.read_string();
    } else if (*name == "plaintext_size") {
      item.plaintext_size = reader.read_integer<std::uint64_t>();
    } else {
      reader.skip_value();
    }
  }
  m.require(item.seq.has_value(), "seq");
  m.require(item.envelope_b64.has_value(), "envelope_b64");
  m.require(item.plaintext_size.has_value(), "plaintext_size");
  return item;
}

// `run`: the payload of adopt_sealed_chunks_json (stream_id, epoch, chunks); otherwise that of
// adopt_sealed_chunk_json (envelope_b64, stream_id, seq, epoch, plaintext_size).
AdoptSealedChunksWire decode_chunks_wire(std::string_view method, std::string_view text, bool run) {
  return decode_payload<AdoptSealedChunksWire>(
      method, text, [run](FlatMembers& m, json::Reader& reader, AdoptSealedChunksWire& wire) {
        while (const std::optional<std::string> name = m.next()) {
          if (*name == "stream_id") {
            wire.stream_id = reader.read_string();
          } else if (*name == "epoch") {
            wire.epoch = reader.read_integer<std::uint64_t>();
          } else if (run && *name == "chunks") {
            reader.begin_array();
            while (reader.next_element()) wire.chunks.push_back(read_chunk_item(reader));
            wire.have_chunks = true;
          } else if (!run && *name == "envelope_b64") {
            wire.single.envelope_b64 = reader.read_string();
          } else if (!run && *name == "seq") {
            wire.single.seq = reader.read_integer<std::uint64_t>();
          } else if (!run && *name == "plaintext_size") {
            wire.single.plaintext_size = reader.read_integer<std::uint64_t>();
          } else if (!m.provenance_member(*name, wire.provenance, false)) {
            reader.skip_value();
          }
        }
        if (run) {
          m.require(wire.stream_id.has_value(), "stream_id");
          m.require(wire.epoch.has_value(), "epoch");
          m.require(wire.have_chunks, "chunks");
        } else {
          m.require(wire.single.envelope_b64.has_value(), "envelope_b64");
          m.require(wire.stream_id.has_value(), "stream_id");
          m.require(wire.single.seq.has_value(), "seq");
          m.require(wire.epoch.has_value(), "epoch");
          m.require(wire.single.plaintext_size.has_value(), "plaintext_size");
        }
        m.require_provenance(wire.provenance);
      });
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

// The adopt's view of this engine: its store sides and audience, its signer and key id, and its
// disk-pressure monitor when one is installed. The engine keeps no own-key component, so none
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

  const records::LocalSigner* announcing_signer() const override {
    if (!h_.parts().local_signer) return nullptr;
    return &persist_engine::announcing_signer(h_, node_identity(h_));
  }

  std::string local_derived_key_id() const override {
    if (const std::shared_ptr<const records::LocalSigner>& signer = h_.parts().local_signer) {
      return engine::derive_key_id(*signer);
    }
    return engine::federation_key_id_of(h_.parts().services);
  }

  // A copy of the monitor's snapshot, when the engine installed one.
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    if (const auto& monitor = h_.parts().disk_pressure) return monitor->current_snapshot();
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

std::unique_ptr<engine::AdoptEngine> adopt_engine_of(const engine::EngineHandle& h) {
  return std::make_unique<HandleAdoptEngine>(h);
}

std::string adopt_sealed_blob_json(engine::EngineHandle& h, const std::string& payload_json) {
  AdoptSealedBlobWire wire = decode_blob_wire(payload_json);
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
  const engine::AdoptProvenance provenance = provenance_from_wire(wire.provenance, kMethod);

  const HandleAdoptEngine adopter(h);
  const engine::AdoptOutcome outcome =
      engine::adopt_sealed_blob(adopter, std::move(envelope), provenance, disposition);
  json::Object out;
  out.push_back("announced", outcome.announced);
  out.push_back("pending_wraps", outcome.pending_wraps);
  out.push_back("sha256", base::hex_encode(outcome.sha256));
  return json::write_compact(json::Value(std::move(out)));
}

std::string adopt_sealed_manifest_child_json(engine::EngineHandle& h,
                                             const std::string& payload_json) {
  constexpr std::string_view kChild = "adopt_sealed_manifest_child_json";
  AdoptManifestChildWire wire = decode_child_wire(kChild, payload_json);
  federation::BlobBytes envelope =
      decode_b64(*wire.envelope_b64, "adopt_sealed_manifest_child_json envelope_b64");
  const federation::BlobHash root = parse_sha256_hex(*wire.root_sha256);
  const engine::AdoptProvenance provenance = provenance_from_wire(wire.provenance, kChild);

  const HandleAdoptEngine adopter(h);
  const federation::BlobHash child = engine::adopt_sealed_manifest_child(
      adopter, root, *wire.child_index, std::move(envelope), provenance);
  json::Object out;
  out.push_back("child_sha256", base::hex_encode(child));
  return json::write_compact(json::Value(std::move(out)));
}

namespace {

// The chunk run on the engine's backend. The run's chunks carry the stream epoch they are
// indexed and bound under; a community_dek provenance takes that epoch as its own, so the
// binding names the epoch the chunks were sealed at.
std::vector<federation::ChunkSlotAnswer> adopt_chunk_run(
    const engine::EngineHandle& h, const std::string& stream_id, std::uint64_t epoch,
    std::vector<federation::blob::SealedChunk> chunks, engine::AdoptProvenance provenance) {
  provenance.epoch = epoch;
  resolve_minter_sentinel_for_door(h);
  federation::audience::HoldContext hold;
  hold.self_key_id = local_derived_key_id(h);
  hold.node_key_id = hold.self_key_id;
  if (const auto& monitor = h.parts().disk_pressure) {
    hold.disk_pressure = monitor->current_snapshot();
  }
  const ViewerStore store(h);
  const federation::blob::AdoptContext context{*store.store().services.directory, store.audience(),
                                               std::move(hold)};
  return federation::blob::adopt_sealed_chunks(*store.store().storage, stream_id, epoch,
                                               std::move(chunks), provenance, context);
}

}  // namespace

std::string adopt_sealed_chunk_json(engine::EngineHandle& h, const std::string& payload_json) {
  constexpr std::string_view kChunk = "adopt_sealed_chunk_json";
  AdoptSealedChunksWire wire = decode_chunks_wire(kChunk, payload_json, false);
  federation::BlobBytes envelope =
      decode_b64(*wire.single.envelope_b64, "adopt_sealed_chunk_json envelope_b64");
  const engine::AdoptProvenance provenance = provenance_from_wire(wire.provenance, kChunk);
  std::vector<federation::blob::SealedChunk> run;
  run.push_back({*wire.single.seq, std::move(envelope), *wire.single.plaintext_size});
  std::vector<federation::ChunkSlotAnswer> answers =
      adopt_chunk_run(h, *wire.stream_id, *wire.epoch, std::move(run), provenance);
  // One chunk: its refusal is the call's.
  if (auto* refusal = std::get_if<federation::BlobError>(&answers.at(0))) throw *refusal;
  json::Object out;
  out.push_back("chunk_sha256", base::hex_encode(std::get<federation::BlobHash>(answers[0])));
  return json::write_compact(json::Value(std::move(out)));
}

std::string adopt_sealed_chunks_json(engine::EngineHandle& h, const std::string& payload_json) {
  constexpr std::string_view kChunks = "adopt_sealed_chunks_json";
  AdoptSealedChunksWire wire = decode_chunks_wire(kChunks, payload_json, true);
  std::vector<federation::blob::SealedChunk> run;
  run.reserve(wire.chunks.size());
  for (const ChunkItemWire& item : wire.chunks) {
    run.push_back({*item.seq,
                   decode_b64(*item.envelope_b64, "adopt_sealed_chunks_json seq " +
                                                      std::to_string(*item.seq) + " envelope_b64"),
                   *item.plaintext_size});
  }
  const engine::AdoptProvenance provenance = provenance_from_wire(wire.provenance, kChunks);
  const std::vector<federation::ChunkSlotAnswer> answers =
      adopt_chunk_run(h, *wire.stream_id, *wire.epoch, std::move(run), provenance);
  json::Array results;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    json::Object slot;
    if (const auto* address = std::get_if<federation::BlobHash>(&answers[i])) {
      slot.push_back("chunk_sha256", base::hex_encode(*address));
    } else {
      slot.push_back("error", std::string(std::get<federation::BlobError>(answers[i]).what()));
    }
    slot.push_back("seq", wire.chunks[i].seq.value());
    results.emplace_back(std::move(slot));
  }
  json::Object out;
  out.push_back("results", std::move(results));
  return json::write_compact(json::Value(std::move(out)));
}

std::string put_custody_ack(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                            const std::string& state,
                            const std::optional<std::string>& cohort_scope,
                            const std::optional<std::string>& cohort_target,
                            const std::optional<std::string>& aad_b64) {
  // The address, then the associated data, then the state, in the order of the parameters.
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(aad_b64);
  const std::optional<federation::blob::CustodyAckState> parsed =
      federation::blob::parse_custody_state(state);
  if (!parsed) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "custody_ack_malformed: state " + state +
                                  " is not \"here\" | \"none\"");
  }
  const HandleAdoptEngine view(h);
  return engine::put_custody_ack(view, h.parts().services, sha, *parsed, cohort_scope,
                                 cohort_target, aad);
}

}  // namespace fenra::py::persist_engine
