/*
 * Checks how a failure to open a file's bytes becomes a state word and a message, and in what
 * order the probe questions its engine. One test turns group-store errors into room-content
 * failures. The other pairs a row with a staged engine per case, runs probe_readability and
 * compares both the verdict and the recorded calls. Those calls pin the path: the pointer's form
 * is judged before the engine is touched, then comes the minter sentinel, then, for a row with a
 * stream id, the blob head and, if that is inline, the held bytes, and last a trial open.
 */
#include "routes/drive/readability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::server::routes::drive {
namespace {

using Kind = edge::files::GroupContentError::Kind;

// Three kinds, RangeNotSatisfiable, ReadFailed and Substrate, share the word substrate, so only
// the detail tells them apart afterwards. An error without text still shows its colon and space,
// as in "evicted: ".
TEST(RoomContentUnreadable, TheGroupStoresFailuresMapToTheirCodeWithTheErrorAsDetail) {
  struct Case {
    Kind kind;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {Kind::NotGranted, "no grant", "not_granted: no grant"},
      {Kind::AwaitingKey, "epoch 4", "awaiting_key: epoch 4"},
      {Kind::NotHeld, "chunk 0", "not_fetched: chunk 0"},
      {Kind::Withdrawn, "by owner", "withdrawn: by owner"},
      {Kind::Evicted, "", "evicted: "},
      {Kind::SealDidNotOpen, "tag", "seal_mismatch: tag"},
      {Kind::RangeNotSatisfiable, "range", "substrate: range"},
      {Kind::ReadFailed, "io", "substrate: io"},
      {Kind::Substrate, "db down", "substrate: db down"},
  };
  // The last check is a starts-with test: rfind from position 0 can match only at the front.
  // Including the colon and space stops a state word that is merely the beginning of the right one
  // from passing.
  for (const Case& c : cases) {
    const edge::files::GroupContentError error(c.kind, c.text);
    const records::RoomContentUnreadable unreadable = room_content_unreadable(error);
    EXPECT_EQ(unreadable.display(), c.shown);
    EXPECT_EQ(unreadable.detail, c.text);
    // The drive's state word is the same code word.
    EXPECT_EQ(c.shown.rfind(std::string(open_failure_state(error)) + ": ", 0), 0u) << c.shown;
  }
}

// The engine as the probe sees it, staged per case; `calls` records what was asked, in order.
class StagedEngine final : public ProbeEngine {
 public:
  std::optional<std::string> sentinel_failure;
  std::optional<fenra::federation::BlobHead> head;
  bool head_fails = false;
  // Left at 0, this also stages a pull that has no chunk yet.
  std::uint64_t held = 0;
  std::optional<edge::files::GroupContentError> refusal;
  // Mutable because the engine's methods are const and the probe is handed a const case.
  mutable std::vector<std::string> calls;

