// The secrets service over SQLite and PostgreSQL: master-key lookup, direct encryption, the
// access log, the filter catalog, listing and statistics, and detection with placeholders.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

#include "engine/tests/secrets/secrets_backends_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/postgres/area_stores.hpp"

namespace fenra::engine::secrets::test {
namespace {

namespace sec = store::secrets;
using sec::SecretsError;

// What a call throws, or fails the test.
SecretsError error_of(const std::function<void()>& call) {
  // Only SecretsError is caught. Another exception type leaves this function and is reported by
  // googletest as a failure of the calling test.
  try {
    call();
  } catch (const SecretsError& error) {
    return error;
  }
  ADD_FAILURE() << "no SecretsError";
  return SecretsError::internal("none");
}

// substr cuts the count down to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Stands in for the hardware source with a fixed key and counts how often it is asked, so a test
// can tell a derivation from a cached key.
class CountingHardware final : public HardwareMasterSource {
 public:
  Derived derive(std::string_view context, bool create) const override {
    ++calls;
    EXPECT_EQ(context, "secrets-store-master-v1");
    // The key lookup derives a recorded hardware master again; minting would replace its seed.
    EXPECT_FALSE(create);
    Derived out;
    out.key.fill(0x5a);
    out.descriptor =
        "hardware-blob-storage seed=fenralens-secrets-seed context=" + std::string(context);
    return out;
  }
  // derive is const, so the counter has to be mutable to be raised from it.
  mutable std::atomic<int> calls{0};
};

using SecretsService_ = SecretsBackendTest;

// Walks from no usable key to a usable one: an empty table, a staged row, an active row without
// bytes, and finally an active row whose bytes are held.
TEST_P(SecretsService_, MasterKeyLookupRefusesWhatCannotSeal) {
  const std::string ref = crypto::random_uuid_v4();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    SecretsError::Kind kind;
    std::string text;
  };
  // The cases build on each other, since no row is removed between them. The third finds the
  // staged row of the second still there and must pass over it.
  const Case cases[] = {
      {"empty table", [] {}, SecretsError::Kind::Crypto,
       "crypto: no active master key. Initialize via rotate_master_key first."},
      {"staged rows are never active", [&] { add_key_row(ref + "-staged", "software", false); },
       SecretsError::Kind::Crypto,
       "crypto: no active master key. Initialize via rotate_master_key first."},
      {"software key held by no one", [&] { add_key_row(ref, "software"); },
       SecretsError::Kind::Crypto,
       "crypto: active master key " + ref +
           " has no in-memory bytes \u2014 restart cleared the in-process key store"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // direct_encrypt is a convenient probe, because it needs the active master key before it can
    // seal.
    const SecretsError error = error_of([&] { service_->direct_encrypt("x"); });
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    EXPECT_EQ(error.what(), c.text) << c.name;
  }
  EXPECT_EQ(error_of([&] { service_->direct_encrypt("x"); }).code(), "secrets_crypto");
  // A second active row is refused by the one-active index itself.
  EXPECT_ANY_THROW(add_key_row(ref + "-second", "software"));

  // Held bytes make the row usable; a staged row written after it never displaces it.
  MasterKeyBytes bytes;
  // The two fills differ so that the comparison below can tell the replacement, 0x02, from the
  // bytes held first.
  bytes.fill(0x01);
  store_software_key(ref, bytes);
  bytes.fill(0x02);
  store_software_key(ref, bytes);  // replaces what was held
  add_key_row(ref + "-later", "software", false);
  const ActiveMasterKey active = service_->active_master_key();
  EXPECT_EQ(active.key_ref, ref);
  EXPECT_EQ(active.bytes, bytes);
  forget_software_key(ref);
  forget_software_key(ref);  // a name no longer held: nothing happens
  EXPECT_FALSE(lookup_software_key(ref));
}

// A hardware row holds no key bytes, so the first lookup has to go through the hardware source;
// the result is then kept in the same process-wide table as software keys.
TEST_P(SecretsService_, HardwareKeyIsDerivedOnceThenServedFromMemory) {
  const std::string ref = crypto::random_uuid_v4();
  add_key_row(ref, "hardware");

  // The fixture's service was built without a hardware source, and nothing has cached the key yet,
  // so the row exists but cannot be used.
  const SecretsError unavailable = error_of([&] { service_->active_master_key(); });
  EXPECT_EQ(unavailable.code(), "secrets_hw_unavailable");
  EXPECT_TRUE(
      std::string_view(unavailable.what()).ends_with(" \u2014 keeping the software master key"));

  auto hardware = std::make_shared<CountingHardware>();
  SecretsService with_hardware(store_, hardware);
  const ActiveMasterKey first = with_hardware.active_master_key();
  const ActiveMasterKey second = with_hardware.active_master_key();
  // Two lookups and one derivation: the second was answered from memory.
  EXPECT_EQ(hardware->calls.load(), 1);
  EXPECT_EQ(first.key_kind, "hardware");
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(first.bytes[0], 0x5a);
  // Now cached for the whole process: a service without a source opens with it too.
  EXPECT_EQ(service_->direct_decrypt(with_hardware.direct_encrypt("held")), "held");
  // The cached key belongs to the process rather than to either service, so it would stay behind
  // for later tests.
  forget_software_key(ref);
}

// Covers the direct form, which is base64 over salt, nonce and sealed bytes, together with the log
// rows that its use leaves behind.
TEST_P(SecretsService_, DirectEncryptionRoundTripsAndLogsWithoutSecret) {
  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x11);

  const std::string empty = service_->direct_encrypt("");
  // Even an empty text carries 32 bytes of salt, 12 of nonce and 16 of tag, which is 60 bytes or
  // 80 base64 characters.
  EXPECT_EQ(empty.size(), 80u);
  EXPECT_EQ(service_->direct_decrypt(empty), "");
  const std::string sealed = service_->direct_encrypt("p\u00e4ssw\u00f6rd");
  // Salt and nonce are drawn anew for each call, so sealing the same text twice gives two
  // different forms.
  EXPECT_NE(sealed, service_->direct_encrypt("p\u00e4ssw\u00f6rd"));
  EXPECT_EQ(service_->direct_decrypt(sealed), "p\u00e4ssw\u00f6rd");

