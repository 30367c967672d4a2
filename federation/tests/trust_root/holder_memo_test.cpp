// The holder verdict memo: what its fingerprint covers, its bound, and its lock under many
// threads, with a thread failing while it holds the lock and a holder record rewritten while
// verdicts are asked.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/trust_root/holder_hardware.hpp"
#include "trust_root/holder_memo.hpp"

namespace fenra::federation::trust_root {
namespace {

namespace json = base::json;
using Policy = std::shared_ptr<const records::AttestationRoots>;

// Leaves the ML-DSA-65 key and the evidence unset, so a test can add either one and see its effect
// alone. The fingerprint takes the key as this base64 text, not as decoded bytes.
records::KeyRecord holder(std::string key_id = "holder") {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  record.pubkey_ed25519_base64 = "ZWQyNTUxOS1rZXk=";
  return record;
}

// Fills the policy fields with non-empty values before the change runs, so a lambda can alter one
// field and leave the rest equal to the unchanged policy. Callers get a pointer to const, so a
// policy cannot be altered through it once it is handed out.
Policy policy_with(const std::function<void(records::AttestationRoots&)>& change) {
  auto policy = std::make_shared<records::AttestationRoots>();
  policy->accepted_hardware_types = {keyring::HardwareType::TpmDiscrete};
  policy->max_nonce_age = std::chrono::seconds(300);
  policy->accepted_custody_tiers = {"portable_2fa"};
  policy->yubico_root_der = {1, 2, 3};
  policy->android_root_ders = {{4, 5}};
  change(*policy);
  return policy;
}

// The length comes from the string and not from a terminator, so the embedded zero separators are
// hashed too.
HolderFingerprint sha256_of(const std::string& bytes) {
  return crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(HolderFingerprint, CoversBothKeyHalvesTheEvidenceAndEveryPolicyField) {
  const Policy policy = policy_with([](auto&) {});
  const HolderFingerprint base = holder_key_fingerprint(holder(), policy);

  // A record with neither an ML-DSA-65 key nor evidence: its Ed25519 text, three zero bytes,
  // the policy text and a final zero byte.
  EXPECT_EQ(base, sha256_of(std::string("ZWQyNTUxOS1rZXk=") + std::string(3, '\0') +
                            hardware_context_text(policy) + std::string(1, '\0')));

  // The record is built by a function so that each case starts from a fresh holder; the policy is
  // null where the default one is meant.
  struct Change {
    const char* what;
    std::function<records::KeyRecord()> record;
    Policy policy;
  };
  // Each entry moves one input by a small step, such as a nonce age of 300 seconds to 301 or one
  // more byte in a root. Evidence of an empty object must differ from no evidence. An input left
  // out of the fingerprint would let a verdict outlive the change that made it wrong.
  const Change misses[] = {
      {"ed25519 key", [] { auto r = holder(); r.pubkey_ed25519_base64 += "A"; return r; }, policy},
      {"ml-dsa-65 key", [] { auto r = holder(); r.pubkey_ml_dsa_65_base64 = "bWxkc2E="; return r; },
       policy},
      {"evidence", [] { auto r = holder(); r.attestation_evidence = json::parse("{}"); return r; },
       policy},
      {"accepted types", [] { return holder(); },
       policy_with([](auto& p) { p.accepted_hardware_types.insert(keyring::HardwareType::YubiHsm); })},
      {"nonce age", [] { return holder(); },
       policy_with([](auto& p) { p.max_nonce_age = std::chrono::seconds(301); })},
      {"custody tiers", [] { return holder(); },
       policy_with([](auto& p) { p.accepted_custody_tiers.insert("fips"); })},
      {"yubico root", [] { return holder(); },
       policy_with([](auto& p) { p.yubico_root_der.push_back(9); })},
      {"android roots", [] { return holder(); },
       policy_with([](auto& p) { p.android_root_ders.push_back({6}); })},
      {"default policy", [] { return holder(); }, nullptr},
  };
  for (const Change& change : misses) {
    SCOPED_TRACE(change.what);
    EXPECT_NE(holder_key_fingerprint(change.record(), change.policy), base);
  }

  // The key id is the memo key's other half; evidence members weigh by content, not order.
  EXPECT_EQ(holder_key_fingerprint(holder("another-key-id"), policy), base);
  // The members are swapped at both levels, and é is written once as an escape and once directly.
  // Both texts parse to the same values, so the fingerprint has to come from the parsed evidence
  // in a canonical order and not from the text received.
  auto ordered = holder();
  ordered.attestation_evidence = json::parse(R"({"a":1,"b":{"c":"\u00e9","d":[true,null]}})");
  auto reordered = holder();
  reordered.attestation_evidence = json::parse(R"({"b":{"d":[true,null],"c":"é"},"a":1})");
  EXPECT_EQ(holder_key_fingerprint(ordered, policy), holder_key_fingerprint(reordered, policy));
}

TEST(HolderMemo, KeysByKeyIdAndFingerprintBoundedAt4096) {
  // The holder_memo functions work on one shared memo, so the tests that count or plant entries
  // clear it first and leave it empty for the next.
  holder_memo_clear();
  const Policy policy = policy_with([](auto&) {});
  const HolderFingerprint fingerprint = holder_key_fingerprint(holder(), policy);
  records::HolderHardware first;
  first.key_id = "a";
  holder_memo_insert("a", fingerprint, first);
  EXPECT_EQ(holder_memo_find("a", fingerprint), first);
  EXPECT_EQ(holder_memo_find("b", fingerprint), std::nullopt);  // equal fingerprint, other key
  // Inserting under a pair already present replaces the verdict and adds no entry, so the size
  // stays 1.
  records::HolderHardware replaced = first;
  replaced.refusal = "second";
  holder_memo_insert("a", fingerprint, replaced);
  EXPECT_EQ(holder_memo_find("a", fingerprint), replaced);
  EXPECT_EQ(holder_memo_size(), 1u);

  holder_memo_clear();
  // Stops one short of the bound: with 4096 the names run from k0 to k4094, leaving room for
  // exactly one more entry.
  for (std::size_t i = 0; i + 1 < kHolderMemoBound; ++i)
    holder_memo_insert("k" + std::to_string(i), fingerprint, first);
  EXPECT_EQ(holder_memo_size(), kHolderMemoBound - 1);
  holder_memo_insert("last", fingerprint, first);
  EXPECT_EQ(holder_memo_size(), kHolderMemoBound);
  // A new key arriving at a full memo empties it first and is then stored, so the size falls from
  // the bound to 1. Entries are not evicted singly, and the newcomer must survive the clearing.
  holder_memo_insert("over", fingerprint, first);
  EXPECT_EQ(holder_memo_size(), 1u);
  EXPECT_EQ(holder_memo_find("over", fingerprint), first);
  holder_memo_clear();
}

// A record rewritten in its post-quantum half alone never meets the verdict of its earlier
// form: 16 threads ask while one writer replaces the record, and once a reader has seen the
// new record no answer is the one memoized for the old.
TEST(HolderMemo, ARewrittenRecordNeverAnswersFromItsOldForm) {
  holder_memo_clear();
  const Policy policy = policy_with([](auto&) {});
  const records::KeyRecord old_record = holder();
  records::KeyRecord new_record = holder();
  new_record.pubkey_ml_dsa_65_base64 = "bmV3LW1sZHNhLWtleQ==";
  // The refusal is a text made up for this test, so a verdict equal to it can only have come from
  // the memo entry planted under the old record's fingerprint.
  records::HolderHardware stale;
  stale.key_id = "holder";
  stale.refusal = "memoized for the old record";
  holder_memo_insert("holder", holder_key_fingerprint(old_record, policy), stale);

  std::mutex store_mutex;  // guards `stored`
  records::KeyRecord stored = old_record;
  std::atomic<bool> written{false};
  std::atomic<int> stale_after_write{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        records::KeyRecord read;
        {
          // The lock covers only the copy. The verdict is asked after it is released, so the 16
          // threads meet inside the memo instead of queueing here.
          std::lock_guard lock(store_mutex);
          read = stored;
        }
        const records::HolderHardware verdict = holder_hardware_of(read, policy);
        // While the old record is still stored, the planted verdict is the right answer, so only a
        // reader holding the new record counts a stale one.
        if (read == new_record && verdict == stale) ++stale_after_write;
      }
    });
  }
  {
    // Replacing the whole record in one locked step means a reader copies the old form or the new
    // one, never a mixture.
    std::lock_guard lock(store_mutex);
    stored = new_record;
  }
  written = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(stale_after_write.load(), 0);
  EXPECT_EQ(holder_hardware_of(new_record, policy), classify_holder_hardware(new_record, policy));
  holder_memo_clear();
}