  void resolve_minter_sentinel() const override {
    // Each method records itself before it may throw, so a failing call still shows up in the
    // expected order.
    calls.push_back("sentinel");
    if (sentinel_failure) throw std::runtime_error(*sentinel_failure);
  }
  std::optional<fenra::federation::BlobHead> blob_head(
      const std::array<std::uint8_t, 32>&) const override {
    calls.push_back("head");
    if (head_fails) throw std::runtime_error("database is locked");
    return head;
  }
  std::uint64_t held_stream_bytes(std::string_view stream_id) const override {
    calls.push_back("held " + std::string(stream_id));
    return held;
  }
  void open(const edge::files::FileRow&) const override {
    calls.push_back("open");
    // Throws a copy with its concrete type, so the probe can read the kind; the staged error stays
    // in place.
    if (refusal) throw *refusal;
  }
};

// Only the storage kind differs between cases. The fixed 612 bytes match no row's size, so a
// progress message that took its total from the head instead of the row would fail.
fenra::federation::BlobHead head_of(std::string kind) {
  fenra::federation::BlobHead head;
  head.storage_kind = std::move(kind);
  head.crypto_tier = fenra::federation::CryptoTier::InvisibleEncrypted;
  head.size_bytes = 612;
  return head;
}

// A stream id is what makes the probe ask for the head; rows without one go from the sentinel
// straight to the open. Strings are taken by value, so moving them leaves kAddress whole.
edge::files::FileRow row_of(std::string pointer, std::optional<std::uint64_t> size,
                            std::optional<std::string> stream) {
  edge::files::FileRow row;
  row.attestation_id = "file-1";
  row.author_key_id = "author";
  row.content.content_sha256 = std::move(pointer);
  row.content.size = size;
  row.content.stream_id = std::move(stream);
  return row;
}

// 64 hex digits, the length of a 32-byte sha-256; the malformed pointers below are made by cutting
// or extending it.
const std::string kAddress(64, 'a');
// The held count, " of " and the row's size go between this and the tail, as in "4096 of 10000",
// without separators in the numbers.
constexpr std::string_view kPulling =
    "on another device \u2014 the row is here, its bytes have not been pulled yet (the pull is "
    "in progress: ";
constexpr std::string_view kPullTail =
    " bytes' worth is held \u2014 the chunk DAG's manifest arrives before its chunks)";

TEST(ReadabilityProbe, AnswersEachStagedRowAsItsStateAndMessage) {
  using Kind = edge::files::GroupContentError::Kind;
  struct Case {
    std::string name;
    edge::files::FileRow row;
    StagedEngine engine;
    ReadabilityProbe expected;
    std::vector<std::string> calls;
  };
  // Each call stages a fresh engine and returns it by value, so no case sees another's settings or
  // recorded calls.
  const auto engine = [](auto&& stage) {
    StagedEngine staged;
    stage(staged);
    return staged;
  };
  const auto refused = [&](Kind kind, std::string text) {
    return engine([&](StagedEngine& e) { e.refusal.emplace(kind, text); });
  };
  const std::string malformed =
      "the bytes could not be opened on this node: the row's pointer is not a sha-256";
  std::vector<Case> cases;
  // An inline head on a row with a stream id leads to the held-bytes question. 4,096 differs from
  // 10,000, so the probe answers there and the open is not tried.
  cases.push_back(
      {"a DAG pull with 4,096 of 10,000 bytes held",
       row_of(kAddress, 10'000, "s-1"),
       engine([](StagedEngine& e) {
         e.head = head_of("inline");
         e.held = 4'096;
       }),
       Unreadable{"not_fetched", std::string(kPulling) + "4096 of 10000" + std::string(kPullTail)},
       {"sentinel", "head", "held s-1"}});
  cases.push_back(
      {"a DAG pull with none of its chunks held",
       row_of(kAddress, 300'000, "s-1"),
       engine([](StagedEngine& e) { e.head = head_of("inline"); }),
       Unreadable{"not_fetched", std::string(kPulling) + "0 of 300000" + std::string(kPullTail)},
       {"sentinel", "head", "held s-1"}});
  // Every chunk held but not yet promoted: the sizes agree, so the read itself answers.
  cases.push_back({"a DAG pull whose sizes agree",
                   row_of(kAddress, 10'000, "s-1"),
                   engine([](StagedEngine& e) {
                     e.head = head_of("inline");
                     e.held = 10'000;
                     // Because the sizes agree, the refusal comes from the open itself and gets
                     // the plain not_fetched text, without the progress wording.
                     e.refusal.emplace(Kind::NotHeld, "not held: " + kAddress);
                   }),
                   Unreadable{"not_fetched", readability_text("not_fetched")},
                   {"sentinel", "head", "held s-1", "open"}});
  // A chunk_dag head needs no count of held bytes, so that question is missing from the calls.
  cases.push_back({"a promoted DAG",
                   row_of(kAddress, 10'000, "s-1"),
                   engine([](StagedEngine& e) { e.head = head_of("chunk_dag"); }),
                   Readable{},
                   {"sentinel", "head", "open"}});
  // A failing head query is not fatal: the probe skips the held-bytes question and lets the open
  // decide, which succeeds here.
  cases.push_back({"a DAG whose head does not read",
                   row_of(kAddress, 10'000, "s-1"),
                   engine([](StagedEngine& e) { e.head_fails = true; }),
                   Readable{},
                   {"sentinel", "head", "open"}});
  // The cap is inclusive: 67,108,864 bytes is still plainly readable, and one more in the next
  // case sets the flag and reports the size.
  cases.push_back({"a DAG of exactly the whole-read cap",
                   row_of(kAddress, 67'108'864, "s-1"),
                   engine([](StagedEngine& e) { e.head = head_of("chunk_dag"); }),
                   Readable{},
                   {"sentinel", "head", "open"}});
  // Size alone does not make a row unreadable; the open still runs, and a refusal there would
  // still count.
  cases.push_back({"a DAG one byte above the cap",
                   row_of(kAddress, 67'108'865, "s-1"),
                   engine([](StagedEngine& e) { e.head = head_of("chunk_dag"); }),
                   Readable{true, 67'108'865},
                   {"sentinel", "head", "open"}});
  cases.push_back({"a single blob with no declared size",
                   row_of(kAddress, std::nullopt, std::nullopt),
                   StagedEngine{},
                   Readable{},
                   {"sentinel", "open"}});
  // The empty call list in this and the next three cases shows that a bad pointer is refused
  // before even the sentinel is asked.
  cases.push_back({"a pointer of 63 hex digits",
                   row_of(kAddress.substr(1), 10, std::nullopt),
                   StagedEngine{},
                   Unreadable{"malformed_row", malformed},
                   {}});
  // Dropping two digits keeps the count even, so the text decodes as hex and only the length of 31
  // bytes is wrong.
  cases.push_back({"a pointer of 31 bytes",
                   row_of(kAddress.substr(2), 10, std::nullopt),
                   StagedEngine{},
                   Unreadable{"malformed_row", malformed},
                   {}});
  cases.push_back({"a pointer of 33 bytes",
                   row_of(kAddress + "ab", 10, std::nullopt),
                   StagedEngine{},
                   Unreadable{"malformed_row", malformed},
                   {}});
  // The length is right at 64 characters; only the final g gives it away.
  cases.push_back({"a pointer that is not hex",
                   row_of(std::string(63, 'a') + "g", 10, "s-1"),
                   StagedEngine{},
                   Unreadable{"malformed_row", malformed},
                   {}});
  // A sentinel failure ends the probe at once with the state substrate, and its text is kept in
  // the message behind a prefix naming the step.
  cases.push_back({"a minter sentinel that fails",
                   row_of(kAddress, 10, std::nullopt),
                   engine([](StagedEngine& e) {
                     e.sentinel_failure = "store: migration: 1 row still carries __this_node__";
                   }),
                   Unreadable{"substrate",
                              "the bytes could not be opened on this node: V145 minter sentinel "
                              "(#848): store: migration: 1 row still carries __this_node__"},
                   {"sentinel"}});
  struct Refusal {
    Kind kind;
    std::string state;
  };
  // For these kinds the message comes from the state alone; the store's own words must not show in
  // it.
  for (const Refusal& r : std::vector<Refusal>{{Kind::NotGranted, "not_granted"},
                                               {Kind::AwaitingKey, "awaiting_key"},
                                               {Kind::NotHeld, "not_fetched"},
                                               {Kind::Evicted, "evicted"},
                                               {Kind::SealDidNotOpen, "seal_mismatch"},
                                               {Kind::Withdrawn, "withdrawn"}}) {
    cases.push_back({"a read refused " + r.state,
                     row_of(kAddress, 10, std::nullopt),
                     refused(r.kind, "the store's own words"),
                     Unreadable{r.state, readability_text(r.state)},
                     {"sentinel", "open"}});
  }
  // These kinds have no state of their own, so the error's text is appended to the general message
  // to keep the cause visible.
  for (const Kind kind : {Kind::RangeNotSatisfiable, Kind::ReadFailed, Kind::Substrate}) {
    cases.push_back({"a read failing otherwise",
                     row_of(kAddress, 10, std::nullopt),
                     refused(kind, "substrate: database is locked"),
                     Unreadable{"substrate",
                                "the bytes could not be opened on this node: substrate: database "
                                "is locked"},
                     {"sentinel", "open"}});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(probe_readability(c.row, c.engine), c.expected) << c.name;
    // The whole list is compared, so an extra, missing or reordered question fails even when the
    // verdict is right.
    EXPECT_EQ(c.engine.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace fenra::server::routes::drive
