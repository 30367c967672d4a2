// The audience gate of blob serving (see audience_serve.hpp).

#include "fenra/edge/blob_swarm/audience_serve.hpp"

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::blob_swarm {

namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "fenra_edge::blob_swarm::serve_gate";

ChunkRead refused() { return {ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied}; }

class AudienceGatedSource final : public BlobChunkSource {
 public:
  AudienceGatedSource(std::shared_ptr<const BlobChunkSource> inner,
                      std::shared_ptr<const federation::FederationDirectory> directory)
      : inner_(std::move(inner)), directory_(std::move(directory)) {}

  ChunkRead read_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                       std::string_view requester) const override {
    const std::optional<records::CohortScope> scope = inner_->chunk_scope(blob);
    if (scope && scope->kind == records::CohortScope::Kind::Public) {
      return inner_->read_chunk(blob, chunk, requester);
    }
    if (scope && scope->kind == records::CohortScope::Kind::Cohort) {
      if (in_community(scope->cohort_id, requester)) {
        return inner_->read_chunk(blob, chunk, requester);
      }
      log::debug(kTarget, "blob serve withheld: the requester is not in the community's audience",
                 {{"blob", hex32(blob)}, {"community", scope->cohort_id},
                  {"requester", std::string(requester)}});
      return refused();
    }
    if (scope &&
        (scope->kind == records::CohortScope::Kind::SelfOnly ||
         scope->kind == records::CohortScope::Kind::Family) &&
        in_placing_audience(blob, *scope, requester)) {
      return inner_->read_chunk(blob, chunk, requester);
    }
    // Undeterminable, or self or family to a node outside every placing row's audience: a blob
    // held here is refused, one not held stays not held.
    ChunkRead read = inner_->read_chunk(blob, chunk, requester);
    if (read.kind != ChunkRead::Kind::Bytes) return read;
    log::debug(kTarget, "blob serve withheld: the blob's audience admits no such peer, or is unknown",
               {{"blob", hex32(blob)}, {"requester", std::string(requester)}});
    return refused();
  }

  std::optional<records::CohortScope> chunk_scope(const records::Digest32& blob) const override {
    return inner_->chunk_scope(blob);
  }
  bool answers_scope() const override { return inner_->answers_scope(); }

 private:
  bool in_community(const std::string& community, std::string_view requester) const {
    if (community.empty()) return false;
    try {
      const federation::audience::AudienceNodes nodes =
          federation::audience::resolve_audience_nodes(*directory_, "community", community);
      if (std::holds_alternative<federation::audience::audience_nodes::Everyone>(nodes)) return true;
      const auto& keys = std::get<federation::audience::audience_nodes::Nodes>(nodes).keys;
      return keys.find(std::string(requester)) != keys.end();
    } catch (const std::exception& e) {
      // An audience that cannot be read admits nobody.
      log::warn(kTarget, "blob serve withheld: the community's audience could not be resolved",
                {{"community", community}, {"error", e.what()}});
      return false;
    }
  }

  // Whether the requester is one of the nodes that the audience of a row placing the blob
  // reaches, as replication hands them the row: for "self", the devices of the row author's
  // person; for "family", the family's member nodes and its members' admitted devices (the
  // family the row's envelope targets). Only rows of the blob's own scope word count, so a
  // family blob is never opened up by a self row or the other way round.
  bool in_placing_audience(const records::Digest32& blob, const records::CohortScope& scope,
                           std::string_view requester) const {
    if (!directory_) return false;
    const bool self = scope.kind == records::CohortScope::Kind::SelfOnly;
    const std::string_view word = self ? "self" : "family";
    try {
      const rooms::DirectoryContacts contacts(*directory_);
      for (const records::Attestation& row : gather_placing_rows(*directory_, blob)) {
        if (row.cohort_scope != word) continue;
        std::optional<std::string> target;
        if (self) {
          const auto subject = rooms::resolve_contact_subject(contacts, row.attesting_key_id, false);
          const auto* person = std::get_if<rooms::ContactSubject>(&subject);
          if (person == nullptr) continue;
          target = person->person_key_id;
        } else {
          try {
            target = records::cohort_target_of_payload(row.attestation_envelope);
          } catch (const std::exception&) {
            continue;  // aliases that disagree place the row in no family
          }
          if (!target) continue;
        }
        const federation::audience::AudienceNodes nodes =
            federation::audience::resolve_audience_nodes(*directory_, word, target);
        if (std::holds_alternative<federation::audience::audience_nodes::Everyone>(nodes)) {
          return true;
        }
        if (std::get<federation::audience::audience_nodes::Nodes>(nodes).keys.contains(
                std::string(requester))) {
          return true;
        }
      }
    } catch (const std::exception& e) {
      // An audience that cannot be read admits nobody.
      log::warn(kTarget, "blob serve withheld: the audience of the blob's rows could not be resolved",
                {{"blob", hex32(blob)}, {"error", e.what()}});
    }
    return false;
  }

  std::shared_ptr<const BlobChunkSource> inner_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

}  // namespace

std::shared_ptr<BlobChunkSource> audience_gated_chunk_source(
    std::shared_ptr<const BlobChunkSource> inner,
    std::shared_ptr<const federation::FederationDirectory> directory) {
  return std::make_shared<AudienceGatedSource>(std::move(inner), std::move(directory));
}

}  // namespace fenra::edge::blob_swarm