  const auto logs = store_->get_access_logs(std::nullopt, 10);
  // Three encryptions and two decryptions have succeeded so far. The newest comes first, so entry
  // 0 is the last decryption and entry 1 the extra encryption made for the comparison.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].operation, sec::AccessOperation::Decrypt);
  EXPECT_EQ(logs[0].purpose, "direct decrypt");
  EXPECT_EQ(logs[1].operation, sec::AccessOperation::Encrypt);
  for (const auto& entry : logs) {
    EXPECT_EQ(entry.accessor, "direct");
    // A direct call stores no secret, so there is no UUID to log.
    EXPECT_FALSE(entry.secret_uuid);
    EXPECT_TRUE(entry.success);
  }

  // Short and altered forms fail without a log row.
  const auto decoded = base::base64_decode(sealed);
  // Salt and nonce take 32 + 12 = 44 bytes. With 43 the length check refuses the form; with 44 it
  // passes, but no room is left for a tag and the decryption itself fails.
  const std::vector<std::uint8_t> b43(decoded.begin(), decoded.begin() + 43);
  const std::vector<std::uint8_t> b44(decoded.begin(), decoded.begin() + 44);
  EXPECT_EQ(
      std::string(error_of([&] { service_->direct_decrypt(base::base64_encode(b43)); }).what()),
      "invalid argument: ciphertext too short: 43 bytes");
  const SecretsError open44 = error_of([&] { service_->direct_decrypt(base::base64_encode(b44)); });
  EXPECT_EQ(open44.kind(), SecretsError::Kind::Crypto);
  EXPECT_TRUE(starts_with(open44.what(), "crypto: aes-gcm decrypt: "));
  // One byte is altered in each region. The plaintext is 10 bytes in UTF-8, so the form has 70
  // bytes: salt 0 to 31, nonce 32 to 43, body 44 to 53, tag 54 to 69. An altered salt fails
  // because it leads to a different derived key.
  for (std::size_t byte : {0ul, 40ul, 50ul, decoded.size() - 1}) {  // salt, nonce, body, tag
    auto altered = decoded;
    altered[byte] ^= 0x01;
    EXPECT_EQ(error_of([&] { service_->direct_decrypt(base::base64_encode(altered)); }).kind(),
              SecretsError::Kind::Crypto)
        << byte;
  }
  EXPECT_TRUE(starts_with(error_of([&] { service_->direct_decrypt("not base64!"); }).what(),
                          "invalid argument: base64 decode: "));
  // Still the five rows from before: none of the failed attempts above added one.
  EXPECT_EQ(store_->get_access_logs(std::nullopt, 100).size(), 5u);

