#pragma once

// The corpus the graded admin acts' tests run over, and a commit of a selection as the owner
// sends it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/admin/gate.hpp"
#include "routes/admin/selection.hpp"
#include "node/sign_in/session.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/scores.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::test {

// An owner-bound directory whose reads of identities, families and communities find none, whose
// score listing filters its rows, and whose hard-case ledger is a list the tests read back.
class LedgerDirectory : public OwnerDirectory {
 public:
  std::vector<records::HardCaseEvent> ledger;

  std::optional<records::IdentityOccurrence> lookup_identity_for_occurrence(
      std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view) const override {
    return {};
  }
  std::vector<records::Family> list_families_for_member_active(std::string_view) const override {
    return {};
  }
  std::vector<records::Community> list_communities_for_member_active(
      std::string_view) const override {
    return {};
  }
  // The criteria of the admin acts' selections and reads, newest first.
  records::ScoresPage list_scores(const records::AttestationFilter& f,
                                  const std::optional<records::AttestationCursor>&,
                                  std::int64_t limit, std::string_view) const override {
    records::ScoresPage page;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const auto& row = *it;
      const base::json::Value* dimension = row.attestation_envelope.is_object()
                                               ? row.attestation_envelope.find("dimension")
                                               : nullptr;
      const std::string dim = dimension && dimension->is_string() ? dimension->as_string() : "";
      if (f.attesting_key_id && row.attesting_key_id != *f.attesting_key_id) continue;
      if (f.attested_key_id && row.attested_key_id != *f.attested_key_id) continue;
      if (f.attestation_type && row.attestation_type != *f.attestation_type) continue;
      if (f.dimension_exact && dim != *f.dimension_exact) continue;
      if (static_cast<std::int64_t>(page.items.size()) == limit) break;
      page.items.push_back(row);
    }
    return page;
  }
  void record_hard_case(const records::HardCaseEvent& event) const override {
    const_cast<LedgerDirectory*>(this)->ledger.push_back(event);
  }

  // A "holds_bytes" row by `by` about "subject" on the dimension "spam:v1".
  records::Attestation& evidence(const std::string& id, const std::string& by) {
    records::Attestation a;
    a.attestation_id = id;
    a.attestation_type = "holds_bytes";
    a.attesting_key_id = by;
    a.attested_key_id = "subject";
    a.attestation_envelope = base::json::Object{{"dimension", base::json::Value("spam:v1")}};
    a.asserted_at = base::Instant{1'700'000'500, 0};
    rows.push_back(a);
    return rows.back();
  }
};

// The node kNode bound to its owner, acting under "del-slash" (the slash scope from "issuer"),
// over a corpus holding the evidence rows "ev-1" by "k-a" and "ev-2" by "k-b".
inline routes::admin::AdminNode slash_delegated_node(const std::shared_ptr<LedgerDirectory>& corpus,
                                             std::shared_ptr<node::sign_in::WaCertStore> certs) {
  records::Attestation& binding = corpus->delegate(kOwner, kNode, "review");
  binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  corpus->delegate("issuer", kNode, "slash").attestation_id = "del-slash";
  corpus->evidence("ev-1", "k-a");
  corpus->evidence("ev-2", "k-b");
  routes::admin::AdminNode node;
  node.signer_key_id = kNode;
  node.directory = corpus;
  node.certs = std::move(certs);
  return node;
}

// A POST by the owner's root session committing `selection` at its current hash under the
// delegation "del-slash" with the reason "abuse"; `head` members come first.
inline http::Request owner_commit(const fenra::federation::FederationDirectory& directory,
                                  const base::json::Value& selection,
                                  base::json::Object head = {}) {
  auto outcome = routes::admin::evaluate_selection(directory, kNode, routes::admin::read_selection(selection));
  if (auto* error = std::get_if<std::string>(&outcome)) ADD_FAILURE() << *error;
  head.push_back("selection", selection);
  head.push_back("selection_hash", std::get<routes::admin::SelectionOutcome>(outcome).selection_hash);
  head.push_back("delegation_id", "del-slash");
  head.push_back("reason", "abuse");
  http::Request request;
  request.method = "POST";
  request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token("root-1"));
  request.body = base::json::write_compact(base::json::Value(std::move(head)));
  return request;
}

}  // namespace fenra::server::test
