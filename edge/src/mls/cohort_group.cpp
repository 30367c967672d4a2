/*
 * Runs one MLS group per community and keeps it durable. create, join and restore each fill a
 * Record and wrap it in a CohortGroup; local and remote commits then advance the epoch, update the
 * ledger and store the result. A store write ends with the head pointer, which is where restore
 * begins. When two commits were built on the same epoch, the earlier claim wins: the group reloads
 * that epoch's snapshot, applies the winner and commits its own lost intents again. mutex_ guards
 * the Record, and methods ending in _locked expect it held.
 */
#include "fenra/edge/mls/cohort_group.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <shared_mutex>

#include "codec.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/edge/mls/group.hpp"
#include "messages.hpp"
#include "suite.hpp"

namespace fenra::edge::mls {
namespace {

namespace json = base::json;
using Kind = CohortGroupError::Kind;

constexpr std::string_view kTarget = "fenra_edge::mls::cohort_group";
// Leads the snapshot and is checked before the version, so a slot holding something else is
// reported as bad magic and not as a wrong version.
constexpr std::array<std::uint8_t, 8> kSnapshotMagic{'D', 'U', 'D', 'O', 'Z', 'A', 'Z', 'O'};
constexpr std::uint8_t kSnapshotVersion = 1;
constexpr std::uint8_t kHeadVersion = 1;

// Keys of the provider storage this layer keeps for a group.
const Bytes kStorageGroupKey{'m', 'l', 's', '/', 'g', 'r', 'o', 'u', 'p'};
const Bytes kStorageSignerKey{'m', 'l', 's', '/', 's', 'i', 'g', 'n', 'e', 'r'};

CohortGroupError err(Kind k, std::string text) { return CohortGroupError(k, std::move(text)); }

std::string hex2(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}
// Pads to four digits, so 77 gives 0x004d: six characters and a terminator, within the buffer.
std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

CohortGroupError malformed(std::string text) { return err(Kind::SnapshotMalformed, "cohort group snapshot: malformed (" + text + ")"); }
CohortGroupError ledger_malformed(std::string text) {
  return err(Kind::LedgerMalformed, "cohort group epoch ledger: malformed (" + text + ")");
}
CohortGroupError state_store(const std::exception& e) {
  return err(Kind::StateStore, std::string("cohort group state store: ") + e.what());
}

// --- ledger JSON ---------------------------------------------------------------------------

json::Value claim_value(const CommitClaim& c) {
  json::Object o;
  // The number is handed over as decimal text and read back from text by int_of, so a 64-bit time
  // is never rounded through a floating-point value.
  o.push_back("at_ms", json::Value(json::Number{std::to_string(c.at_ms)}));
  o.push_back("committer_key_id", json::Value(c.committer_key_id));
  return json::Value(std::move(o));
}

// Rotate has no data and becomes a bare string, while the others become an object with one member
// named after the variant, as in {"Remove":{"key_id":"k"}}. read_intent depends on these shapes,
// so change both together.
json::Value intent_value(const CommitIntent& i) {
  switch (i.kind) {
    case CommitIntent::Kind::Rotate:
      return json::Value(std::string("Rotate"));
    case CommitIntent::Kind::Add: {
      json::Array bytes;
      // The key package is an array of numbers from 0 to 255, unlike the commit and Welcome in the
      // outbox, which are base64.
      for (std::uint8_t b : i.key_package) bytes.push_back(json::Value(json::Number{std::to_string(b)}));
      json::Object inner;
      inner.push_back("key_id", json::Value(i.key_id));
      inner.push_back("key_package", json::Value(std::move(bytes)));
      json::Object o;
      o.push_back("Add", json::Value(std::move(inner)));
      return json::Value(std::move(o));
    }
    case CommitIntent::Kind::Remove: {
      json::Object inner;
      inner.push_back("key_id", json::Value(i.key_id));
      json::Object o;
      o.push_back("Remove", json::Value(std::move(inner)));
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

json::Value outbox_value(const OutboxEntry& e) {
  json::Object o;
  o.push_back("commit", json::Value(base::base64_encode(e.commit)));
  // A missing Welcome is written as null, which optional_field reads back as absent.
  o.push_back("welcome", e.welcome ? json::Value(base::base64_encode(*e.welcome)) : json::Value());
  o.push_back("claim", claim_value(e.claim));
  json::Array r;
  for (const auto& k : e.welcome_recipients) r.push_back(json::Value(k));
  o.push_back("welcome_recipients", json::Value(std::move(r)));
  return json::Value(std::move(o));
}

template <typename T, typename F>
json::Value epoch_map(const std::map<std::uint64_t, T>& m, F&& each) {
  json::Object o;
  // JSON member names must be strings, so epochs are written in decimal. The map is walked in
  // numeric order, which puts 9 before 10.
  for (const auto& [epoch, v] : m) o.push_back(std::to_string(epoch), each(v));
  return json::Value(std::move(o));
}

// A decode failure inside the ledger's reader.
struct DecodeFail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json::Object& object_of(const json::Value& v, const char* what) {
  if (!v.is_object()) throw DecodeFail(std::string("invalid type: expected ") + what);
  return v.as_object();
}

// The members of `o` by name, refusing a name given twice.
std::map<std::string, const json::Value*> fields(const json::Object& o) {
  // The map points into the object it was made from, so the parsed value must outlive it.
  std::map<std::string, const json::Value*> out;
  for (const auto& [name, value] : o.members()) {
    if (!out.emplace(name, &value).second) throw DecodeFail("duplicate field `" + name + "`");
  }
  return out;
}

// Checks presence only. A member given as null counts as present and is refused later by the
// reader for its type.
const json::Value& required(const std::map<std::string, const json::Value*>& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end()) throw DecodeFail("missing field `" + name + "`");
  return *it->second;
}

// Returns a null pointer both for a missing member and for one set to null, so callers need a
// single test.
const json::Value* optional_field(const std::map<std::string, const json::Value*>& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() || it->second->is_null() ? nullptr : it->second;
}

const std::string& string_of(const json::Value& v) {
  if (!v.is_string()) throw DecodeFail("invalid type: expected a string");
  return v.as_string();
}

// stoll stops at the first character it cannot use, so comparing `used` with the length is what
// refuses "1.5" and "1e3". Values outside 64 bits make stoll throw, and that becomes a DecodeFail
// too.
std::int64_t int_of(const json::Value& v) {
  if (!v.is_number()) throw DecodeFail("invalid type: expected an integer");
  const std::string& t = v.as_number().text;
  std::size_t used = 0;
  long long x = 0;
  try {
    x = std::stoll(t, &used);
  } catch (const std::exception&) {
    throw DecodeFail("invalid integer " + t);
  }
  if (used != t.size()) throw DecodeFail("invalid integer " + t);
  return x;
}

std::uint64_t epoch_of(const std::string& name) {
  // The digit test is needed because stoull would also take leading spaces and signs, and would
  // turn "-1" into a huge epoch. Twenty digits is the length of the largest 64-bit value; a
  // twenty-digit number above it still fails in stoull.
  if (name.empty() || name.size() > 20 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw DecodeFail("invalid epoch key " + name);
  }
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(name, &used);
  } catch (const std::exception&) {
    throw DecodeFail("invalid epoch key " + name);
  }
  return v;
}

Bytes base64_of(const json::Value& v) {
  try {
    // string_of raises DecodeFail, which this handler does not catch, so a value of the wrong type
    // keeps its own message.
    return base::base64_decode(string_of(v));
  } catch (const base::Error& e) {
    throw DecodeFail(std::string("invalid base64: ") + e.what());
  }
}

// Both fields must be present. Members with other names are ignored, though a repeated name is
// refused.
CommitClaim read_claim(const json::Value& v) {
  const auto f = fields(object_of(v, "a claim object"));
  CommitClaim c;
  c.at_ms = int_of(required(f, "at_ms"));
  c.committer_key_id = string_of(required(f, "committer_key_id"));
  return c;
}

// Accepts Rotate as a bare string or as {"Rotate":null}. In both cases the default-constructed
// intent is returned, so this relies on Rotate being CommitIntent's default kind.
CommitIntent read_intent(const json::Value& v) {
  CommitIntent i;
  if (v.is_string()) {
    if (v.as_string() != "Rotate") throw DecodeFail("unknown intent variant " + v.as_string());
    return i;
  }
  const auto f = fields(object_of(v, "an intent"));
  if (f.size() != 1) throw DecodeFail("an intent object holds exactly one variant");
  const auto& [name, body] = *f.begin();
  if (name == "Rotate") {
    if (!body->is_null()) throw DecodeFail("Rotate carries no fields");
    return i;
  }
  const auto inner = fields(object_of(*body, "an intent body"));
  i.key_id = string_of(required(inner, "key_id"));
  if (name == "Add") {
    i.kind = CommitIntent::Kind::Add;
    const json::Value& kp = required(inner, "key_package");
    if (!kp.is_array()) throw DecodeFail("invalid type: key_package must be an array");
    for (const auto& b : kp.as_array()) {
      const std::int64_t x = int_of(b);
      // The range is tested before the narrowing cast, which would otherwise turn 256 into 0.
      if (x < 0 || x > 255) throw DecodeFail("key_package byte out of range");
      i.key_package.push_back(static_cast<std::uint8_t>(x));
    }
  } else if (name == "Remove") {
    i.kind = CommitIntent::Kind::Remove;
  } else {
    throw DecodeFail("unknown intent variant " + name);
  }
  return i;
}

OutboxEntry read_outbox(const json::Value& v) {
  const auto f = fields(object_of(v, "an outbox entry"));
  OutboxEntry e;
  e.commit = base64_of(required(f, "commit"));
  if (const json::Value* w = optional_field(f, "welcome")) e.welcome = base64_of(*w);
  e.claim = read_claim(required(f, "claim"));
  // A missing or null recipient list is read as an empty one.
  if (const json::Value* r = optional_field(f, "welcome_recipients")) {
    if (!r->is_array()) throw DecodeFail("invalid type: welcome_recipients must be an array");
    for (const auto& k : r->as_array()) e.welcome_recipients.push_back(string_of(k));
  }
  return e;
}

template <typename T, typename F>
std::map<std::uint64_t, T> read_epoch_map(const json::Value& v, F&& each) {
  std::map<std::uint64_t, T> out;
  for (const auto& [name, value] : fields(object_of(v, "a map of epochs"))) {
    // fields() refuses names spelled alike; this catches two spellings of one number, such as "7"
    // and "07".
    if (!out.emplace(epoch_of(name), each(*value)).second) throw DecodeFail("duplicate epoch " + name);
  }
  return out;
}

// The value tree reader keeps the last of two equal member names; the ledger refuses them, so
// the text is walked once for duplicates before it is read.
void refuse_duplicate_fields(json::Reader& r) {
  switch (r.peek_value()) {
    case json::Token::Object: {
      r.begin_object();
      // One set per object, so the same name may occur again in a nested or neighbouring object.
      std::set<std::string> seen;
      while (auto key = r.next_key()) {
        if (!seen.emplace(*key).second) throw DecodeFail("duplicate field `" + std::string(*key) + "`");
        refuse_duplicate_fields(r);
      }
      break;
    }
    case json::Token::Array:
      r.begin_array();
      while (r.next_element()) refuse_duplicate_fields(r);
      break;
    default:
      r.skip_value();
  }
}

json::Value parse_checked(std::string_view text) {
  // Parsing comes first, so malformed text raises ParseError before the duplicate walk starts.
  json::Value v = json::parse(text);
  json::Reader r(text);
  refuse_duplicate_fields(r);
  return v;
}

}  // namespace

std::string encode_ledger(const EpochLedger& l) {
  json::Object o;
  o.push_back("claims", epoch_map(l.claims, claim_value));
  o.push_back("intents", epoch_map(l.intents, intent_value));
  o.push_back("creation", l.creation ? claim_value(*l.creation) : json::Value());
  o.push_back("outbox", epoch_map(l.outbox, outbox_value));
  try {
    return json::write_compact(json::Value(std::move(o)));
  } catch (const std::exception& e) {
    throw ledger_malformed(std::string("encode: ") + e.what());
  }
}

// claims and intents must be present, even if empty, while creation and outbox may be missing or
// null. Both the reader's own failures and JSON syntax errors leave as LedgerMalformed, so callers
// handle one kind of error.
EpochLedger decode_ledger(std::string_view text) {
  try {
    const json::Value v = parse_checked(text);
    const auto f = fields(object_of(v, "a ledger object"));
    EpochLedger l;
    l.claims = read_epoch_map<CommitClaim>(required(f, "claims"), read_claim);
    l.intents = read_epoch_map<CommitIntent>(required(f, "intents"), read_intent);
    if (const json::Value* c = optional_field(f, "creation")) l.creation = read_claim(*c);
    if (const json::Value* ob = optional_field(f, "outbox")) l.outbox = read_epoch_map<OutboxEntry>(*ob, read_outbox);
    return l;
  } catch (const DecodeFail& e) {
    throw ledger_malformed(std::string("decode: ") + e.what());
  } catch (const json::ParseError& e) {
    throw ledger_malformed(std::string("decode: ") + e.what());
  }
}

std::string encode_claim(const CommitClaim& claim) { return json::write_compact(claim_value(claim)); }

// Goes through the same duplicate check and error mapping as a whole ledger.
CommitClaim decode_claim(std::string_view text) {
  try {
    return read_claim(parse_checked(text));
  } catch (const DecodeFail& e) {
    throw ledger_malformed(std::string("decode: ") + e.what());
  } catch (const json::ParseError& e) {
    throw ledger_malformed(std::string("decode: ") + e.what());
  }
}

// Here c is the current epoch and w the number of retained epochs. With c 100 and w 10, intents
// below epoch 90 go and 90 stays; nothing is pruned while c is below w. Claims have their own
// window, w times kClaimRetentionFactor, because apply_remote_commit needs the stored claim to
// judge a late rival.
void prune_ledger(EpochLedger& l, std::uint64_t c, std::uint64_t w) {
  if (c >= w) std::erase_if(l.intents, [&](const auto& e) { return e.first < c - w; });
  const std::uint64_t claim_window =
      w > std::numeric_limits<std::uint64_t>::max() / kClaimRetentionFactor ? std::numeric_limits<std::uint64_t>::max()
                                                                             : w * kClaimRetentionFactor;
  if (c >= claim_window) std::erase_if(l.claims, [&](const auto& e) { return e.first < c - claim_window; });
}

// Uses the wall clock and not a steady one, because at_ms is compared with times that other
// members recorded.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a claim from the sender, this member's own key id and the present time stand in.
CommitClaim claim_or_local(const std::optional<CommitClaim>& claim, const std::string& key_id) {
  return claim ? *claim : CommitClaim{key_id, now_millis()};
}

// --- snapshot ------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_snapshot(const StorageMap& storage) {
  // The layout is 8 bytes of magic, a version byte, a four-byte count, then for each entry the key
  // length, value length, key and value. The count and lengths are 32-bit big-endian fields, so
  // larger sizes are refused here and not cut off.
  if (storage.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw malformed("entry count " + std::to_string(storage.size()) + " exceeds u32");
  }
  // 13 is the header: 8 + 1 + 4. A single entry with a 3-byte key and a 5-byte value brings the
  // total to 13 + 8 + 3 + 5 = 29.
  std::size_t total = 13;
  for (const auto& [k, v] : storage) {
    if (k.size() > std::numeric_limits<std::uint32_t>::max()) throw malformed("key length " + std::to_string(k.size()) + " exceeds u32");
    if (v.size() > std::numeric_limits<std::uint32_t>::max()) throw malformed("value length " + std::to_string(v.size()) + " exceeds u32");
    total += 8 + k.size() + v.size();
  }
  Bytes out;
  out.reserve(total);
  auto u32 = [&](std::size_t x) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  out.insert(out.end(), kSnapshotMagic.begin(), kSnapshotMagic.end());
  out.push_back(kSnapshotVersion);
  u32(storage.size());
  // std::map orders byte-string keys lexicographically, a prefix first: the required order.
  for (const auto& [k, v] : storage) {
    u32(k.size());
    u32(v.size());
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

StorageMap decode_snapshot(std::span<const std::uint8_t> blob) {
  // Thirteen bytes are enough for the fixed reads at offsets 8 and 9 to 12 below, so those need no
  // further check.
  if (blob.size() <= 12) {
    throw malformed("blob is " + std::to_string(blob.size()) + " bytes, shorter than the 13-byte header");
  }
  if (!std::equal(kSnapshotMagic.begin(), kSnapshotMagic.end(), blob.begin())) {
    throw err(Kind::SnapshotBadMagic, "cohort group snapshot: bad magic (slot does not hold an MLS snapshot)");
  }
  if (blob[8] != kSnapshotVersion) {
    throw err(Kind::SnapshotVersion, "cohort group snapshot: unsupported format version " + hex2(blob[8]) +
                                         " (this build reads " + hex2(kSnapshotVersion) + ")");
  }
  auto read_u32 = [&](std::size_t at) {
    // The casts matter: a byte is promoted to a signed int, and shifting a large one left by 24
    // would not fit there.
    return static_cast<std::uint32_t>(blob[at]) << 24 | static_cast<std::uint32_t>(blob[at + 1]) << 16 |
           static_cast<std::uint32_t>(blob[at + 2]) << 8 | blob[at + 3];
  };
  const std::uint32_t n = read_u32(9);
  // The count comes from the blob, so it is held to a budget before the loop trusts it.
  if (n > kSnapshotMaxEntries) {
    throw malformed("entry count " + std::to_string(n) + " exceeds the " + std::to_string(kSnapshotMaxEntries) +
                    " decode budget");
  }
  StorageMap out;
  std::size_t off = 13;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t lens[2];
    for (int j = 0; j < 2; ++j) {
      const char* label = j == 0 ? "key length" : "value length";
      // Subtracting from the size avoids the sum off + 4, and the first test keeps that
      // subtraction from wrapping.
      if (blob.size() < 4 || off > blob.size() - 4) {
        throw malformed(std::string("truncated reading ") + label + ": need 4 bytes at " + std::to_string(off) +
                        ", have " + std::to_string(blob.size()));
      }
      lens[j] = read_u32(off);
      off += 4;
    }
    Bytes parts[2];
    for (int j = 0; j < 2; ++j) {
      const char* label = j == 0 ? "key" : "value";
      if (lens[j] > kSnapshotMaxItem) {
        throw malformed(std::string(label) + " length " + std::to_string(lens[j]) + " exceeds the " +
                        std::to_string(kSnapshotMaxItem) + "-byte decode budget");
      }
      // off never exceeds the blob size at this point, so the remainder cannot wrap. The check
      // must come before the copy, because the length is read from the blob itself.
      if (lens[j] > blob.size() - off) {
        throw malformed(std::string("truncated reading ") + label + ": need " + std::to_string(lens[j]) + " bytes at " +
                        std::to_string(off) + ", have " + std::to_string(blob.size()));
      }
      parts[j].assign(blob.begin() + static_cast<std::ptrdiff_t>(off),
                      blob.begin() + static_cast<std::ptrdiff_t>(off + lens[j]));
      off += lens[j];
    }
    // A repeated key is an error and does not overwrite the earlier value. The order of entries is
    // not checked on reading.
    if (!out.emplace(std::move(parts[0]), std::move(parts[1])).second) {
      throw malformed("duplicate key at entry " + std::to_string(i));
    }
  }
  // Bytes left over mean that the count and the content disagree, so the blob is refused as a
  // whole.
  if (off != blob.size()) {
    throw malformed(std::to_string(blob.size() - off) + " trailing bytes after " + std::to_string(n) + " entries");
  }
  return out;
}

// A version byte and then the epoch as eight big-endian bytes: epoch 258 becomes 01 00 00 00 00 00
// 00 01 02.
std::vector<std::uint8_t> encode_head_pointer(std::uint64_t epoch) {
  Writer w;
  w.u8(kHeadVersion);
  w.u64(epoch);
  return w.take();
}

std::uint64_t decode_head_pointer(std::span<const std::uint8_t> bytes) {
  // With exactly nine bytes, the u64 read after the version byte cannot run short, so no codec
  // error escapes from here.
  if (bytes.size() != 9) {
    throw err(Kind::HeadMalformed, "cohort group head pointer: malformed (expected 9 bytes, got " +
                                       std::to_string(bytes.size()) + ")");
  }
  if (bytes[0] != kHeadVersion) {
    throw err(Kind::HeadMalformed, "cohort group head pointer: malformed (unsupported head version " +
                                       hex2(bytes[0]) + ")");
  }
  Reader r(bytes.subspan(1));
  return r.u64();
}

// The MLS group id follows from the community id alone, which lets join and restore check that a
// group belongs to the community it is opened for.
std::vector<std::uint8_t> cohort_group_id(std::string_view community_id) {
  Bytes id(kCohortGroupIdPrefix.begin(), kCohortGroupIdPrefix.end());
  id.insert(id.end(), community_id.begin(), community_id.end());
  return id;
}

// --- the group -----------------------------------------------------------------------------

namespace {

// The provider's random source: HMAC-SHA256 in counter mode over a 32-byte seed drawn once from
// the operating system. Shared by the group's copies, so draws never repeat.
RandomFill seeded_random() {
  struct Drbg {
    std::array<std::uint8_t, 32> seed;
    std::uint64_t counter = 0;
    std::mutex mutex;
  };
  auto d = std::make_shared<Drbg>();
  crypto::fill_random(d->seed);
  return [d](std::span<std::uint8_t> out) {
    std::lock_guard lock(d->mutex);
    std::size_t off = 0;
    while (off < out.size()) {
      Writer w;
      // Each block uses up a counter value, even when only part of it is needed. A 40-byte request
      // takes 32 bytes from one block and 8 from the next, and the other 24 are discarded, not
      // kept for later.
      w.u64(d->counter++);
      const auto block = crypto::hmac_sha256(d->seed, w.bytes());
      const std::size_t take = std::min(block.size(), out.size() - off);
      std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(off));
      off += take;
    }
  };
}

// A credential identity as text: bytes that do not form UTF-8 show as U+FFFD.
std::string identity_text(const Bytes& identity) {
  return base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(identity.data()), identity.size()));
}