  // After a rotation the old form no longer opens: it is always read under the key active now.
  const std::string next = crypto::random_uuid_v4();
  // The old key's bytes are still held at this point, so the refusal below comes from reading
  // under the new key and not from a missing one.
  rotate_to(ref, next, 0x22);
  EXPECT_TRUE(starts_with(error_of([&] { service_->direct_decrypt(sealed); }).what(),
                          "crypto: aes-gcm decrypt: "));
  forget_software_key(ref);
  forget_software_key(next);
}

// A round trip cannot notice a layout change made to sealing and opening alike. A value sealed
// outside the program does.
TEST_P(SecretsService_, DirectFormOpensTheOraclesSealedValue) {
  // Sealed by python3-cryptography (make_sealing_vector.py) under master key 00..1f.
  const std::string ref = crypto::random_uuid_v4();
  add_key_row(ref, "software");
  MasterKeyBytes master;
  // The typed zero keeps the running value a byte while the array is filled with 00..1f.
  std::iota(master.begin(), master.end(), std::uint8_t{0});
  store_software_key(ref, master);
  EXPECT_EQ(
      service_->direct_decrypt("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktfsye1"
                               "f/YHBX9+hOYmAizz84HCjcGwGrqGcjCjp+Vxaw=="),
      "sk-live-4f9a1c2e");
  forget_software_key(ref);
}

// Covers the log as a caller queries it: by UUID in several spellings, by limit, in order, and as
// JSON.
TEST_P(SecretsService_, AccessLogQueriesByUuidFormNewestFirstAndCapped) {
  const std::string uuid = "3f2c7a9e-1b4d-4e8f-9a6c-0d1e2f3a4b5c";
  // Rows 0 and 2 carry the UUID and row 1 does not, so a query by UUID must return agent-2 and
  // agent-0 and leave agent-1 out.
  for (int i = 0; i < 3; ++i) {
    sec::AccessLogRecord record;
    record.accessor = "agent-" + std::to_string(i);
    record.operation = i == 2 ? sec::AccessOperation::Recall : sec::AccessOperation::Store;
    record.secret_uuid = i == 1 ? std::nullopt : std::optional<std::string>(uuid);
    record.success = true;
    record.trace_id = "trace";
    store_->record_secret_access(record);
  }
  // A limit of 0 means no rows, not an unlimited query.
  EXPECT_TRUE(store_->get_access_logs(std::nullopt, 0).empty());
  // The same UUID in plain, braced upper-case, unhyphenated and URN form. All four must reach the
  // rows that were logged under the plain form.
  for (const std::string& form :
       {uuid, std::string("{3F2C7A9E-1B4D-4E8F-9A6C-0D1E2F3A4B5C}"),
        std::string("3f2c7a9e1b4d4e8f9a6c0d1e2f3a4b5c"), "urn:uuid:" + uuid}) {
    const auto rows = store_->get_access_logs(form, 10);
    ASSERT_EQ(rows.size(), 2u) << form;
    EXPECT_EQ(rows[0].accessor, "agent-2") << form;  // later append first
    EXPECT_EQ(rows[0].operation, sec::AccessOperation::Recall);
    EXPECT_EQ(rows[1].accessor, "agent-0");
    EXPECT_EQ(rows[0].secret_uuid, uuid);
    // log_id grows with each append, which gives rows written within the same instant a definite
    // order.
    EXPECT_GT(rows[0].log_id, rows[1].log_id);
  }
  const SecretsError bad = error_of([&] { store_->get_access_logs("not-a-uuid", 10); });
  EXPECT_EQ(bad.code(), "secrets_invalid_argument");
  EXPECT_TRUE(starts_with(bad.what(), "invalid argument: uuid parse: "));

  // The JSON form a host hands out keeps the members in order.
  const std::string json = base::json::write_compact(
      sec::access_log_entry_json(store_->get_access_logs(std::nullopt, 1)[0]));
  // The database is fresh, so the third append has log_id 3. Fields that were not set appear as
  // null instead of being left out.
  EXPECT_TRUE(starts_with(json, "{\"log_id\":3,\"secret_uuid\":\"" + uuid +
                                    "\",\"accessor\":\"agent-2\",\"operation\":\"recall\","
                                    "\"action_type\":null,\"purpose\":null,\"success\":true,"
                                    "\"error\":null,\"trace_id\":\"trace\",\"thought_id\":null,"
                                    "\"created_at\":\""))
      << json;

  // No query returns more than 10000 rows.
  exec(sqlite_ ? "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
                 "INSERT INTO fenralens_secrets_access_log (accessor, operation, success) "
                 "SELECT 'bulk', 'store', 1 FROM n"
               : "INSERT INTO fenralens_secrets.access_log (accessor, operation, success) "
                 "SELECT 'bulk', 'store', TRUE FROM generate_series(1, 10001)");
  const auto capped = store_->get_access_logs(std::nullopt, 50000);
  // The 3 earlier rows and 10001 bulk rows make 10004, so a limit of 50000 is cut by the cap and
  // not by a lack of rows.
  ASSERT_EQ(capped.size(), 10000u);
  EXPECT_GT(capped.front().log_id, capped.back().log_id);
}

// Follows the filter config from its default through updates, a damaged document, and requests
// that do not decode.
TEST_P(SecretsService_, FilterConfigVersionsAndDefault) {
  // No row exists yet, so the store answers with a default: version 0 and an empty object.
  const sec::FilterConfig fresh = store_->get_filter_config();
  EXPECT_EQ(fresh.config_id, "global");
  EXPECT_EQ(fresh.config_value, base::json::Value(base::json::Object{}));
  EXPECT_EQ(fresh.version, 0);
  EXPECT_EQ(fresh.updated_by, "default");

  EXPECT_EQ(store_->update_filter_config("global", base::json::parse("{\"patterns\":[]}"), "a")
                .new_version,
            1);
  EXPECT_EQ(
      store_->update_filter_config("global", base::json::parse("[1,\"two\"]"), "b").new_version, 2);
  // Versions are counted per config_id, so "staging" starts at 1 although "global" has already
  // reached 2.
  EXPECT_EQ(store_->update_filter_config("staging", base::json::parse("{\"patterns\":[]}"), "c")
                .new_version,
            1);
  // Without an argument the read is for "global", so the update of "staging" in between does not
  // show.
  const sec::FilterConfig held = store_->get_filter_config();
  EXPECT_EQ(held.version, 2);
  EXPECT_EQ(held.updated_by, "b");
  EXPECT_EQ(base::json::write_compact(held.config_value), "[1,\"two\"]");
  // The value may be any JSON, even a bare string; its shape is not checked when it is stored.
  EXPECT_EQ(store_->update_filter_config("global", base::json::Value("text"), "b").new_version, 3);
  EXPECT_EQ(base::json::write_compact(store_->get_filter_config().config_value), "\"text\"");
  store_->update_filter_config("global", base::json::parse("[1,\"two\"]"), "b");
  EXPECT_EQ(service_->get_service_stats().counts.active_filters, 2);
  // A config that holds an empty object adds nothing to the active filters, but it is still an
  // update with a time of its own.
  store_->update_filter_config("empty", base::json::Object{}, "d");
  const SecretsServiceStats stats = service_->get_service_stats();
  EXPECT_EQ(stats.counts.active_filters, 2);
  EXPECT_TRUE(stats.counts.last_filter_update);
  // No master key was installed in this test, so the service reports that it cannot encrypt.
  EXPECT_FALSE(stats.encryption_enabled);

  if (sqlite_) {
    // A stored document that is no JSON fails the read, and detection with it, naming the text.
    exec(
        "UPDATE fenralens_secrets_filter_config SET config_value = '{patterns' WHERE config_id "
        "= 'global'");
    // Detection reads the catalog before it needs a key, so it reports the same decoding error
    // although no master key is installed.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { store_->get_filter_config(); },
             [&] { service_->process_incoming_text("x", "m", "agent"); }}) {
      const SecretsError broken = error_of(read);
      EXPECT_EQ(broken.kind(), SecretsError::Kind::Backend);
      EXPECT_TRUE(starts_with(broken.what(), "backend: config_value JSON decode: "));
      EXPECT_TRUE(std::string_view(broken.what()).ends_with(" (raw={patterns)")) << broken.what();
    }
  }

  struct Case {
    const char* request;
    const char* refusal;
  };
  // The first request lacks both fields and must name config_id, which fixes the order of the
  // checks. A repeated field is refused rather than settled by the last value.
  for (const Case& c :
       {Case{"{}", "invalid argument: missing field `config_id`"},
        Case{"{\"config_id\":\"global\"}", "invalid argument: missing field `new_config`"},
        Case{"{\"config_id\":\"a\",\"config_id\":\"b\",\"new_config\":1}",
             "invalid argument: duplicate field `config_id`"}}) {
    EXPECT_STREQ(error_of([&] { decode_filter_update_request(c.request); }).what(), c.refusal)
        << c.request;
  }
}

