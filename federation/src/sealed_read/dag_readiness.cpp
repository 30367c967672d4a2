// sealed_dag_readiness (see dag_readiness.hpp).

#include "fenra/federation/sealed_read/dag_readiness.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "fenra/federation/sealed_read/stream_keys.hpp"

namespace fenra::federation::sealed_read {

// Reports whether a viewer could read a whole sealed DAG now, and what is missing if not, without
// opening its chunks. It gathers the pages of the manifest, checks each chunk for presence and for
// a grant, then looks up stream grants once per epoch. An error on the asked manifest itself is
// thrown, while an ungranted or absent child page becomes part of the answer. The DAG is readable
// only if everything is held and nothing is missing.
SealedDagReadiness sealed_dag_readiness(const SealedStore& store, const BlobHash& at_rest_sha256,
                                        std::string_view viewer_key_id,
                                        const std::optional<ByteView>& caller_aad) {
  const SealedManifest opened =
      open_sealed_manifest(store, at_rest_sha256, viewer_key_id, caller_aad);
  const blob::ParsedManifest& manifest = opened.manifest;
  SealedDagReadiness answer;
  answer.sha256 = at_rest_sha256;

  std::vector<blob::ParsedManifest> pages;
  // A manifest that is not a root lists its chunks itself and serves as the only page.
  if (!manifest.is_root()) {
    pages.push_back(manifest);
  } else {
    for (std::uint64_t index = 0; index < manifest.children.size(); ++index) {
      try {
        pages.push_back(open_manifest_child(store, manifest, viewer_key_id, index, caller_aad));
      } catch (const BlobError& error) {
        if (error.kind() == BlobError::Kind::NotGranted) {
          answer.missing.push_back(
              readiness_missing::Child{index, manifest.children[index].sha256});
        } else if (error.kind() == BlobError::Kind::NotHeld) {
          answer.held = false;  // its chunks are unknown here, so they are listed nowhere
        } else {
          throw;
        }
      }
    }
  }
  for (const blob::ParsedManifest& page : pages) {
    if (page.v == 4) answer.stream_epoch_keys = true;
  }

  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> epochs;  // epoch -> seq run
  for (const blob::ParsedManifest& page : pages) {
    for (const ManifestChunk& chunk : page.chunks) {
      const std::uint64_t seq = chunk.seq.value_or(0);
      // An absent chunk does not end the pass: its grant is still checked, so one seq can be
      // reported both as not held and as missing.
      if (!store.blobs.blob_head(chunk.sha256)) {
        answer.held = false;
        answer.not_held.push_back(seq);
      }
      // Only a v4 page's chunks are sealed under their epoch's stream key.
      if (page.v == 4 && chunk.epoch) {
        // Widens the epoch's run to cover this seq: chunks 5, 3 and 9 of one epoch give the run 3
        // to 9, even if seqs between them belong elsewhere.
        auto [slot, fresh] = epochs.try_emplace(*chunk.epoch, seq, seq);
        if (!fresh) {
          slot->second.first = std::min(slot->second.first, seq);
          slot->second.second = std::max(slot->second.second, seq);
        }
      } else if (!store.blobs.get_at_rest_grant(chunk.sha256, viewer_key_id)) {
        answer.missing.push_back(readiness_missing::Content{seq, chunk.sha256});
      }
    }
  }
  const std::string stream_id = manifest.stream_id.value_or("");
  for (const auto& [epoch, run] : epochs) {
    if (!stream_grant_for_recipient(store.blobs, store.audience, stream_id, viewer_key_id,
                                    epoch)) {
      answer.missing.push_back(readiness_missing::Stream{stream_id, epoch, run.first, run.second});
    }
  }
  answer.readable = answer.held && answer.missing.empty();
  return answer;
}

}  // namespace fenra::federation::sealed_read