base::Instant instant_of_millis(std::int64_t ms) { return base::Instant::from_unix_nanos(ms * 1'000'000); }

}  // namespace

// The state behind a CohortGroup. The factories fill it before the object exists; after that its
// changing parts are touched under the group's mutex_.
struct CohortGroup::Record {
  std::string own_key_id;
  RandomFill random;
  // Optional because it is filled in after the Record is made. The factories set it before handing
  // the Record over, and the other methods dereference it without testing.
  std::optional<Group> group;
  Bytes signature_private_key;
  EpochLedger ledger;
  std::map<std::string, base::Instant> member_joins;
  // Keyed by the epoch each commit was built on, which is the epoch the group must reach before it
  // can apply.
  std::map<std::uint64_t, HeldCommit> held_commits;
  // At least 1 after the factories have run. With 0, pruning would delete the snapshot it had just
  // written.
  std::uint64_t retained_epochs = 1;
  MlsStore store;
  // The provider's MLS storage, copied whole into every snapshot.
  mutable std::shared_mutex storage_lock;  // guards `storage`
  StorageMap storage;

  // Copies the group's present state into storage. It must run after a commit is merged and before
  // snapshot(), which would otherwise encode the earlier epoch. Other entries that came with a
  // restored snapshot stay as they are.
  void sync_storage() {
    std::unique_lock lock(storage_lock);
    storage[kStorageGroupKey] = group->save();
    storage[kStorageSignerKey] = signature_private_key;
  }