// Every file of a directory, concatenated.
std::string all_file_bytes(const std::filesystem::path& dir) {
  std::string out;
  // Takes in whatever files lie directly in the directory, so a write-ahead log beside the
  // database is searched too. Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Follows detected secrets from the catalog through sealing to the filtered text, then checks
// repeats, broken catalogs, and that no plaintext reaches the disk.
TEST_P(SecretsService_, DetectionSealsOncePerPlaintextAndLeavesPlaceholders) {
  // An empty catalog never reaches for the master key (none is installed yet).
  for (const char* value : {"{}", "{\"patterns\":[]}", "[\"not an object\"]"}) {
    // Three ways to have no patterns: the member is missing, the list is empty, or the document is
    // not an object. The text comes back unchanged in each case.
    store_->update_filter_config("global", base::json::parse(value), "operator");
    const DetectionResult untouched =
        service_->process_incoming_text("sk-live-aaaa", "m0", "agent");
    EXPECT_EQ(untouched.filtered_text, "sk-live-aaaa") << value;
    EXPECT_TRUE(untouched.refs.empty());
  }

  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x33);
  // The first pattern sets the optional members and the second leaves them out, so the second
  // shows the defaults.
  set_catalog(
      "[{\"pattern_id\":\"p1\",\"regex\":\"sk-live-[0-9a-f]{8}\",\"description\":\"api key\","
      "\"sensitivity\":\"critical\",\"auto_decapsulate_for_actions\":[\"tool\"]},"
      "{\"regex\":\"hunter[0-9]\",\"description\":\"password\"}]");
  const std::string key = "sk-live-0badc0de";
  // The key occurs three times and the password once, yet two references are expected: one for
  // each distinct plaintext.
  const std::string text = "use " + key + " then " + key + ", not hunter2, and again " + key;
  const DetectionResult first = service_->process_incoming_text(text, "m1", "agent-1");
  ASSERT_EQ(first.refs.size(), 2u);
  const sec::SecretReference& api = first.refs[0];
  EXPECT_EQ(api.description, "api key");
  EXPECT_EQ(api.sensitivity, sec::Sensitivity::Critical);
  // The catalog's pattern_id, p1, is not what gets recorded; a secret claimed this way is marked
  // "manual".
  EXPECT_EQ(api.detected_pattern, "manual");
  EXPECT_EQ(api.auto_decapsulate_actions, std::vector<std::string>{"tool"});
  // The second pattern names no sensitivity, so it falls back to High.
  EXPECT_EQ(first.refs[1].sensitivity, sec::Sensitivity::High);
  const std::string api_placeholder = "{SECRET:" + api.uuid + ":api key}";
  const std::string pw_placeholder = "{SECRET:" + first.refs[1].uuid + ":password}";
  // Every occurrence is replaced, and the three occurrences of the key share a single placeholder.
  EXPECT_EQ(first.filtered_text, "use " + api_placeholder + " then " + api_placeholder + ", not " +
                                     pw_placeholder + ", and again " + api_placeholder);

  // The same secret later: the same row, uuid and placeholder, logged as already claimed.
  const DetectionResult again = service_->process_incoming_text("again " + key, "m2", "agent-2");
  ASSERT_EQ(again.refs.size(), 1u);
  EXPECT_EQ(again.refs[0].uuid, api.uuid);
  EXPECT_EQ(again.filtered_text, "again " + api_placeholder);
  const auto logs = store_->get_access_logs(api.uuid, 10);
  // One row per call: the three occurrences in the first text were claimed once, not three times.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].purpose, "try_claim_secret already_claimed: api key");
  EXPECT_EQ(logs[0].accessor, "agent-2");
  EXPECT_EQ(logs[1].purpose, "try_claim_secret stored: api key");
  EXPECT_EQ(store_->list_stored_secrets(100, {}).size(), 2u);

  // A bad second pattern ends the call; what the first claimed stays stored.
  set_catalog(
      "[{\"regex\":\"tok_[A-Z]{4}\",\"description\":\"token\"},"
      "{\"regex\":\"(unclosed\",\"description\":\"broken\"}]");
  const SecretsError broken =
      error_of([&] { service_->process_incoming_text("tok_ABCD", "m3", "agent-3"); });
  // The first pattern had already matched and claimed its secret when the second failed to
  // compile, so patterns are compiled one after another.
  EXPECT_EQ(broken.kind(), SecretsError::Kind::Internal);
  EXPECT_TRUE(
      starts_with(broken.what(), "internal: filter pattern regex compile (description=broken): "));
  // The token is the third row. The failed call does not undo the claim made before the error.
  EXPECT_EQ(store_->list_stored_secrets(100, {}).size(), 3u);

  set_catalog("[{\"description\":\"no regex\"}]");
  EXPECT_EQ(std::string(error_of([&] { service_->process_incoming_text("x", "m4", "a"); }).what()),
            "internal: filter config patterns decode (config_id=global): missing field `regex`");

  // Neither the database nor its log holds a plaintext: only sealed bytes and placeholders.
  if (postgres_) {
    auto conn = scratch_->connect();
    for (const std::string& secret : {key, std::string("hunter2"), std::string("tok_ABCD")}) {
      const store::postgres::PgParam param[] = {secret};
      // Each row is searched as text, and encrypted_value also as raw bytes, because the text form
      // of a bytea column would not show a plaintext inside it. The underscore in tok_ABCD is a
      // LIKE wildcard, which can only widen the search.
      const auto found = conn.exec(
          "SELECT (SELECT COUNT(*) FROM fenralens_secrets.secrets s WHERE s::text LIKE '%' || $1 "
          "|| '%' OR position(convert_to($1, 'UTF8') IN s.encrypted_value) > 0)::bigint + "
          "(SELECT COUNT(*) FROM fenralens_secrets.access_log a WHERE a::text LIKE '%' || $1 || "
          "'%')::bigint",
          param);
      EXPECT_EQ(found.int64(0, 0), 0) << secret;
    }
  }
  if (sqlite_) {
    // The checkpoint copies write-ahead log pages into the database file, so the search below
    // reads what was really stored.
    sqlite_->writer()->run(
        [](store::sqlite::Connection& c) { c.execute_batch("PRAGMA wal_checkpoint(FULL)"); });
    const std::string bytes = all_file_bytes(dir_);
    EXPECT_NE(bytes.find("fenralens_secrets_secrets"), std::string::npos);  // we read the db
    for (const std::string& secret : {key, std::string("hunter2"), std::string("tok_ABCD")}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
  }
  forget_software_key(ref);
}

// A pattern that matches nothing but empty text still has to give a finite result: one claimed
// secret and one placeholder per position.
TEST_P(SecretsService_, EmptyMatchIsClaimedAndPlacedBetweenEveryCharacter) {
  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x44);
  set_catalog("[{\"regex\":\"x*\",\"description\":\"e\"}]");
  const DetectionResult result = service_->process_incoming_text("ab", "m", "agent");
  ASSERT_EQ(result.refs.size(), 1u);
  const std::string p = "{SECRET:" + result.refs[0].uuid + ":e}";
  // The text "ab" has three empty matches: before a, between a and b, and after b. They share one
  // plaintext, so one UUID appears three times.
  EXPECT_EQ(result.filtered_text, p + "a" + p + "b" + p);
  forget_software_key(ref);
}

