#pragma once

// The asking side of the trace receipt: one ask of one canonical reader for what it holds of one
// agent's traces, believed only once this node's own directory shows that the canonical's
// registered key signed it, that the key stands, that it answers this very ask (agent, asked
// trace, a fresh nonce) and that it is recent. `failed` marks a signed answer that the checks
// reject; `unavailable` marks every case where no judgement of the reader's holdings can be
// made, a check this node could not perform included.
//
// Threads: any number of asks may run at once over one client; each blocks its thread. An ask
// stops early (as a send failure) once its cancel flag is raised; it holds no lock and leaves no
// state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/delivery/canonical_readers.hpp"
#include "node/traces/trace_receipt_record.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::loops::delivery {

inline constexpr std::size_t kReceiptBodyLimit = 65536;
inline constexpr std::int64_t kReceiptClockWindowSeconds = 600;
inline constexpr unsigned kReceiptRetriesAfter429 = 3;

// One libcurl client shared by the asks of one operation: its connection cache, its request
// timeout and the bound on a reply's body. Build answers null when libcurl cannot be set up.
class ReceiptHttpClient {
 public:
  // How large a body may be, and the text (after "{url_for_text}: ") of a reply refused for its
  // size: `declared` is the announced length when the refusal came before any body byte.
  struct BodyBound {
    std::size_t limit = 0;
    std::function<std::string(std::optional<std::uint64_t> declared)> refusal;
  };
  // The receipt's bound: kReceiptBodyLimit with the receipt's refusal texts.
  static BodyBound receipt_body_bound();

  static std::shared_ptr<ReceiptHttpClient> build(std::chrono::milliseconds request_timeout,
                                                  BodyBound bound = receipt_body_bound());
  ~ReceiptHttpClient();
  ReceiptHttpClient(const ReceiptHttpClient&) = delete;
  ReceiptHttpClient& operator=(const ReceiptHttpClient&) = delete;

  struct Reply {
    long status = 0;
    std::optional<std::string> retry_after;
    std::string body;
  };
  // A GET of `url`: the reply, or the failure text of the step that failed ("error sending
  // request: ...", the bound's refusal, "read body: ..."), each already prefixed with
  // "{url_for_text}: ".
  std::variant<Reply, std::string> get(const std::string& url, std::string_view url_for_text,
                                       const std::atomic<bool>* cancel) const;

 private:
  struct State;
  ReceiptHttpClient(std::unique_ptr<State> state, std::chrono::milliseconds timeout,
                    BodyBound bound);
  std::unique_ptr<State> state_;
  std::chrono::milliseconds timeout_;
  BodyBound bound_;
};

struct ReceiptAskFailure {
  std::string verification;  // "failed" or "unavailable"
  std::string text;
};
using ReceiptAskOutcome = std::variant<routes::traces::Receipt, ReceiptAskFailure>;

struct ReceiptAsk {
  const ReceiptHttpClient* client = nullptr;
  const engine::EngineParts* engine = nullptr;
  CanonicalReadUrl canonical;
  std::string agent_id_hash;
  std::optional<std::string> asked_trace_id;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;  // may be null
};

// Whether `document` (a signed-object document: manifest, scrub_signature_classical,
// scrub_signature_pqc) covers exactly `bytes` under the keys the directory registers for the
// manifest's signer. False for a checked mismatch; throws base::Error "verify_object: ..." when
// the check cannot be performed.
bool verify_signed_object(const engine::EngineParts& engine, std::string_view bytes,
                          const base::json::Value& document);

// Exactly one ask.
ReceiptAskOutcome fetch_receipt(const ReceiptAsk& ask);
// One ask, asked again after an HTTP 429 (at most three times) when the Retry-After wait fits
// the deadline.
ReceiptAskOutcome fetch_verified_receipt(const ReceiptAsk& ask);

}  // namespace fenra::server::loops::delivery