  Bytes snapshot() const {
    std::shared_lock lock(storage_lock);
    return encode_snapshot(storage);
  }

  // The order is the durability rule: snapshot, ledger, join times, and the head pointer last. If
  // the process stops before the head moves, the old head still names an older, complete snapshot.
  // Moving the head earlier could leave it naming an epoch that was never stored.
  void write_epoch(const std::string& room, std::uint64_t e, const Bytes& snap, const std::string& ledger_text) {
    try {
      save_group_state(store, room, e, snap);
      save_group_state(store, room, kLedgerEpoch, view_of(ledger_text));
      save_member_joins(store, room, member_joins);
      save_group_state(store, room, kHeadPointerEpoch, encode_head_pointer(e));
    } catch (const std::exception& ex) {
      throw state_store(ex);
    }
  }

  void check_epoch(std::uint64_t e) const {
    // Epoch numbers are also slot numbers in the store, and the ledger sits in slot kLedgerEpoch.
    // A group snapshot at that number would overwrite it.
    if (e >= kLedgerEpoch) {
      throw err(Kind::ReservedEpoch, "cohort group reached the reserved head-pointer epoch " +
                                         std::to_string(kHeadPointerEpoch) + "; refusing to persist");
    }
  }

  // The plain form, used by create and join for a group's first write, when there is no earlier
  // epoch to delete.
  void persist_epoch(const std::string& room) {
    const std::uint64_t e = group->epoch();
    check_epoch(e);
    sync_storage();
    const Bytes snap = snapshot();
    write_epoch(room, e, snap, encode_ledger(ledger));
  }

