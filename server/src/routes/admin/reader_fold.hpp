#pragma once

// The reader fold: what this node, as a reader, makes of the quarantine judgements it holds about
// one subject (honoured by decision, honoured by subscription to the signer, declined, or
// undecided), beside what its serve paths do today. A pure read.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::admin {

struct AdminNode;

enum class ReaderDecision { kHonouredExplicit, kHonouredBySubscription, kUndecided, kDeclined };

struct ReaderFold {
  std::vector<std::pair<records::Attestation, ReaderDecision>> judgements;
  std::vector<std::string> roots;
  fenra::federation::quarantine::QuarantineFold reader_fold;
  fenra::federation::quarantine::QuarantineFold node_fold;
};

inline constexpr std::size_t kMaxJudgements = 2000;

// The fold, or the failing step's text.
std::variant<ReaderFold, std::string> fold_reader(const fenra::federation::FederationDirectory& directory,
                                                  const std::string& reader_key_id,
                                                  const std::string& subject_key_id,
                                                  base::Instant now);
base::json::Value reader_fold_json(const std::string& subject_key_id, const ReaderFold& fold);

// The message object of a fold standing word ("decided", "no_judgements_held", "unreadable").
base::json::Value reader_standing_message(std::string_view word);

// POST /v1/admin/reader/fold.
http::Response serve_reader_fold(const http::Request& request, const AdminNode& node);

}  // namespace fenra::server::routes::admin
