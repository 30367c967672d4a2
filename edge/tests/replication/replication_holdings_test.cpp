// Holdings advertisement: which rows of a page are advertised, under which digest and time, and
// what happens to a row whose wire bytes cannot be produced.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "store/tests/signed_membership_rows.hpp"

namespace fenra::edge::replication {
namespace {

// Checks how a page of rows becomes holding entries: which rows a filter or a mask lets through,
// which time and digest an entry carries, and what repeated or unwritable rows do. Small builders
// make rows by hand, and the advertise helper runs one page through advertise_since with a fresh
// list and seen set. Tests that span several pages call advertise_since directly, because the list
// and the seen set must carry over between calls. The last suite reads its rows back from a store,
// once per backend, and compares the advertised digests with that store's signed index.
base::Instant at(const char* text) { return base::parse_rfc3339(text); }

std::string hex(const ContentHash& hash) { return base::hex_encode(hash); }

// The founding time doubles as the members' time, so a row has a single instant. The selection
// test tells rows apart by that instant alone, so rows of one page need different ones.
records::SignedFamily family_row(std::string key_id, std::vector<std::string> members,
                                 const char* founded) {
  records::SignedFamily row;
  row.family.family_key_id = std::move(key_id);
  row.family.family_name = "f";
  for (auto& m : members) row.family.members.push_back({std::move(m), at(founded), std::nullopt});
  row.family.founded_at = at(founded);
  row.family.consensus_protocol = "founder_only";
  row.family.persist_row_hash = "h";
  return row;
}

// Both rows of the test page share the identity "id", so a filter can tell them apart by the
// occurrence key alone.
records::SignedIdentityOccurrence occurrence_row(std::string occurrence, const char* asserted) {
  records::SignedIdentityOccurrence row;
  row.identity_occurrence.identity_key_id = "id";
  row.identity_occurrence.occurrence_key_id = std::move(occurrence);
  row.identity_occurrence.device_class = "phone";
  row.identity_occurrence.asserted_at = at(asserted);
  row.identity_occurrence.persist_row_hash = "h";
  row.attesting_key_id = "id";
  row.signature.ed25519_signature_base64 = "e";
  return row;
}

// The seen set is new for each call, so a row advertised by one call cannot hide the same row in
// the next. A null filter and an empty one are different inputs: the first means no filter, the
// second a filter that names no key.
template <typename Row>
std::vector<HoldingEntry> advertise(std::span<const Row> page, const KeyFilter* filter,
                                    const std::vector<bool>* mask = nullptr) {
  std::vector<HoldingEntry> list;
  SeenSet seen;
  advertise_since(AdvertiseContext{}, page, filter, mask, list, seen);
  return list;
}

TEST(HoldingsSelection, FilterRulesAndMask) {
  const std::vector<records::SignedFamily> families = {
      family_row("f1", {"alice", "bob"}, "2026-01-01T00:00:00Z"),
      family_row("f2", {}, "2026-01-02T00:00:00Z"),
      family_row("f3", {"carol"}, "2026-01-03T00:00:00Z"),
  };
  const std::vector<records::SignedIdentityOccurrence> occurrences = {
      occurrence_row("o1", "2026-02-01T00:00:00Z"), occurrence_row("o2", "2026-02-02T00:00:00Z")};
  const KeyFilter bob{"bob"}, carol{"carol"}, none{}, o2{"o2"};
  // Entry 0 is false and drops f1, entry 1 is true and lets f2 through, and f3 counts as not
  // selected.
  const std::vector<bool> short_mask{false, true};  // f3 lies past its end

  struct Case {
    const char* name;
    std::vector<HoldingEntry> got;
    std::vector<std::uint64_t> times;  // the advertised rows, by their advertise time
  };
  // Row is deduced from a span parameter, and deduction does not convert a vector, so the pages
  // are turned into spans first.
  const std::span<const records::SignedFamily> fpage(families);
  const std::span<const records::SignedIdentityOccurrence> opage(occurrences);
  // 1767225600000 is midnight UTC on 2026-01-01 and each day adds 86400000, so f3, two days later,
  // is expected at 1767398400000.
  const Case cases[] = {
      {"members rule hits the second member", advertise(fpage, &bob), {1767225600000}},
      {"members rule, another row", advertise(fpage, &carol), {1767398400000}},
      {"members rule, empty filter", advertise(fpage, &none), {}},
      // With a mask the filter is not consulted, and a row without members may be advertised.
      {"mask shorter than the page", advertise(fpage, &none, &short_mask), {1767312000000}},
      {"optional set, no filter", advertise(opage, nullptr), {1769904000000, 1769990400000}},
      {"optional set, empty filter", advertise(opage, &none), {}},
      {"optional set, filter", advertise(opage, &o2), {1769990400000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> times;
    for (const HoldingEntry& e : c.got) times.push_back(e.advertised_at_ms);
    EXPECT_EQ(times, c.times);
  }
}

// Unlike the occurrences above, which are all advertised without a filter, a location proof is
// held back when the filter is null. It goes out when the filter names its subject key, here k1.
TEST(HoldingsSelection, RequiredSetKindsNeedAFilter) {
  records::SignedLocationProof proof;
  proof.location_proof.subject_key_id = "k1";
  proof.location_proof.cell_id = "c";
  proof.location_proof.asserted_at = at("2026-03-01T00:00:00Z");
  const std::vector<records::SignedLocationProof> page{proof};
  const KeyFilter k1{"k1"}, other{"k2"};
  EXPECT_EQ(advertise(std::span<const records::SignedLocationProof>(page), nullptr).size(), 0u);
  EXPECT_EQ(advertise(std::span<const records::SignedLocationProof>(page), &other).size(), 0u);
  EXPECT_EQ(advertise(std::span<const records::SignedLocationProof>(page), &k1).size(), 1u);
}

TEST(HoldingsEntries, TimesAndRepeatedBytesAcrossPages) {
  // Fractions of a millisecond are cut off, not rounded: 1.999999999 s gives 1999, and 1.5 ms past
  // the second gives 1 below. An instant before 1970 becomes 0, since the result is unsigned.
  EXPECT_EQ(unix_millis(at("1970-01-01T00:00:01.999999999Z")), 1999u);
  EXPECT_EQ(unix_millis(at("1969-12-31T23:59:59.5Z")), 0u);
  EXPECT_EQ(unix_millis(at("2026-01-01T00:00:00.0015Z")), 1767225600001u);

  // The same bytes in two pages of one drain: one entry, with the first row's time. A served
  // organization's admitted_at is its time and no part of its digest.
  records::ServedOrganization first;
  first.organization.attestation_id = "o1";
  first.organization.asserted_at = at("2026-01-01T00:00:00Z");
  first.admitted_at = at("2026-05-01T00:00:00Z");
  // The copy keeps the organization identical and changes the admission time alone, so both rows
  // have the same digest.
  records::ServedOrganization again = first;
  again.admitted_at = at("2026-06-01T00:00:00Z");
  std::vector<HoldingEntry> list;
  SeenSet seen;
  // The second page holds the row twice, which covers a repeat inside one page as well as one
  // across pages.
  const std::vector<records::ServedOrganization> page1{first}, page2{again, again};
  advertise_since({}, std::span<const records::ServedOrganization>(page1), nullptr, nullptr, list,
                  seen);
  advertise_since({}, std::span<const records::ServedOrganization>(page2), nullptr, nullptr, list,
                  seen);
  ASSERT_EQ(list.size(), 1u);
  // The expected time is May, from the first row's admission; January would mean asserted_at was
  // used, and June that a later repeat replaced the entry.
  EXPECT_EQ(list[0].advertised_at_ms, unix_millis(first.admitted_at));
  // The bare record's digest, not its wrapper's.
  EXPECT_EQ(list[0].content_hash, content_hash_of(first.organization)->content_hash);
  // The wrapper is built by hand around the same wire bytes, so its digest is what a hash over the
  // served form would give.
  const std::string wrapped =
      "{\"organization\":" + content_hash_of(first.organization)->wire_bytes + "}";
  EXPECT_NE(list[0].content_hash,
            crypto::sha256(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size())));
  // An empty page changes nothing.
  advertise_since({}, std::span<const records::ServedOrganization>(), nullptr, nullptr, list, seen);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(seen.size(), 1u);
}

// Over real directories: the rows the store serves are advertised under the digest the store's
// signed wire index keeps for them, and a row that cannot be written (a text member that is not
// UTF-8, as a damaged store file would hand back) is left out, warned about and counted, while
// the rows after it are still advertised.
class HoldingsOverStores : public ::testing::TestWithParam<testing::Backend> {};

TEST_P(HoldingsOverStores, ServedRowsMatchTheWireIndexAndAFailedRowIsOmittedAndReported) {
  const auto store = testing::open_store(GetParam());
  const auto& dir = *store->directory;
  const store::test::MembershipSigners signers;
  for (const records::KeyRecord& key : signers.key_records())
    dir.put_public_key(records::SignedKeyRecord{key});
  dir.put_family_local(store::test::membership_family());
  const store::test::SignedMembershipRows rows = store::test::signed_membership_rows(signers);
  dir.put_family_membership_widening(rows.family_widening);
  dir.put_family_membership_revocation(rows.family_revocation);

  // The rows are read back instead of reusing the ones that were put, so the digests are computed
  // over what the store serves.
  const auto widenings = dir.list_signed_family_membership_widenings_since(std::nullopt, 10);
  const auto revocations = dir.list_signed_family_membership_revocations_since(std::nullopt, 10);
  ASSERT_EQ(widenings.size(), 1u);
  ASSERT_EQ(revocations.size(), 1u);

  records::SignedFamilyMembershipRevocation damaged = revocations[0].revocation;
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the f of
  // "ft" would become part of the escape. The byte 0xff never occurs in valid UTF-8.
  damaged.family_membership_revocation.reason = std::string(
      "le\xff"
      "ft");
  // The damaged row comes first, so the intact one after it shows that the loop carries on past a
  // failure.
  const std::vector<records::SignedFamilyMembershipRevocation> revocation_page{
      damaged, revocations[0].revocation};
  const std::vector<records::SignedFamilyMembershipWidening> widening_page{widenings[0].widening};

  EdgeMetrics metrics;
  // The context holds a pointer to the metrics, which therefore have to outlive both calls below.
  const AdvertiseContext bridge{&metrics};
  std::vector<HoldingEntry> list;
  SeenSet seen;
  base::log::Capture capture;
  advertise_since(bridge, std::span<const records::SignedFamilyMembershipWidening>(widening_page),
                  nullptr, nullptr, list, seen);
  advertise_since(bridge,
                  std::span<const records::SignedFamilyMembershipRevocation>(revocation_page),
                  nullptr, nullptr, list, seen);

  // Three rows went in and two came out, in call order: the widening is list[0] and the intact
  // revocation list[1]. The damaged row leaves nothing in the seen set either.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(seen.size(), 2u);
  // The index names kinds by the replication policy's tokens.
  const struct {
    const char* kind;
    // This refers into list, so list must not grow while the table is in use.
    const HoldingEntry& entry;
    base::Instant time;
  } expected[] = {
      {"FamilyMembershipWidening", list[0],
       widenings[0].widening.family_membership_widening.effective_at},
      {"FamilyMembershipRevocation", list[1],
       revocations[0].revocation.family_membership_revocation.removed_at},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.kind);
    EXPECT_EQ(e.entry.advertised_at_ms, unix_millis(e.time));
    const auto indexed =
        dir.lookup_signed_record_by_content_hash(e.kind, hex(e.entry.content_hash));
    ASSERT_TRUE(indexed) << "the wire index has no row under the advertised digest";
  }
  // The index hands back exactly the bytes whose digest was advertised.
  const auto widening_bytes = *dir.lookup_signed_record_by_content_hash("FamilyMembershipWidening",
                                                                        hex(list[0].content_hash));
  EXPECT_EQ(std::string(widening_bytes.begin(), widening_bytes.end()),
            content_hash_of(widenings[0].widening)->wire_bytes);

  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN fenra_edge::replication::bridge: advertise_since: a row could not be serialized "
            "to its content hash and is OMITTED from the advertise set — it will not replicate "
            "(FenraEdge#425)");
  // The one damaged row is reported in three places: a single log line, this counter and the list
  // of recent withholds.
  EXPECT_EQ(withhold_count(metrics, WithholdReason::row_not_serializable), 1u);
  EXPECT_EQ(metrics.recent_withholds.snapshot(),
            (std::vector<RecentWithhold>{{"<unattributed>", "advertise_since: content_hash_of failed",
                                          WithholdReason::row_not_serializable}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, HoldingsOverStores,
                         ::testing::Values(testing::Backend::Memory, testing::Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge::replication