  void persist_epoch_and_prune(const std::string& room) {
    const std::uint64_t e = group->epoch();
    check_epoch(e);
    sync_storage();
    const Bytes snap = snapshot();
    write_epoch(room, e, snap, encode_ledger(ledger));
    // At epoch 10 with 3 retained, epoch 7 is deleted and 8, 9 and 10 remain. That matches the
    // rollback test in apply_remote_commit, which accepts a fork at 8 and refuses one at 7, so
    // change the two together.
    if (e >= retained_epochs) {
      try {
        delete_group_state_epoch(store, room, e - retained_epochs);
      } catch (const std::exception& ex) {
        base::log::warn(kTarget,
                        "cohort MLS snapshot prune failed; retained epochs will exceed the window (FenraEdge#499). "
                        "The current epoch IS durable — this is a storage-growth concern, not a correctness one.",
                        {{"community_id", room}, {"epoch", std::to_string(e - retained_epochs)}, {"error", ex.what()}});
      }
    }
  }

  // Call this after the merge: pre_epoch is the epoch the commit was built on, while pruning goes
  // by the group's new epoch. The returned claim must be the one placed in the outbox and given to
  // the caller, so that all members compare the same values.
  CommitClaim record_local_commit(std::uint64_t pre_epoch, CommitIntent intent, std::int64_t now) {
    CommitClaim claim{own_key_id, now};
    ledger.claims[pre_epoch] = claim;
    ledger.intents[pre_epoch] = std::move(intent);
    prune_ledger(ledger, group->epoch(), retained_epochs);
    return claim;
  }

  void put_outbox(const Bytes& commit, const std::optional<Bytes>& welcome, std::vector<std::string> recipients,
                  const CommitClaim& claim) {
    // The outbox is keyed by the epoch the commit leads to, while claims and intents are keyed by
    // the epoch it started from. A commit made at epoch 4 is found in claims[4], intents[4] and
    // outbox[5].
    if (!commit.empty()) ledger.outbox[group->epoch()] = OutboxEntry{commit, welcome, claim, std::move(recipients)};
  }
};

CohortGroup::CohortGroup(std::string community_id, std::unique_ptr<Record> record)
    : community_id_(std::move(community_id)), record_(std::move(record)) {}
// Defined here because unique_ptr needs the complete Record to destroy it, and Record is completed
// only in this file.
CohortGroup::~CohortGroup() = default;

namespace {

// The signature key must already be in the Record, since it is copied into the identity. Validity
// runs from 3,600 seconds before now, to allow for clocks that lag, to 7,257,600 seconds after,
// which is 84 days; the start is clamped at zero.
MemberIdentity own_identity(const CohortGroup::Record& r, std::int64_t now_ms) {
  MemberIdentity who;
  who.identity.assign(r.own_key_id.begin(), r.own_key_id.end());
  who.signature_private_key = r.signature_private_key;
  const std::int64_t now_s = now_ms / 1000;
  who.not_before = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_s - 3600));
  who.not_after = static_cast<std::uint64_t>(now_s + 7'257'600);
  who.capabilities.cipher_suites = {0x0001, 0x0002, 0x0003, kCohortCiphersuite};
  return who;
}

// create and join must agree on these settings, so both take them from here. restore passes none,
// as Group::load works from the saved state.
GroupConfig cohort_config() {
  GroupConfig c;
  // merge_remote_commit refuses commits sent as PublicMessage, so this must stay on for members to
  // accept each other's commits.
  c.encrypt_handshake = true;
  c.padding = 0;
  c.out_of_order_tolerance = 5;
  c.maximum_forward_distance = 1000;
  return c;
}

}  // namespace

std::shared_ptr<CohortGroup> CohortGroup::create(MlsStore store, std::string community_id, std::string own_key_id,
                                                 std::uint64_t retained_epochs) {
  auto r = std::make_unique<Record>();
  r->own_key_id = std::move(own_key_id);
  r->random = seeded_random();
  r->store = std::move(store);
  r->retained_epochs = std::max<std::uint64_t>(1, retained_epochs);
  const std::int64_t now = now_millis();
  try {
    // Draws the member's 32-byte signing key. This must come before own_identity, which copies the
    // key into the new group's first leaf.
    r->signature_private_key.resize(32);
    r->random(r->signature_private_key);
  } catch (const std::exception& e) {
    throw err(Kind::CreateFailed, std::string("MLS cohort group creation failed: own signature key: ") + e.what());
  }
  try {
    r->group.emplace(Group::create(kCohortCiphersuite, cohort_group_id(community_id), own_identity(*r, now),
                                   cohort_config(), r->random));
  } catch (const MlsError& e) {
    throw err(Kind::CreateFailed, std::string("MLS cohort group creation failed: create the MLS group: ") + e.what());
  }
  // The creation claim is not tied to an epoch. If the join times are ever missing, restore uses
  // it to date this member.
  r->ledger.creation = CommitClaim{r->own_key_id, now};
  r->member_joins[r->own_key_id] = instant_of_millis(now);
  r->persist_epoch(community_id);
  return std::shared_ptr<CohortGroup>(new CohortGroup(std::move(community_id), std::move(r)));
}