// A verdict whose copy fails on demand: the memo copies under its lock.
struct Fragile {
  // One flag per thread, so a thread that arms the failure does not make copies fail in the
  // others.
  static inline thread_local bool fail_copies = false;
  int value = 0;
  Fragile() = default;
  explicit Fragile(int v) : value(v) {}
  // Only copy construction looks at the flag; moves and assignments do not. The failure therefore
  // arises where the stored value is copied out for the caller, which happens while the memo's
  // lock is held.
  Fragile(const Fragile& other) : value(other.value) {
    if (fail_copies) throw std::runtime_error("copy failed under the lock");
  }
  Fragile(Fragile&&) noexcept = default;
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) noexcept = default;
};

TEST(HolderMemo, AThreadFailingUnderTheLockLeavesTheMemoWorking) {
  // A memo of its own, not the shared one, makes the final count exact. The bound is far above the
  // entries used, so no clearing can drop the seed during the run.
  detail::HolderVerdictMemo<Fragile> memo(kHolderMemoBound);
  const detail::MemoFingerprint fingerprint{};
  memo.insert("seed", fingerprint, Fragile(7));
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Threads 0, 4, 8 and 12 arm the failure on rounds 0, 3 and so on up to 198. That is 67
        // rounds each, or at most 268 failures, while the other twelve threads keep using the same
        // lock.
        Fragile::fail_copies = t % 4 == 0 && round % 3 == 0;
        try {
          const std::optional<Fragile> hit = memo.find("seed", fingerprint);
          if (!hit || hit->value != 7) ++wrong;
        } catch (const std::runtime_error&) {
          ++failures;
        }
        // Must be disarmed before the calls below: they stand outside the try block, and an
        // exception leaving a thread's function ends the process.
        Fragile::fail_copies = false;
        memo.insert("k" + std::to_string(t), fingerprint, Fragile(t));
        const std::optional<Fragile> own = memo.find("k" + std::to_string(t), fingerprint);
        if (!own || own->value != t) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // The seed and one key for each of the 16 threads: later rounds overwrite the thread's own
  // entry, so 200 rounds add nothing more.
  EXPECT_EQ(memo.size(), 17u);
  memo.insert("after", fingerprint, Fragile(1));
  EXPECT_EQ(memo.find("after", fingerprint)->value, 1);
}

}  // namespace
}  // namespace fenra::federation::trust_root