// Claims three times with two distinct plaintexts, then checks how listing, filters and statistics
// count them.
TEST_P(SecretsService_, ListingFiltersAndStatistics) {
  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x55);
  const base::Instant before = base::Instant::now();
  service_->try_claim_secret("alpha-secret", "a", sec::Sensitivity::Low, {}, "agent");
  service_->try_claim_secret("beta-secret", "b", sec::Sensitivity::High, {"speak", "tool"},
                             "agent");
  // The second claim of alpha brings a new description and sensitivity, but the row from the first
  // claim stays as it was.
  service_->try_claim_secret("alpha-secret", "a2", sec::Sensitivity::Critical, {}, "agent");

  const auto all = store_->list_stored_secrets(100, {});
  ASSERT_EQ(all.size(), 2u);
  // The repeated claim does not move alpha to the front either, as its row keeps the time of the
  // first claim.
  EXPECT_EQ(all[0].description, "b");  // newest first
  EXPECT_EQ(all[0].auto_decapsulate_actions, (std::vector<std::string>{"speak", "tool"}));
  EXPECT_EQ(store_->list_stored_secrets(0, {}).size(), 0u);
  EXPECT_EQ(store_->list_stored_secrets(1, {}).size(), 1u);

  struct Case {
    const char* filter;
    std::size_t rows;
  };
  // The bound lies a minute back, so rounding of the stored times cannot push a row across it; the
  // future bound is an hour ahead.
  const std::string after_text = base::format_rfc3339(base::Instant{before.seconds - 60, 0});
  const std::string future = base::format_rfc3339(base::Instant{before.seconds + 3600, 0});
  // Several conditions in one filter must all hold. An unknown member is ignored, while the values
  // refused below are errors.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{\"sensitivity\":\"low\"}", 1},
      {"{\"sensitivity\":\"critical\"}", 0},  // the second claim of alpha kept the first row
      {"{\"pattern\":\"manual\",\"sensitivity\":\"high\"}", 1},
      {"{\"source_message_id\":\"m\"}", 0},
      {"{\"created_after\":\"" + after_text + "\"}", 2},
      {"{\"created_after\":\"" + future + "\"}", 0},
      {"{\"created_before\":\"" + future + "\",\"unknown\":1}", 2},
  };
  for (const auto& [filter, rows] : cases) {
    EXPECT_EQ(store_->list_stored_secrets(100, sec::decode_list_filter(filter)).size(), rows)
        << filter;
  }
  // An unknown sensitivity, a repeated member, an empty text and a document that is not an object
  // are refused instead of being read as no filter.
  for (const char* refused :
       {"{\"sensitivity\":\"extreme\"}", "{\"pattern\":\"a\",\"pattern\":\"b\"}", "", "[]"}) {
    EXPECT_EQ(error_of([&] { sec::decode_list_filter(refused); }).code(),
              "secrets_invalid_argument")
        << refused;
  }
  // No listing carries sealed material.
  const std::string listed = base::json::write_compact(sec::secret_reference_json(all[0]));
  EXPECT_EQ(listed.find("salt"), std::string::npos);
  EXPECT_EQ(listed.find("key_ref"), std::string::npos);

  const std::string next = crypto::random_uuid_v4();
  rotate_to(ref, next, 0x66);
  const SecretsServiceStats stats = service_->get_service_stats();
  EXPECT_EQ(stats.counts.total_secrets, 2);
  // Three claims were made for two stored secrets, so this number follows the log rows and not the
  // table of secrets.
  EXPECT_EQ(stats.counts.filter_matches_today, 3);
  // One key has been retired, and each retired key counts as one rotation.
  EXPECT_EQ(stats.counts.rotation_count, 1);
  EXPECT_TRUE(stats.counts.last_rotation);
  // Needs an active row and its held bytes; rotate_to supplied both for the new key.
  EXPECT_TRUE(stats.encryption_enabled);
  EXPECT_FALSE(stats.hardware_key_active);
  // Under the new key the same plaintext is a new secret.
  EXPECT_TRUE(
      service_->try_claim_secret("alpha-secret", "a3", sec::Sensitivity::Low, {}, "x").stored);
  forget_software_key(ref);
  forget_software_key(next);
}