namespace {

// mint_cohort_key_material writes these entries and bundle_of reads them back, while
// pending_key_package needs only the first. Changing a name would make stored pending joins
// unreadable.
const Bytes kPendingKeyPackageKey{'m', 'l', 's', '/', 'k', 'e', 'y', '_', 'p', 'a', 'c', 'k', 'a', 'g', 'e'};
const Bytes kPendingInitKey{'m', 'l', 's', '/', 'i', 'n', 'i', 't', '_', 'k', 'e', 'y'};
const Bytes kPendingEncryptionKey{'m', 'l', 's', '/', 'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n', '_', 'k', 'e', 'y'};

// The storage entry of a signature key pair, looked up by its public key.
Bytes signature_entry(View public_key) {
  static constexpr std::string_view kPrefix = "mls/signature_key/";
  Bytes key(kPrefix.begin(), kPrefix.end());
  key.insert(key.end(), public_key.begin(), public_key.end());
  return key;
}

std::string byte_list(View bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// The KeyPackage bundle a pending join keeps, read back out of its storage snapshot.
KeyPackageBundle bundle_of(const PendingJoin& material) {
  const StorageMap storage = decode_snapshot(material.state);
  // Returns a reference into storage, which lives until the function ends; the bundle fields below
  // take copies.
  const auto entry = [&](const Bytes& key) -> const Bytes& {
    const auto it = storage.find(key);
    if (it == storage.end()) {
      throw err(Kind::WelcomeStage, "MLS cohort Welcome could not be staged: the pending-join material holds no " +
                                        std::string(key.begin(), key.end()));
    }
    return it->second;
  };
  KeyPackageBundle bundle;
  bundle.message = entry(kPendingKeyPackageKey);
  bundle.init_private_key = entry(kPendingInitKey);
  bundle.encryption_private_key = entry(kPendingEncryptionKey);
  // The signing key is looked up by the public key held beside the blob, so a blob paired with the
  // wrong signer_key ends in SignerMissing.
  const auto signer = storage.find(signature_entry(material.signer_key));
  if (signer == storage.end()) {
    throw err(Kind::SignerMissing, "cohort group: signature key pair not recoverable from the pending-join material for " +
                                       material.key_id);
  }
  bundle.signature_private_key = signer->second;
  return bundle;
}

}  // namespace

// Makes the two halves of a later join. The KeyPackage message is the half to give to whoever adds
// this member. The PendingJoin must be kept until the Welcome arrives, because its state holds the
// private keys that join needs.
CohortKeyMaterial mint_cohort_key_material(const std::string& key_id) {
  const RandomFill random = seeded_random();
  MemberIdentity who;
  who.identity.assign(key_id.begin(), key_id.end());
  who.signature_private_key.resize(32);
  random(who.signature_private_key);
  const std::int64_t now_s = now_millis() / 1000;
  who.not_before = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_s - 3600));
  who.not_after = static_cast<std::uint64_t>(now_s + 7'257'600);
  who.capabilities.cipher_suites = {0x0001, 0x0002, 0x0003, kCohortCiphersuite};
  KeyPackageBundle bundle;
  Bytes public_key;
  try {
    bundle = make_key_package(kCohortCiphersuite, who, random);
    // Derived from the private key and not stored apart from it, so the entry's name and its
    // content belong to the same pair.
    public_key = suite(kCohortCiphersuite).signature_public_key(who.signature_private_key);
  } catch (const MlsError& e) {
    throw err(Kind::KeyPackageBuild, std::string("MLS KeyPackage could not be built: ") + e.what());
  }
  StorageMap storage;
  storage[kPendingKeyPackageKey] = bundle.message;
  storage[kPendingInitKey] = bundle.init_private_key;
  storage[kPendingEncryptionKey] = bundle.encryption_private_key;
  storage[signature_entry(public_key)] = bundle.signature_private_key;
  return CohortKeyMaterial{PendingJoin{public_key, key_id, encode_snapshot(storage)}, bundle.message};
}

// Answers "nothing there" for an unreadable blob as well as for a missing entry, so a caller can
// probe stored material without handling errors.
std::optional<std::vector<std::uint8_t>> pending_key_package(const PendingJoin& material) {
  try {
    const StorageMap storage = decode_snapshot(material.state);
    const auto it = storage.find(kPendingKeyPackageKey);
    if (it == storage.end()) return std::nullopt;
    return it->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks run from cheap to costly, and nothing is written until all have passed: the message type,
// an existing group, the key material, the Welcome itself and the group id.
std::shared_ptr<CohortGroup> CohortGroup::join(MlsStore store, std::string community_id, const PendingJoin& material,
                                               std::span<const std::uint8_t> welcome, std::uint64_t retained_epochs) {
  try {
    if (decode_mls_message(welcome).wire_format != WireFormat::Welcome) {
      throw err(Kind::NotAWelcome, "expected a Welcome message, got a different MLS content type");
    }
  } catch (const MlsError& e) {
    throw err(Kind::WireDecode, std::string("MLS wire decode failed: ") + e.what());
  }
  std::optional<Bytes> head;
  try {
    head = load_group_state(store, community_id, kHeadPointerEpoch);
  } catch (const std::exception& e) {
    throw state_store(e);
  }
  // A stored head means this community already has a group here. Joining over it would replace its
  // keys and history, so the join is refused and the error names the stored epoch.
  if (head) {
    const std::uint64_t at = decode_head_pointer(*head);
    throw err(Kind::StateExists, "cohort group state already exists for community " + community_id + " at epoch " +
                                     std::to_string(at) + "; refusing to displace it with a join");
  }
  auto r = std::make_unique<Record>();
  r->own_key_id = material.key_id;
  r->random = seeded_random();
  r->store = std::move(store);
  r->retained_epochs = std::max<std::uint64_t>(1, retained_epochs);
  const KeyPackageBundle bundle = bundle_of(material);
  r->signature_private_key = bundle.signature_private_key;
  try {
    r->group.emplace(Group::join(welcome, bundle, cohort_config(), r->random));
  } catch (const MlsError& e) {
    throw err(Kind::WelcomeStage, std::string("MLS cohort Welcome could not be staged: ") + e.what());
  }
  const Bytes derived = cohort_group_id(community_id);
  // A Welcome can be valid and still belong to another group. Comparing ids before the write keeps
  // that group from being stored under this community.
  if (r->group->group_id() != derived) {
    throw err(Kind::WelcomeGroupMismatch, "cohort Welcome is for MLS group " + byte_list(r->group->group_id()) +
                                              ", not the group id derived for community " + community_id + " (" +
                                              byte_list(derived) + ")");
  }
  const base::Instant now = instant_of_millis(now_millis());
  // This member did not see when the others joined, so all of them, itself included, are dated at
  // the present moment.
  for (const auto& m : r->group->members()) r->member_joins[identity_text(m.identity)] = now;
  r->persist_epoch(community_id);
  return std::shared_ptr<CohortGroup>(new CohortGroup(std::move(community_id), std::move(r)));
}

// A missing head pointer returns nullptr, meaning no group is stored. A head whose snapshot is
// missing is an error, so callers can tell a fresh start from damaged state.
std::shared_ptr<CohortGroup> CohortGroup::restore(MlsStore store, std::string community_id,
                                                  std::uint64_t retained_epochs) {
  const auto read = [&](std::uint64_t epoch) {
    try {
      return load_group_state(store, community_id, epoch);
    } catch (const std::exception& e) {
      throw state_store(e);
    }
  };
  const std::optional<Bytes> head_bytes = read(kHeadPointerEpoch);
  if (!head_bytes) return nullptr;
  const std::uint64_t head = decode_head_pointer(*head_bytes);
  const std::optional<Bytes> snap = read(head);
  if (!snap) {
    throw err(Kind::HeadWithoutSnapshot, "cohort group: head points at epoch " + std::to_string(head) +
                                             " but no snapshot is stored for it");
  }
  auto r = std::make_unique<Record>();
  r->storage = decode_snapshot(*snap);
  const auto group_state = r->storage.find(kStorageGroupKey);
  if (group_state == r->storage.end()) {
    throw err(Kind::GroupMissing, "cohort group: snapshot restored but no MLS group found for community " + community_id);
  }
  r->random = seeded_random();
  try {
    r->group.emplace(Group::load(group_state->second, r->random));
  } catch (const MlsError& e) {
    throw err(Kind::RemoteApplyFailed, std::string("MLS cohort remote commit apply failed: load the group: ") + e.what());
  }
  if (r->group->group_id() != cohort_group_id(community_id)) {
    throw err(Kind::GroupMissing, "cohort group: snapshot restored but no MLS group found for community " + community_id);
  }
  const auto signer_missing = [&] {
    return err(Kind::SignerMissing,
               "cohort group: signature key pair not recoverable from snapshot for community " + community_id);
  };
  std::optional<Member> own;
  for (const Member& m : r->group->members()) {
    if (m.leaf_index == r->group->own_leaf_index()) own = m;
  }
  const auto signer = r->storage.find(kStorageSignerKey);
  if (!own || signer == r->storage.end()) throw signer_missing();
  try {
    // Deriving the public key and comparing it with the member's own leaf proves that the stored
    // key can sign for this member. A failure of the derivation itself is reported in the same way
    // as a mismatch.
    if (suite(r->group->cipher_suite()).signature_public_key(signer->second) != own->signature_key) throw signer_missing();
  } catch (const MlsError&) {
    throw signer_missing();
  }
  r->signature_private_key = signer->second;
  const std::string own_id(own->identity.begin(), own->identity.end());
  // The id goes into JSON claims and takes part in tie-breaks between members, so it must be
  // exact; the lossy text form used for join times would not do here.
  if (!json::is_valid_utf8(own_id)) throw malformed("own credential: the identity is not UTF-8");
  r->own_key_id = own_id;
  // A missing ledger is accepted and leaves an empty one.
  if (const std::optional<Bytes> ledger = read(kLedgerEpoch)) {
    r->ledger = decode_ledger(std::string_view(reinterpret_cast<const char*>(ledger->data()), ledger->size()));
  }
  std::vector<std::string> dropped;
  // Outbox keys are resulting epochs, so an entry above the head belongs to a commit whose
  // snapshot never became current. With the head at 5, entry 6 is dropped and entry 5 kept. The
  // cleaned outbox reaches the store with the next commit.
  for (auto it = r->ledger.outbox.upper_bound(head); it != r->ledger.outbox.end();) {
    dropped.push_back(std::to_string(it->first));
    it = r->ledger.outbox.erase(it);
  }
  if (!dropped.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < dropped.size(); ++i) list += (i ? ", " : "") + dropped[i];
    base::log::warn(kTarget,
                    "cohort MLS outbox held commits above the durable head (a crash between the ledger write and "
                    "the head move); dropped — the group will re-commit (FenraEdge#697)",
                    {{"community_id", community_id}, {"head", std::to_string(head)}, {"dropped", list + "]"}});
  }
  std::optional<std::map<std::string, base::Instant>> joins;
  try {
    joins = load_member_joins(store, community_id);
  } catch (const std::exception& e) {
    throw state_store(e);
  }
  if (joins) {
    r->member_joins = std::move(*joins);
  } else {
    const std::int64_t now = now_millis();
    // The best available date for this member: the creation claim, else the earliest claim in the
    // ledger, else now.
    std::int64_t base_ms = now;
    if (r->ledger.creation) {
      base_ms = r->ledger.creation->at_ms;
    } else if (!r->ledger.claims.empty()) {
      base_ms = std::min_element(r->ledger.claims.begin(), r->ledger.claims.end(), [](const auto& a, const auto& b) {
                  return a.second.at_ms < b.second.at_ms;
                })->second.at_ms;
    }
    // Rebuilds missing join times from the ledger. Another member gets the time of the
    // lowest-epoch Add intent that names it and still has a claim; without one it gets the present
    // time. With creation at 1000 and an Add at epoch 3 claimed at 5000, this member is dated 1000
    // and the added one 5000.
    for (const Member& m : r->group->members()) {
      const std::string id = identity_text(m.identity);
      std::int64_t at = now;
      if (id == r->own_key_id) {
        at = base_ms;
      } else {
        for (const auto& [epoch, intent] : r->ledger.intents) {
          if (intent.kind != CommitIntent::Kind::Add || intent.key_id != id) continue;
          const auto claim = r->ledger.claims.find(epoch);
          if (claim == r->ledger.claims.end()) continue;
          at = claim->second.at_ms;
          break;
        }
      }
      r->member_joins[id] = instant_of_millis(at);
    }
    try {
      // Failure here is only logged, because the same values can be worked out again and the group
      // itself has loaded.
      save_member_joins(store, community_id, r->member_joins);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "backfilled member-join map could not be written; kept in memory, the next commit persists "
                      "it (FenraEdge#695)",
                      {{"community_id", community_id}, {"error", e.what()}});
    }
  }
  // Moved only now, since the reads and the backfill above still use the local store.
  r->store = std::move(store);
  r->retained_epochs = std::max<std::uint64_t>(1, retained_epochs);
  return std::shared_ptr<CohortGroup>(new CohortGroup(std::move(community_id), std::move(r)));
}

// The key package is decoded and its suite compared before the lock is taken, so bad input is
// refused without touching the group.
CohortCommit CohortGroup::add_member(const std::string& key_id, std::span<const std::uint8_t> key_package) {
  std::uint16_t suite_id = 0;
  try {
    const MlsMessage m = decode_mls_message(key_package);
    if (m.wire_format != WireFormat::KeyPackage) throw MlsError(MlsError::Kind::Decode, "not a KeyPackage");
    suite_id = std::get<KeyPackage>(m.body).cipher_suite;
  } catch (const MlsError& e) {
    throw err(Kind::WireDecode, std::string("MLS wire decode failed: ") + e.what());
  }
  if (suite_id != kCohortCiphersuite) {
    throw err(Kind::KeyPackageCiphersuite, "key package for " + key_id + " uses ciphersuite " + hex4(suite_id) +
                                               ", cohort groups require " + hex4(kCohortCiphersuite));
  }
  // One reading of the clock serves the claim and the new member's join time, so the two agree.
  const std::int64_t now = now_millis();
  std::lock_guard lock(mutex_);
  Record& r = *record_;
  const std::uint64_t pre = r.group->epoch();
  CommitOutput out;
  try {
    // A member that has been removed can still load its group but must not commit, so this becomes
    // the usual failure of the operation.
    if (!r.group->active()) throw MlsError(MlsError::Kind::State, "this member is no longer in the group");
    out = r.group->commit({Bytes(key_package.begin(), key_package.end())}, {});
  } catch (const MlsError& e) {
    throw err(Kind::AddCommitFailed, std::string("MLS cohort Add commit failed: ") + e.what());
  }
  try {
    r.group->merge_pending_commit();
  } catch (const MlsError& e) {
    throw err(Kind::AddCommitFailed, std::string("MLS cohort Add commit failed: merge the pending commit: ") + e.what());
  }
  if (!out.welcome) throw err(Kind::AddCommitFailed, "MLS cohort Add commit failed: no Welcome was produced");
  CommitIntent intent{CommitIntent::Kind::Add, key_id, Bytes(key_package.begin(), key_package.end())};
  const CommitClaim claim = r.record_local_commit(pre, std::move(intent), now);
  r.member_joins[key_id] = instant_of_millis(now);
  r.put_outbox(out.commit, out.welcome, {key_id}, claim);
  // The commit is returned only once the new epoch and its outbox entry are stored. After a crash,
  // the ledger still holds what has to be sent.
  r.persist_epoch_and_prune(community_id_);
  return CohortCommit{r.group->epoch(), out.commit, out.welcome, claim, {key_id}};
}

CohortCommit CohortGroup::remove_member(const std::string& key_id) {
  const std::int64_t now = now_millis();
  std::lock_guard lock(mutex_);
  Record& r = *record_;
  // MLS removes by leaf position, so the key id is first turned into its current leaf. An id with
  // no leaf is refused before any commit is made.
  const auto leaf = r.group->leaf_of_identity(view_of(key_id));
  if (!leaf) throw err(Kind::MemberNotFound, "member not found in cohort group: " + key_id);
  const std::uint64_t pre = r.group->epoch();
  CommitOutput out;
  try {
    if (!r.group->active()) throw MlsError(MlsError::Kind::State, "this member is no longer in the group");
    out = r.group->commit({}, {*leaf});
  } catch (const MlsError& e) {
    throw err(Kind::RemoveCommitFailed, std::string("MLS cohort Remove commit failed: ") + e.what());
  }
  try {
    r.group->merge_pending_commit();
  } catch (const MlsError& e) {
    throw err(Kind::RemoveCommitFailed, std::string("MLS cohort Remove commit failed: merge the pending commit: ") + e.what());
  }
  const CommitClaim claim = r.record_local_commit(pre, CommitIntent{CommitIntent::Kind::Remove, key_id, {}}, now);
  r.member_joins.erase(key_id);
  // Nobody joins in a removal, so the outbox entry has no Welcome and no recipients.
  r.put_outbox(out.commit, std::nullopt, {}, claim);
  r.persist_epoch_and_prune(community_id_);
  return CohortCommit{r.group->epoch(), out.commit, std::nullopt, claim, {}};
}