// Times are compared as instants, not as text, so offsets and digits below a millisecond in a
// bound must count.
TEST_P(SecretsService_, ListingBoundsCompareAsInstants) {
  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x57);
  // Four rows at instants the test sets; the first two a sub-millisecond bound apart.
  const char* created[] = {"2025-03-01 08:15:30.123", "2025-03-01 08:15:31.000",
                           "2025-03-02 00:00:00.000", "2025-02-28 23:59:59.999"};
  std::vector<std::string> uuid;
  for (int i = 0; i < 4; ++i) {
    uuid.push_back(service_
                       ->try_claim_secret("listed-" + std::to_string(i), "r" + std::to_string(i),
                                          sec::Sensitivity::Low, {}, "agent")
                       .reference.uuid);
    // The +00 fixes the time as UTC whatever the PostgreSQL session's time zone; the SQLite column
    // holds UTC text without an offset.
    exec("UPDATE " + table("secrets") + " SET created_at = '" + created[i] +
         (sqlite_ ? "" : "+00") + "' WHERE secret_uuid = '" + uuid.back() + "'");
  }
  const auto descriptions = [&](const std::string& filter, std::uint64_t limit = 100) {
    std::vector<std::string> out;
    for (const auto& r : store_->list_stored_secrets(limit, sec::decode_list_filter(filter))) {
      out.push_back(r.description);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // Newest first by created_at, not by insertion: r3 was inserted last but has the earliest time,
  // so the limit of 3 drops it.
  EXPECT_EQ(descriptions("{}", 3), (Names{"r2", "r1", "r0"}));
  // The lower bound is inclusive and the upper one exclusive. With 08:15:30.123Z, r0 is listed by
  // created_after and left out by created_before. The form 09:15:30.123+01:00 names the same
  // instant and gives the same rows.
  const struct {
    const char* filter;
    Names listed;
  } cases[] = {
      {R"({"created_after":"2025-03-01T08:15:30.123Z"})", {"r2", "r1", "r0"}},
      {R"({"created_before":"2025-03-01T08:15:30.123Z"})", {"r3"}},
      {R"({"created_after":"2025-03-01T09:15:30.123+01:00"})", {"r2", "r1", "r0"}},
      // A bound between two milliseconds orders as the instant it names.
      {R"({"created_after":"2025-03-01T08:15:30.1234Z"})", {"r2", "r1"}},
      {R"({"created_before":"2025-03-01T08:15:30.1234Z"})", {"r0", "r3"}},
      {R"({"created_after":"2025-03-01T08:15:30.122999Z"})", {"r2", "r1", "r0"}},
      {R"({"created_after":"2025-03-01T08:15:30.1230004Z"})", {"r2", "r1"}},
      {R"({"created_before":"2025-03-01T08:15:30.1230004Z"})", {"r0", "r3"}},
      {R"({"created_after":"2025-03-01T00:00:00Z","created_before":"2025-03-02T00:00:00Z"})",
       {"r1", "r0"}},
  };
  // With the bound .1234, r0 at .123 lies before it. Cutting the bound to milliseconds would make
  // the two equal and put r0 on the wrong side.
  for (const auto& c : cases) EXPECT_EQ(descriptions(c.filter), c.listed) << c.filter;
  forget_software_key(ref);
}

// Fixes the statistics of an untouched store, down to the member order in the JSON, and then which
// log rows count as matches.
TEST_P(SecretsService_, StatisticsOfAnEmptyStoreAndOfRecentMatches) {
  const SecretsServiceStats empty = service_->get_service_stats();
  EXPECT_EQ(base::json::write_compact(service_stats_json(empty)),
            "{\"total_secrets\":0,\"active_filters\":0,\"filter_matches_today\":0,"
            "\"last_filter_update\":null,\"encryption_enabled\":false,"
            "\"hardware_key_active\":false,\"last_rotation\":null,\"rotation_count\":0}");
  // Only store and recall rows of the last 24 hours count as matches.
  for (const char* operation : {"store", "recall", "retrieve", "forget", "encrypt"}) {
    exec("INSERT INTO " + table("access_log") + " (accessor, operation, success) VALUES ('a', '" +
         operation + "', " + (sqlite_ ? "1" : "TRUE") + ")");
  }
  // This is a store row, an operation that counts, but it is 25 hours old and so falls outside the
  // window.
  exec("INSERT INTO " + table("access_log") +
       " (accessor, operation, success, created_at) VALUES ('a', 'store', " +
       (sqlite_ ? "1, strftime('%Y-%m-%d %H:%M:%f', 'now', '-25 hours')"
                : "TRUE, NOW() - INTERVAL '25 hours'") +
       ")");
  // Seven rows would be too many to expect here: of the six written, the recent store and recall
  // rows remain.
  EXPECT_EQ(service_->get_service_stats().counts.filter_matches_today, 2);
}

// A log row that cannot be read must fail the query with an error that names the bad value, not
// drop out of the result unnoticed.
TEST_P(SecretsService_, AccessLogTimesAreUtcAndAnUnreadableRowFailsTheQuery) {
  // Both statements write the same UTC instant, each in the form its database takes.
  exec("INSERT INTO " + table("access_log") +
       " (accessor, operation, success, created_at) VALUES ('a', 'store', " +
       (sqlite_ ? "1, '2025-03-01 08:15:30.123'" : "TRUE, '2025-03-01 08:15:30.123+00'") + ")");
  EXPECT_EQ(base::format_rfc3339(store_->get_access_logs(std::nullopt, 1).at(0).created_at),
            "2025-03-01T08:15:30.123Z");

  if (sqlite_) {
    exec(
        "INSERT INTO fenralens_secrets_access_log (accessor, operation, success, created_at) "
        "VALUES ('a', 'store', 1, 'yesterday at a quarter past eight')");
    EXPECT_EQ(std::string(error_of([&] { store_->get_access_logs(std::nullopt, 10); }).what()),
              "backend: datetime parse: input contains invalid characters "
              "(raw=yesterday at a quarter past eight)");
    // The row has to go before the next check, because its date would fail the query first and
    // hide the error about the operation.
    exec("DELETE FROM fenralens_secrets_access_log WHERE created_at LIKE 'yesterday%'");
    // A check constraint keeps unknown operations out, so it is switched off for this one insert
    // and on again afterwards in the same batch.
    exec(
        "PRAGMA ignore_check_constraints = ON; INSERT INTO fenralens_secrets_access_log "
        "(accessor, operation, success) VALUES ('a', 'peek', 1); PRAGMA "
        "ignore_check_constraints = OFF");
  } else {
    // PostgreSQL needs the constraint dropped for the same purpose. The change stays inside this
    // test's scratch database.
    exec(
        "ALTER TABLE fenralens_secrets.access_log DROP CONSTRAINT access_log_operation_check; "
        "INSERT INTO fenralens_secrets.access_log (accessor, operation, success) VALUES ('a', "
        "'peek', TRUE)");
  }
  const SecretsError unknown = error_of([&] { store_->get_access_logs(std::nullopt, 10); });
  EXPECT_EQ(unknown.code(), "secrets_backend");
  EXPECT_STREQ(unknown.what(), "backend: unknown access_log.operation: peek");
}

// A detected secret under the caller's UUID: one row per plaintext, the caller's UUID in every
// log row it causes.
TEST_P(SecretsService_, DetectedSecretsFollowTheIdentityRules) {
  const std::string first_key = crypto::random_uuid_v4();
  install_software_key(first_key, 0x58);
  const std::string a = crypto::random_uuid_v4();
  const std::string b = crypto::random_uuid_v4();
  std::string a_upper = a;
  // The same UUID in other letters: the service must treat it as a, log it in lower case, and
  // quote it in the refusal as the caller wrote it.
  std::transform(a_upper.begin(), a_upper.end(), a_upper.begin(), ::toupper);
  // Steps differ in UUID and value alone; the description and pattern stay fixed, so the expected
  // purposes differ just in the outcome.
  const auto detected = [](const std::string& uuid, const std::string& value) {
    DetectedSecret secret;
    secret.secret_uuid = uuid;
    secret.value = value;
    secret.description = "token";
    secret.detected_pattern = "regex:tok";
    return secret;
  };
  const std::string taken =
      "invalid argument: secret_uuid " + a_upper + " already in use for a different plaintext";
  struct Step {
    const char* name;
    std::string uuid;
    std::string value;
    std::optional<std::string> held_by;  // the reference's UUID, or none for a refusal
    std::string logged_uuid;
    std::string purpose;
  };
  // Runs one call and checks its result against the single log row it must add, whether it stores,
  // finds or refuses.
  const auto run = [&](const Step& step) {
    const std::size_t before = store_->get_access_logs(std::nullopt, 100).size();
    std::optional<sec::DetectedOutcome> outcome;
    std::string refusal;
    try {
      outcome = service_->store_detected_secret(detected(step.uuid, step.value), "agent");
    } catch (const SecretsError& error) {
      refusal = error.what();
      EXPECT_EQ(error.kind(), SecretsError::Kind::InvalidArgument) << step.name;
    }
    if (step.held_by) {
      // An ASSERT inside the lambda ends this step only; the loop goes on with the next one.
      ASSERT_TRUE(outcome) << step.name << ": " << refusal;
      EXPECT_EQ(outcome->reference.uuid, *step.held_by) << step.name;
    } else {
      EXPECT_EQ(refusal, taken) << step.name;
    }
    const auto logs = store_->get_access_logs(std::nullopt, 100);
    ASSERT_EQ(logs.size(), before + 1) << step.name;
    // The log names the UUID that the caller sent, while the reference names the row that holds
    // the value. In the step "same value, other uuid" these are b and a.
    EXPECT_EQ(logs[0].secret_uuid, step.logged_uuid) << step.name;
    EXPECT_EQ(logs[0].purpose, step.purpose) << step.name;
    EXPECT_EQ(logs[0].success, step.held_by.has_value()) << step.name;
    // The text of a refusal goes into the log unchanged, and a success leaves the error empty.
    EXPECT_EQ(logs[0].error, step.held_by ? std::nullopt : std::optional(taken)) << step.name;
  };
  // The order matters: the first step creates the row that the other three run into.
  const Step before_rotation[] = {
      {"first store", a, "V", a, a, "store_detected_secret stored: regex:tok"},
      {"same uuid and value", a, "V", a, a, "store_detected_secret already_claimed: regex:tok"},
      {"same value, other uuid", b, "V", a, b, "store_detected_secret already_claimed: regex:tok"},
      {"same uuid, other value", a_upper, "W", std::nullopt, a,
       "store_detected_secret failed: regex:tok"},
  };
  for (const Step& step : before_rotation) run(step);
  // b has been logged, but the value was already held under a, so no row was made for it.
  EXPECT_FALSE(store_->sealed_by_uuid(b));

  // Under the next key the same value has another content HMAC: a second row.
  const std::string next_key = crypto::random_uuid_v4();
  rotate_to(first_key, next_key, 0x59);
  // The first step sends the old value under its old UUID and is still refused. Its HMAC under the
  // new key does not match the held row, so it looks like a different plaintext.
  const Step after_rotation[] = {
      {"same value, old uuid", a_upper, "V", std::nullopt, a,
       "store_detected_secret failed: regex:tok"},
      {"same value, new uuid", b, "V", b, b, "store_detected_secret stored: regex:tok"},
  };
  for (const Step& step : after_rotation) run(step);
  EXPECT_EQ(store_->list_stored_secrets(100, {}).size(), 2u);

  // An insert the database refuses is logged without a UUID: no row was ever named.
  if (sqlite_) {
    // A trigger that aborts inserts forces a database failure while reading and logging keep
    // working.
    exec(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON fenralens_secrets_secrets BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
  } else {
    exec(
        "CREATE FUNCTION fenralens_secrets.refuse_insert() RETURNS trigger AS $$ BEGIN RAISE "
        "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse_insert BEFORE "
        "INSERT ON fenralens_secrets.secrets FOR EACH ROW EXECUTE FUNCTION "
        "fenralens_secrets.refuse_insert();");
  }
  const SecretsError refused = error_of(
      [&] { service_->store_detected_secret(detected(crypto::random_uuid_v4(), "Z"), "agent"); });
  EXPECT_EQ(refused.code(), "secrets_backend");
  EXPECT_TRUE(starts_with(refused.what(), "backend: store_detected_secret insert: "))
      << refused.what();
  const sec::AccessLogEntry failed = store_->get_access_logs(std::nullopt, 1).at(0);
  EXPECT_EQ(failed.secret_uuid, std::nullopt);
  EXPECT_EQ(failed.purpose, "store_detected_secret failed: regex:tok");
  EXPECT_FALSE(failed.success);
  // The log repeats the same text that the caller was given, so the two can be matched.
  EXPECT_EQ(failed.error, std::string(refused.what()));
  forget_software_key(first_key);
  forget_software_key(next_key);
}

// Separates finding a secret from opening it: only a read that decrypts needs the key and touches
// the counters.
TEST_P(SecretsService_, ReadingBackCountsOnlyDecryptingReads) {
  const std::string ref = crypto::random_uuid_v4();
  install_software_key(ref, 0x5b);
  service_->store_secret("k", "v1", "agent");
  const std::string uuid = store_->newest_sealed_by_description("k")->secret_uuid;
  // PostgreSQL's timestamp is written out as UTC text with microseconds, so parse_datetime_column
  // can read the cell from either database.
  const std::string column = sqlite_ ? "last_accessed"
                                     : "to_char(last_accessed AT TIME ZONE 'UTC', "
                                       "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
  // Queries the row anew each time it is called, so the values reflect the reads made just before.
  const auto counters = [&] {
    return rows("SELECT CAST(access_count AS TEXT), " + column + " FROM " + table("secrets") +
                    " WHERE secret_uuid = '" + uuid + "'",
                2)
        .at(0);
  };
  EXPECT_EQ(service_->recall_secret(uuid, "look", "agent", false).value, std::nullopt);
  // A look without decryption leaves both columns as they were at insertion.
  EXPECT_EQ(counters(), (Cells{"0", std::nullopt}));
  EXPECT_EQ(service_->recall_secret(uuid, "use", "agent", true).value, "v1");
  // Taken between the two decrypting reads, so the comparison below fails if last_accessed stayed
  // at the time of the first.
  const base::Instant before_second = base::Instant::now();
  EXPECT_EQ(service_->recall_secret(uuid, "use", "agent", true).value, "v1");
  const Cells twice = counters();
  EXPECT_EQ(twice[0], "2");
  // The cell must hold a value before it is dereferenced in the next check.
  ASSERT_TRUE(twice[1]);
  EXPECT_GE(sec::parse_datetime_column(*twice[1]), before_second) << *twice[1];

  // The key that sealed the row is no longer held: opening is the caller's error, finding not.
  forget_software_key(ref);
  const std::size_t logged = store_->get_access_logs(uuid, 100).size();
  const SecretsError gone = error_of([&] { service_->recall_secret(uuid, "use", "agent", true); });
  EXPECT_EQ(gone.code(), "secrets_crypto");
  EXPECT_EQ(gone.what(), "crypto: master key " + ref + " unavailable in-process");
  // A missing key is reported to the caller but adds no log row.
  EXPECT_EQ(store_->get_access_logs(uuid, 100).size(), logged);
  EXPECT_TRUE(service_->recall_secret(uuid, "look", "agent", false).found);

  if (sqlite_) {
    // A stored UUID that does not read as one is refused before the row is opened.
    exec(
        "INSERT INTO fenralens_secrets_secrets (secret_uuid, encrypted_value, "
        "encryption_key_ref, salt, nonce, description, sensitivity_level, detected_pattern) "
        "VALUES ('not-a-uuid', x'00', 'no-such-key', x'00', x'00', 'odd', 'medium', 'manual')");
    // The row also names a key that is not held, so an error about the key here would mean the row
    // had been opened before its UUID was read.
    const SecretsError odd = error_of([&] { service_->retrieve_secret("odd", "agent"); });
    EXPECT_EQ(odd.kind(), SecretsError::Kind::Internal);
    EXPECT_TRUE(starts_with(odd.what(), "internal: uuid parse: ")) << odd.what();
  }
}

// Runs each TEST_P above once per backend; the name function adds Sqlite or Postgres to the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, SecretsService_,
                         testing::Values(Backend::kSqlite, Backend::kPostgres), backend_name);

// Two processes, each with its own pool on one database, claim the same plaintexts at once:
// the unique content HMAC lets exactly one insert per plaintext, and both get that row back.
TEST(SecretsSharedPostgres, TwoEnginesClaimingOnePlaintextLeaveOneRow) {
  REQUIRE_SERVER();
  store::postgres::test::ScratchDatabase scratch("fenra_secrets_race");
  auto first_backend = store::postgres::PostgresBackend::open(scratch.url());
  // Migrates before the fork, so both processes find the tables ready.
  store::postgres::run_migrations(*first_backend);
  const std::string ref = crypto::random_uuid_v4();
  scratch.connect().exec_script(
      "INSERT INTO fenralens_secrets.master_key_meta (key_ref, key_kind, activated_at) VALUES "
      "('" +
      ref + "', 'software', NOW())");
  MasterKeyBytes bytes;
  bytes.fill(0x77);
  store_software_key(ref, bytes);  // the child inherits the key as a second holder would
  constexpr int kRounds = 4;
  const auto secret_of = [](int round) { return "shared-secret-" + std::to_string(round); };

  // report carries the child's results to the parent, and go carries the start signal the other
  // way.
  int report[2];
  int go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  // The fork copies the process memory, and with it the held key bytes that both sides need to
  // compute the same content HMAC.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(go[1]);
    int status = 0;
    // Nothing may be thrown out of the child's branch, or the copied test runner would carry on in
    // a second process. Failures become exit codes for the parent to check.
    try {
      // The child opens its own backend. Connections opened before the fork are shared sockets,
      // and two processes using them would mix their traffic.
      const SecretsService second(store::postgres::make_secrets_store(
          store::postgres::PostgresBackend::open(scratch.url())));
      char start = 0;
      // Waits until the parent is ready, so that the claims overlap instead of the child finishing
      // first. If the pipe closes without a byte, the child leaves with code 2.
      if (::read(go[0], &start, 1) != 1) ::_exit(2);
      std::string out;
      for (int round = 0; round < kRounds; ++round) {
        const sec::ClaimOutcome o =
            second.try_claim_secret(secret_of(round), "two", sec::Sensitivity::High, {}, "e2");
        // Each round adds 37 characters: a 36-character UUID and a sign, + if this process
        // inserted the row and - if it found it.
        out += o.reference.uuid + (o.stored ? "+" : "-");
      }
      if (::write(report[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        status = 3;
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(report[1]);
  ::close(go[0]);
  // Built before the start signal, so both sides have their store open when the race begins.
  const SecretsService first(
      store::postgres::make_secrets_store(first_backend));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::vector<sec::ClaimOutcome> mine;
  for (int round = 0; round < kRounds; ++round) {
    mine.push_back(
        first.try_claim_secret(secret_of(round), "one", sec::Sensitivity::High, {}, "e1"));
  }
  std::string theirs;
  char buffer[512];
  // Reads until end of file. That point is reached because the parent has closed its own write end
  // above and the child's closes when it exits.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, n);
  ::close(report[0]);
  ::close(go[1]);
  int status = -1;
  // Collects the child after its output is drained; a code other than 0 says which step failed
  // there.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Four rounds of 37 characters make 148; a shorter report would make the slices below
  // meaningless.
  ASSERT_EQ(theirs.size(), static_cast<std::size_t>(kRounds) * 37);
  for (int round = 0; round < kRounds; ++round) {
    const std::string entry = theirs.substr(static_cast<std::size_t>(round) * 37, 37);
    EXPECT_EQ(entry.substr(0, 36), mine[round].reference.uuid) << round;
    // Unequal flags mean that one side stored the row and the other did not. Two inserts or none
    // would make them equal.
    EXPECT_NE(entry[36] == '+', mine[round].stored) << round;  // exactly one inserted
  }
  const auto rows = scratch.connect().exec(
      "SELECT COUNT(*)::bigint, COUNT(DISTINCT content_hmac)::bigint FROM "
      "fenralens_secrets.secrets");
  // The table must agree with the reports: one row per round, and as many distinct HMACs as rows.
  EXPECT_EQ(rows.int64(0, 0), kRounds);
  EXPECT_EQ(rows.int64(0, 1), kRounds);
  forget_software_key(ref);
}

}  // namespace
}  // namespace fenra::engine::secrets::test