// Takes mutex_ itself, so call it without holding the lock. A second commit held for the same
// epoch replaces the first.
void CohortGroup::hold_commit(std::uint64_t epoch, HeldCommit held) {
  std::lock_guard lock(mutex_);
  auto& buffer = record_->held_commits;
  buffer[epoch] = std::move(held);
  // The map is ordered by epoch, so the one dropped has the lowest epoch, which need not be the
  // first to arrive and may be the one just added.
  while (buffer.size() > kHeldCommitCap) {
    const std::uint64_t dropped = buffer.begin()->first;
    buffer.erase(buffer.begin());
    base::log::warn(kTarget,
                    "cohort held-commit buffer overflowed; dropped the oldest held commit — this member cannot "
                    "reach later epochs without re-delivery",
                    {{"community_id", community_id_}, {"dropped_epoch", std::to_string(dropped)},
                     {"cap", std::to_string(kHeldCommitCap)}});
  }
}

namespace {

// The epoch a Commit message was built on, or the cohort error for a message that is not one.
std::uint64_t commit_epoch_of(std::span<const std::uint8_t> bytes) {
  MlsMessage m;
  try {
    m = decode_mls_message(bytes);
  } catch (const MlsError& e) {
    throw err(Kind::WireDecode, std::string("MLS wire decode failed: commit decode: ") + e.what());
  }
  // Both message forms carry the content type and epoch outside the encrypted part, so the epoch
  // can be read without the group's keys and before taking the lock.
  if (const auto* pub = std::get_if<PublicMessage>(&m.body)) {
    if (pub->content.content_type != ContentType::Commit) {
      throw err(Kind::NotACommit, "expected a Commit message, got a different MLS content type");
    }
    return pub->content.epoch;
  }
  if (const auto* priv = std::get_if<PrivateMessage>(&m.body)) {
    if (priv->content_type != ContentType::Commit) {
      throw err(Kind::NotACommit, "expected a Commit message, got a different MLS content type");
    }
    return priv->epoch;
  }
  throw err(Kind::WireDecode, "MLS wire decode failed: not a protocol message: WrongWireFormat");
}

// Processes and merges one Commit of the current epoch; the group moves by one epoch.
void merge_remote_commit(Group& group, std::span<const std::uint8_t> bytes) {
  // Called for its checks alone; the epoch is ignored. Anything that is not a commit throws before
  // the group sees it.
  commit_epoch_of(bytes);
  if (decode_mls_message(bytes).wire_format == WireFormat::PublicMessage) {
    throw err(Kind::RemoteApplyFailed,
              "MLS cohort remote commit apply failed: this group accepts handshake messages only as PrivateMessage");
  }
  Received received;
  try {
    received = group.process(bytes);
  } catch (const MlsError& e) {
    throw err(Kind::RemoteApplyFailed, std::string("MLS cohort remote commit apply failed: ") + e.what());
  }
  if (received.kind != ReceivedKind::Commit) {
    throw err(Kind::NotACommit, "expected a Commit message, got a different MLS content type");
  }
  try {
    group.merge_staged_commit();
  } catch (const MlsError& e) {
    // Drops the staged commit after a failed merge, so that it is not left pending when the next
    // message is processed.
    group.clear_staged_commit();
    throw err(Kind::RemoteApplyFailed, std::string("MLS cohort remote commit apply failed: merge_staged: ") + e.what());
  }
}

// Orders claims by time and then by key id, compared bytewise. At equal times "a" beats "b", and a
// claim is not earlier than itself. Members that see the same two claims therefore pick the same
// winner without exchanging anything more.
bool claim_is_earlier(const CommitClaim& a, const CommitClaim& b) {
  if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
  return std::string_view(a.committer_key_id).compare(b.committer_key_id) < 0;
}

}  // namespace

// The commit's epoch e is compared with the group's epoch c. A later one is held until the group
// gets there, an equal one is applied, and an earlier one is either already settled or a rival to
// the commit this group took at that epoch. A rival with the earlier claim causes a rollback.
RemoteCommitOutcome CohortGroup::apply_remote_commit(std::span<const std::uint8_t> commit,
                                                     const std::optional<CommitClaim>& claim) {
  const std::uint64_t e = commit_epoch_of(commit);
  std::unique_lock lock(mutex_);
  Record& r = *record_;
  const std::uint64_t c = r.group->epoch();
  if (e > c) {
    // hold_commit locks mutex_ itself, so it has to be released first.
    lock.unlock();
    hold_commit(e, HeldCommit{Bytes(commit.begin(), commit.end()), claim});
    return {RemoteCommitOutcome::Kind::Deferred, e + 1, std::nullopt, {}};
  }
  // Taken before any merge, so the end of the method can tell who joined and who left.
  const std::vector<std::string> before = cohort_members_locked();

  if (e < c) {
    const auto rival = r.ledger.claims.find(e);
    // Without two differing claims there is nothing to decide: the sender gave none, none is
    // recorded for the epoch, or it is the same claim delivered again.
    if (!claim || rival == r.ledger.claims.end() || *claim == rival->second) {
      return {RemoteCommitOutcome::Kind::AlreadyApplied, e + 1, std::nullopt, {}};
    }
    if (!claim_is_earlier(*claim, rival->second)) {
      // The rival loses. Returning the recorded claim shows the caller which commit stands.
      return {RemoteCommitOutcome::Kind::Discarded, c, rival->second, {}};
    }
    // With c at 10 and 3 epochs retained, a fork at 8 can be rolled back and one at 7 cannot, as
    // its snapshot has been pruned.
    if (c - e >= r.retained_epochs) {
      throw err(Kind::ForkBeyondWindow, "cohort group fork at epoch " + std::to_string(e) +
                                            " is beyond the rollback window (current " + std::to_string(c) +
                                            ", retained " + std::to_string(r.retained_epochs) +
                                            ") \u2014 re-delivery or a fresh Welcome is the path");
    }
    // Collected before the ledger is cut back below. Intents are recorded only for this member's
    // own commits, so nobody else's changes are proposed again here; the fork epoch itself is
    // included.
    std::vector<CommitIntent> reproposing;
    for (auto it = r.ledger.intents.lower_bound(e); it != r.ledger.intents.end(); ++it) reproposing.push_back(it->second);
    if (!r.held_commits.empty()) {
      base::log::info(kTarget,
                      "rolling back past a fork; held commits chained off the discarded line are dropped "
                      "(re-delivery heals)",
                      {{"community_id", community_id_}, {"dropped", std::to_string(r.held_commits.size())}});
      r.held_commits.clear();
    }
    base::log::info(kTarget,
                    "concurrent commit contest: the earlier claim wins; rolling back and re-proposing (VR 3 "
                    "convergent merge, FenraEdge#604)",
                    {{"community_id", community_id_},
                     {"fork_epoch", std::to_string(e)},
                     {"from_epoch", std::to_string(c)},
                     {"winner", claim->committer_key_id},
                     {"loser", rival->second.committer_key_id},
                     {"reproposing", std::to_string(reproposing.size())}});
    // The snapshot is loaded and checked in local variables first, so a missing or damaged one
    // throws while the group, storage and ledger are still as they were.
    std::optional<Bytes> snap;
    try {
      snap = load_group_state(r.store, community_id_, e);
    } catch (const std::exception& ex) {
      throw state_store(ex);
    }
    if (!snap) {
      throw err(Kind::HeadWithoutSnapshot,
                "cohort group: head points at epoch " + std::to_string(e) + " but no snapshot is stored for it");
    }
    StorageMap storage = decode_snapshot(*snap);
    const auto state = storage.find(kStorageGroupKey);
    const auto signer = storage.find(kStorageSignerKey);
    if (state == storage.end()) {
      throw err(Kind::GroupMissing, "cohort group: snapshot restored but no MLS group found for community " + community_id_);
    }
    std::optional<Group> loaded;
    try {
      loaded.emplace(Group::load(state->second, r.random));
    } catch (const MlsError& ex) {
      throw err(Kind::RemoteApplyFailed, std::string("MLS cohort remote commit apply failed: load the group: ") + ex.what());
    }
    if (signer == storage.end()) {
      throw err(Kind::SignerMissing,
                "cohort group: signature key pair not recoverable from snapshot for community " + community_id_);
    }
    {
      std::unique_lock storage_lock(r.storage_lock);
      r.storage = std::move(storage);
    }
    r.group = std::move(loaded);
    r.signature_private_key = r.storage.at(kStorageSignerKey);
    // Claims and intents at the fork epoch belong to the losing line and go. The outbox is keyed
    // by resulting epoch: with the fork at 5, entry 6 goes, while entry 5 came from the commit at
    // epoch 4 and stays.
    std::erase_if(r.ledger.claims, [&](const auto& entry) { return entry.first >= e; });
    std::erase_if(r.ledger.intents, [&](const auto& entry) { return entry.first >= e; });
    std::erase_if(r.ledger.outbox, [&](const auto& entry) { return entry.first > e; });
    merge_remote_commit(*r.group, commit);
    // Records the winner's claim, so a third rival for this epoch is measured against it.
    r.ledger.claims[e] = *claim;
    prune_ledger(r.ledger, r.group->epoch(), r.retained_epochs);
    r.persist_epoch_and_prune(community_id_);
    // The rolled-back state is stored by now. add_member, remove_member, rotate and the queries
    // below each take mutex_ themselves, so it must be free.
    lock.unlock();

    RemoteCommitOutcome out{RemoteCommitOutcome::Kind::Superseded, 0, std::nullopt, {}};
    for (const CommitIntent& intent : reproposing) {
      // Read again for each intent, since the winning commit or the previous proposal may have
      // changed the members. An Add of someone already present and a Remove of someone already
      // gone are skipped, while a Rotate is always repeated.
      const std::vector<std::string> members = cohort_group_members();
      const bool member = std::find(members.begin(), members.end(), intent.key_id) != members.end();
      switch (intent.kind) {
        case CommitIntent::Kind::Add:
          if (!member) out.reproposed.push_back(add_member(intent.key_id, intent.key_package));
          break;
        case CommitIntent::Kind::Remove:
          if (member) out.reproposed.push_back(remove_member(intent.key_id));
          break;
        case CommitIntent::Kind::Rotate:
          out.reproposed.push_back(rotate());
          break;
      }
    }
    out.epoch = current_epoch();
    return out;
  }

  merge_remote_commit(*r.group, commit);
  // With no claim given, none is recorded, and a later rival for this epoch will be answered as
  // AlreadyApplied.
  if (claim) r.ledger.claims[e] = *claim;
  // Applies held commits for as long as one fits the new epoch. After the commit for 5 the group
  // is at 6; a commit held for 6 takes it to 7, and the loop stops if none is held for 7.
  while (true) {
    const std::uint64_t d = r.group->epoch();
    const auto held = r.held_commits.find(d);
    if (held == r.held_commits.end()) break;
    HeldCommit next = std::move(held->second);
    // Taken out before the attempt, so a commit that fails is not tried again on the next call.
    r.held_commits.erase(held);
    try {
      merge_remote_commit(*r.group, next.commit);
      if (next.claim) r.ledger.claims[d] = *next.claim;
    } catch (const std::exception& ex) {
      base::log::warn(kTarget, "held cohort commit failed to apply when its turn came; dropped",
                      {{"community_id", community_id_}, {"epoch", std::to_string(d)}, {"error", ex.what()}});
      // Later held commits build on the one that failed, so they cannot apply now and stay in the
      // buffer.
      break;
    }
  }
  prune_ledger(r.ledger, r.group->epoch(), r.retained_epochs);
  // One time dates the members who joined through this commit and through the held ones after it:
  // the sender's claim, or the present if there was none.
  const CommitClaim local = claim_or_local(claim, r.own_key_id);
  const base::Instant joined = instant_of_millis(local.at_ms);
  const std::vector<std::string> after = cohort_members_locked();
  for (const auto& id : after) {
    // emplace leaves an existing time alone, so a join date already recorded is not overwritten.
    if (std::find(before.begin(), before.end(), id) == before.end()) r.member_joins.emplace(id, joined);
  }
  std::erase_if(r.member_joins, [&](const auto& entry) {
    return std::find(after.begin(), after.end(), entry.first) == after.end();
  });
  // One write covers the whole run of commits, at the final epoch.
  r.persist_epoch_and_prune(community_id_);
  return {RemoteCommitOutcome::Kind::Applied, r.group->epoch(), std::nullopt, {}};
}

// A commit without additions or removals: the members stay the same, while the epoch and this
// member's own key material move on.
CohortCommit CohortGroup::rotate() {
  const std::int64_t now = now_millis();
  std::lock_guard lock(mutex_);
  Record& r = *record_;
  const std::uint64_t pre = r.group->epoch();
  CommitOutput out;
  try {
    if (!r.group->active()) throw MlsError(MlsError::Kind::State, "this member is no longer in the group");
    out = r.group->commit({}, {});
  } catch (const MlsError& e) {
    throw err(Kind::RotateFailed, std::string("MLS cohort rotate failed: ") + e.what());
  }
  try {
    r.group->merge_pending_commit();
  } catch (const MlsError& e) {
    throw err(Kind::RotateFailed, std::string("MLS cohort rotate failed: merge_pending_commit: ") + e.what());
  }
  const CommitClaim claim = r.record_local_commit(pre, CommitIntent{CommitIntent::Kind::Rotate, {}, {}}, now);
  r.put_outbox(out.commit, out.welcome, {}, claim);
  r.persist_epoch_and_prune(community_id_);
  return CohortCommit{r.group->epoch(), out.commit, out.welcome, claim, {}};
}

// The caller must hold mutex_. It is separate from cohort_group_members so that
// apply_remote_commit can use it while holding the lock.
std::vector<std::string> CohortGroup::cohort_members_locked() const {
  return group_member_identities(*record_->group);
}

std::uint64_t CohortGroup::current_epoch() const {
  std::lock_guard lock(mutex_);
  return record_->group->epoch();
}

std::vector<std::string> CohortGroup::cohort_group_members() const {
  std::lock_guard lock(mutex_);
  return cohort_members_locked();
}

std::map<std::string, base::Instant> CohortGroup::member_times() const {
  std::lock_guard lock(mutex_);
  return record_->member_joins;
}

// The secret belongs to the current epoch, so the same label gives a different value after the
// next commit. Members agree on it only while they are at the same epoch.
std::vector<std::uint8_t> CohortGroup::export_secret_32(std::string_view label) const {
  std::lock_guard lock(mutex_);
  Bytes out;
  try {
    out = record_->group->export_secret(label, {}, 32);
  } catch (const MlsError& e) {
    throw err(Kind::ExporterFailed, std::string("MLS exporter_secret derivation failed: ") + e.what());
  }
  if (out.size() != 32) {
    throw err(Kind::ExporterFailed, "MLS exporter_secret derivation failed: expected 32 bytes, got " +
                                        std::to_string(out.size()));
  }
  return out;
}

// Changes with each epoch, as it is an exported secret under a fixed label.
std::vector<std::uint8_t> CohortGroup::derive_scope_destination() const {
  return export_secret_32(kScopeDestinationLabel);
}

// Returns a copy, so the caller sees one moment and cannot alter the stored ledger.
EpochLedger CohortGroup::ledger() const {
  std::lock_guard lock(mutex_);
  return record_->ledger;
}

std::size_t CohortGroup::held_commit_count() const {
  std::lock_guard lock(mutex_);
  return record_->held_commits.size();
}

// Needs no lock because the value is set before the group object is built and does not change
// afterwards.
std::uint64_t CohortGroup::retained_epochs() const { return record_->retained_epochs; }

}  // namespace fenra::edge::mls
