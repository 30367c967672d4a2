/*
 * Turns one question to a canonical reader into either a receipt that passed every check or a
 * failure text. fetch_verified_receipt loops over fetch_receipt, which builds the query, sends it
 * through ReceiptHttpClient::get, parses the reply, rebuilds the signed bytes and hands them to
 * verify_signed_object. Signer standing, the echo of the ask and the clock are judged only after
 * the signature holds, because the receipt's fields prove nothing before that. Concurrent gets
 * share one libcurl share handle, while each has its own easy handle and Transfer. The retry loop
 * reads status and wait back out of the failure text, so that wording steers control flow.
 */
#include "node/delivery/receipt_fetch.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "node/sign_in/oauth_client.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "node/key_standing/key_standing.hpp"

namespace fenra::server::loops::delivery {

namespace json = base::json;

namespace {

constexpr std::string_view kReceiptPath = "/v1/traces/receipt";
// Counted in characters, not bytes: 200 four-byte characters make a quote of 800 bytes.
constexpr std::size_t kQuotedBodyChars = 200;

// The result is kept beside the flag because call_once runs the setup a single time: after a
// failed curl_global_init, each later build in this process answers null as well.
std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns the decoder's exception into nullopt, so that verify_signed_object can count malformed
// base64 as a mismatch instead of a check that could not be done.
std::optional<std::vector<std::uint8_t>> decoded(const std::string& text) {
  try {
    return base::base64_decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Null covers three cases alike: not an object, no such key, or a value that is not a string. The
// pointer leads into `object`, which must outlive it.
const std::string* text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// 429 gives "429 Too Many Requests". A code Beast has no phrase for gives the bare number, without
// its "<unknown-status>" placeholder.
std::string status_text(long status) {
  const auto phrase = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  std::string text = std::to_string(status);
  if (phrase == "<unknown-status>") return text;
  return text + " " + std::string(phrase.data(), phrase.size());
}

// The first `limit` characters of `bytes` read as UTF-8, as the lossy reading shows them: each
// ill-formed span is one U+FFFD and counts as one character.
std::string quoted_prefix(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (std::size_t at = 0, chars = 0; at < bytes.size() && chars < limit; ++chars) {
    const base::Utf8Char ch = base::utf8_char_at(bytes, at);
    base::append_utf8(out, ch.code_point);
    // The loop ends on short input only because each step moves `at` forward by the bytes the
    // character took, ill-formed spans included.
    at += ch.length;
  }
  return out;
}

// Header names are case-insensitive, so on_header lowers them before comparing. Only A to Z
// change, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The trailing side also drops CR and LF, because libcurl passes a header line with its line
  // ending. Left in, "123\r\n" would fail the whole-value test on Content-Length in on_header.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

ReceiptAskFailure unavailable(std::string text) { return {"unavailable", std::move(text)}; }
ReceiptAskFailure failed(std::string text) { return {"failed", std::move(text)}; }

// Renders the optional for the replay message: no trace gives None, trace abc gives Some("abc").
// An empty trace id therefore stays distinct from an absent one.
std::string trace_word(const std::optional<std::string>& trace) {
  if (!trace) return "None";
  return "Some(\"" + *trace + "\")";
}

// 0 stands, 1 revoked with every covering revocation bounded, 2 revoked without a bound.
std::uint8_t signer_standing(const federation::FederationDirectory& directory,
                             const std::string& key_id, base::Instant asked_at,
                             base::Instant now) {
  // A missing record throws instead of returning a standing, so fetch_receipt reports the signer
  // as unavailable and not as revoked.
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record) throw base::Error("no key record for " + key_id);
  // The decoded key is dropped; the call is there only to throw when the stored text is malformed.
  try {
    (void)base::base64_decode(record->pubkey_ed25519_base64);
  } catch (const std::exception& error) {
    throw base::Error("stored pubkey of " + key_id + " is malformed: " + error.what());
  }
  const std::vector<records::Revocation> held = directory.revocations_for(key_id);
  // The fingerprint comes from the first revocation held and stays empty when there are none.
  const std::string fingerprint =
      held.empty() ? std::string() : held.front().revoked_key_sha256_ed25519_raw;
  return node::key_standing::statement_key_standing(key_id, fingerprint, held, asked_at, now).standing;
}

}  // namespace

// ---- the client ---------------------------------------------------------------------------

struct ReceiptHttpClient::State {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access mode is ignored: a request for shared access also takes the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<State*>(self)->locks[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<State*>(self)->locks[data % CURL_LOCK_DATA_LAST].unlock();
  }
};

ReceiptHttpClient::ReceiptHttpClient(std::unique_ptr<State> state,
                                     std::chrono::milliseconds timeout, BodyBound bound)
    : state_(std::move(state)), timeout_(timeout), bound_(std::move(bound)) {}

ReceiptHttpClient::BodyBound ReceiptHttpClient::receipt_body_bound() {
  // Two wordings for one limit. An announced length of 70000 gives "declared body of 70000 bytes
  // exceeds the 65536-byte receipt limit", while a body that outgrew the limit during reading has
  // no length to quote.
  return {kReceiptBodyLimit, [](std::optional<std::uint64_t> declared) {
            if (declared) {
              return "declared body of " + std::to_string(*declared) + " bytes exceeds the " +
                     std::to_string(kReceiptBodyLimit) +
                     "-byte receipt limit \u2014 not a receipt";
            }
            return "body exceeds the " + std::to_string(kReceiptBodyLimit) +
                   "-byte receipt limit \u2014 not a receipt";
          }};
}

ReceiptHttpClient::~ReceiptHttpClient() {
  // Cleanup may call the lock functions, so it has to run here, while state_ and its mutexes still
  // exist. No easy handle may still be attached, which means no get may be running.
  if (state_ && state_->share != nullptr) curl_share_cleanup(state_->share);
}

std::shared_ptr<ReceiptHttpClient> ReceiptHttpClient::build(
    std::chrono::milliseconds request_timeout, BodyBound bound) {
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) return nullptr;
  auto state = std::make_unique<State>();
  state->share = curl_share_init();
  if (state->share == nullptr) return nullptr;
  // The lock functions and their user data are set before any data is marked as shared. State has
  // no destructor of its own, so a failed option must release the share by hand before returning
  // null.
  if (curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &State::lock) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &State::unlock) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get()) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    curl_share_cleanup(state->share);
    return nullptr;
  }
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<ReceiptHttpClient>(
      new ReceiptHttpClient(std::move(state), request_timeout, std::move(bound)));
}

namespace {

// Per-request state that the callbacks fill and get reads once curl_easy_perform returns. The two
// size flags record why a callback stopped the transfer, since libcurl's own code for that is only
// a generic write error.
struct Transfer {
  std::string body;
  std::optional<std::string> retry_after;
  std::optional<std::uint64_t> declared_too_large;
  bool body_too_large = false;
  std::size_t body_limit = 0;
  const std::atomic<bool>* cancel = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A new status line (a redirect or an interim answer) starts a fresh header block.
    if (line.starts_with("HTTP/")) transfer->retry_after.reset();
    return len;
  }
  const std::string name = ascii_lower(line.substr(0, colon));
  const std::string value(trim_ascii(line.substr(colon + 1)));
  if (name == "retry-after") {
    transfer->retry_after = value;
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A length equal to the limit passes; with the receipt's bound, 65536 is accepted and 65537
    // refused. A value that is not wholly a number is ignored here, leaving on_body to enforce the
    // limit.
    if (ec == std::errc() && end == value.data() + value.size() &&
        length > transfer->body_limit) {
      transfer->declared_too_large = length;
      return 0;  // ends the transfer before any body byte is read
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked before appending, so the stored body never exceeds the limit: with 60000 bytes held, a
  // 6000-byte chunk would make 66000, and at a limit of 65536 it is dropped. This also covers
  // replies that announce no length.
  if (transfer->body.size() + len > transfer->body_limit) {
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. This is how a raised
  // cancel flag ends a transfer under way.
  return transfer->cancel != nullptr && transfer->cancel->load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

std::variant<ReceiptHttpClient::Reply, std::string> ReceiptHttpClient::get(
    const std::string& url, std::string_view url_for_text, const std::atomic<bool>* cancel) const {
  const std::string prefix = std::string(url_for_text) + ": ";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return prefix + "error sending request: curl easy handle: out of memory";
  CURL* h = easy.get();
  Transfer transfer;
  transfer.cancel = cancel;
  transfer.body_limit = bound_.limit;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Bounds the whole transfer, connecting and reading the body included, not each step.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  // Gets run on several threads at once, and without this libcurl may use signals for its
  // timeouts, which is not thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress function only with progress enabled; without this line the cancel
  // flag would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode rc = curl_easy_perform(h);
  // The size flags are tested before rc, because a callback that returned 0 also leaves an error
  // in rc, and the refusal would otherwise come out as a "read body" failure.
  if (transfer.declared_too_large) return prefix + bound_.refusal(transfer.declared_too_large);
  if (transfer.body_too_large) return prefix + bound_.refusal(std::nullopt);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // The error buffer holds the more specific message but may stay empty, in which case the
    // general text for the code is used.
    const std::string text = error[0] != 0 ? std::string(error) : curl_easy_strerror(rc);
    // Once a status line arrived, the request was sent: what failed is reading the body.
    if (status != 0 && rc != CURLE_ABORTED_BY_CALLBACK) return prefix + "read body: " + text;
    return prefix + "error sending request: " + text;
  }
  return Reply{status, std::move(transfer.retry_after), std::move(transfer.body)};
}

// ---- verification -------------------------------------------------------------------------

bool verify_signed_object(const engine::EngineParts& engine, std::string_view bytes,
                          const json::Value& document) {
  const json::Value* manifest = document.is_object() ? document.find("manifest") : nullptr;
  if (manifest == nullptr || !manifest->is_object()) {
    throw base::Error("verify_object: signature document has no manifest");
  }
  // The proof has two links: the signatures cover the canonical manifest, and the manifest's
  // sha256 covers `bytes`. Either one alone would leave the bytes unproven.
  const std::string* sha256 = text_member(*manifest, "sha256");
  if (sha256 == nullptr) throw base::Error("verify_object: manifest has no sha256");
  const std::string* signer = text_member(*manifest, "signer_key_id");
  if (signer == nullptr) throw base::Error("verify_object: manifest has no signer_key_id");
  std::optional<records::KeyRecord> record;
  try {
    // Thrown inside the try so that a node without a directory gets the same "verify_object:
    // lookup_public_key" prefix as a failed lookup.
    if (!engine.services.directory) throw base::Error("no federation directory on this node");
    record = engine.services.directory->lookup_public_key(*signer);
  } catch (const std::exception& e) {
    throw base::Error("verify_object: lookup_public_key(" + *signer + "): " + e.what());
  }
  if (!record) throw base::Error("verify_object: signer " + *signer + " is not a registered key");
  std::string canonical;
  try {
    canonical = json::jcs_canonicalize(*manifest);
  } catch (const std::exception& e) {
    throw base::Error(std::string("verify_object: canonicalize manifest: ") + e.what());
  }
  const std::string* classical_b64 = text_member(document, "scrub_signature_classical");
  if (classical_b64 == nullptr) throw base::Error("verify_object: no classical signature");
  const std::string* pqc_b64 = text_member(document, "scrub_signature_pqc");
  if (pqc_b64 == nullptr) throw base::Error("verify_object: no pqc signature");

  // Past this point every failure is a checked mismatch.
  if (*sha256 != base::hex_encode(crypto::sha256(bytes_of(bytes)))) return false;
  // A signer registered without an ML-DSA-65 key cannot pass a check that needs both signatures;
  // this counts as a mismatch, not as an error.
  if (!record->pubkey_ml_dsa_65_base64) return false;
  const auto classical = decoded(*classical_b64);
  const auto pqc = decoded(*pqc_b64);
  const auto ed_key = decoded(record->pubkey_ed25519_base64);
  const auto pqc_key = decoded(*record->pubkey_ml_dsa_65_base64);
  if (!classical || !pqc || !ed_key || !pqc_key) return false;
  return records::check_hybrid_pair(bytes_of(canonical), *ed_key, *classical, *pqc_key, *pqc) ==
         records::HybridPairCheck::Verified;
}

// ---- the ask ------------------------------------------------------------------------------

ReceiptAskOutcome fetch_receipt(const ReceiptAsk& ask) {
  const std::string url = ask.canonical.url + std::string(kReceiptPath);
  // Each ask draws its own nonce, retries included, so an answer to an earlier ask fails the echo
  // test below.
  const std::string nonce = crypto::random_uuid_v4();
  const base::Instant asked_at = base::Instant::now();
  std::string target = url + "?agent_id_hash=" + routes::auth::percent_encode(ask.agent_id_hash) +
                       "&nonce=" + routes::auth::percent_encode(nonce);
  if (ask.asked_trace_id) target += "&trace_id=" + routes::auth::percent_encode(*ask.asked_trace_id);

  // `url` without the query is what failure texts show, which keeps agent hash, nonce and trace
  // out of the prefix.
  auto got = ask.client->get(target, url, ask.cancel);
  if (auto* failure = std::get_if<std::string>(&got)) return unavailable(std::move(*failure));
  ReceiptHttpClient::Reply& reply = std::get<ReceiptHttpClient::Reply>(got);
  // get does not follow redirects, so a 3xx reply ends here like any other status outside 200 to
  // 299.
  if (reply.status < 200 || reply.status > 299) {
    std::string text = url + ": HTTP " + status_text(reply.status) + ": " +
                       quoted_prefix(reply.body, kQuotedBodyChars);
    // Appended last, after the quoted body, because retry_wait searches for this marker from the
    // end.
    if (reply.retry_after) text += " retry-after=" + *reply.retry_after;
    return unavailable(std::move(text));
  }
  json::Value body;
  try {
    body = json::parse(reply.body);
  } catch (const std::exception& e) {
    return unavailable(url + ": not JSON: " + e.what());
  }
  routes::traces::Receipt receipt;
  try {
    if (!body.is_object()) throw base::Error("expected an object");
    const json::Value* data = body.find("data");
    if (data == nullptr) throw base::Error("missing field `data`");
    receipt = routes::traces::read_receipt(*data);
  } catch (const std::exception& e) {
    return unavailable(url + ": not a receipt: " + e.what());
  }
  const json::Value* signature = body.find("signature");
  if (signature == nullptr || !signature->is_object()) {
    return unavailable(url + ": the receipt carries no signature \u2014 numbers discarded");
  }
  const json::Value* manifest = signature->find("manifest");
  const std::string* signer_text =
      manifest != nullptr ? text_member(*manifest, "signer_key_id") : nullptr;
  // A missing manifest or signer becomes an empty string, so the comparison below rejects it as a
  // receipt from someone else. That comparison is needed since verify_signed_object accepts any
  // signer the directory has registered.
  const std::string signer = signer_text != nullptr ? *signer_text : std::string();
  if (signer != ask.canonical.key_id) {
    return failed(url + ": receipt signed by `" + signer + "`, but this canonical is `" +
                  ask.canonical.key_id + "` \u2014 not its receipt");
  }
  // The signature is checked over the receipt written out again, not over the body as received.
  // write_receipt must therefore reproduce exactly the bytes the reader signed; a change in its
  // format makes genuine receipts fail.
  const std::string signed_bytes = routes::traces::write_receipt(receipt);
  bool verified = false;
  try {
    verified = verify_signed_object(*ask.engine, signed_bytes, *signature);
  } catch (const std::exception& e) {
    return unavailable(url + ": could not verify the receipt (signer `" + signer + "`): " +
                       e.what());
  }
  if (!verified) {
    return failed(url + ": receipt signature does not verify against `" + signer +
                  "`'s registered keys");
  }
  std::uint8_t standing = 0;
  try {
    // The directory is known to be set here: verify_signed_object throws without one, and that
    // path has already returned.
    standing = signer_standing(*ask.engine->services.directory, signer, asked_at,
                               base::Instant::now());
  } catch (const std::exception& e) {
    return unavailable(url + ": could not read signer `" + signer + "`'s standing: " + e.what());
  }
  if (standing != 0) {
    return failed(url + ": signer `" + signer + "` " +
                  (standing == 1 ? "is revoked as of before this receipt was signed"
                                 : "is revoked without a bound: nothing it signed is believed") +
                  " \u2014 receipt discarded");
  }
  // A receipt without a nonce counts as not echoed. The trace comparison also requires that an ask
  // without a trace gets a receipt without one.
  const bool echoed = receipt.nonce.has_value() && *receipt.nonce == nonce;
  if (receipt.agent_id_hash != ask.agent_id_hash || receipt.asked_trace_id != ask.asked_trace_id ||
      !echoed) {
    return failed(url + ": a valid receipt, but not for this ask (agent `" +
                  receipt.agent_id_hash + "`, trace " + trace_word(receipt.asked_trace_id) +
                  ", nonce echoed: " + (echoed ? "true" : "false") + ") \u2014 replayed");
  }
  const __int128 delta_nanos = base::Instant::now().unix_nanos() - receipt.read_at.unix_nanos();
  const __int128 window = static_cast<__int128>(kReceiptClockWindowSeconds) * 1'000'000'000;
  // The window is open to both sides, as the reader's clock may run ahead; exactly 600 s still
  // passes. The division below truncates, so a receipt 600.5 s old is refused with a text that
  // says 600 s.
  if (delta_nanos > window || delta_nanos < -window) {
    const auto delta_seconds = static_cast<std::int64_t>(delta_nanos / 1'000'000'000);
    return failed(url + ": receipt read_at " + base::utc_text(receipt.read_at) + " is " +
                  std::to_string(delta_seconds) + " s from this node's clock \u2014 outside the " +
                  std::to_string(kReceiptClockWindowSeconds) + " s window");
  }
  return receipt;
}

namespace {

// The wait a 429 asks for: whole seconds after "retry-after=", 1 when missing, unreadable or 0.
std::chrono::seconds retry_wait(std::string_view text) {
  constexpr std::string_view kMarker = "retry-after=";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return std::chrono::seconds(1);
  std::string_view value = base::trim_unicode_white(text.substr(at + kMarker.size()));
  // from_chars accepts no plus sign, so "+5" is stripped to read as 5. An HTTP date is not a plain
  // number and falls back to 1 second.
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds == 0) {
    return std::chrono::seconds(1);
  }
  // The cap of 1073741824 seconds keeps the later addition to the steady clock from overflowing
  // when a reply asks for an absurd wait.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1u << 30)));
}

// Sleeps for `wait` unless the cancel flag rises first; true when the full wait passed.
bool wait_unless_cancelled(std::chrono::seconds wait, const std::atomic<bool>* cancel) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return false;
    // Sleeps in slices of at most 20 ms so that a raised flag is noticed quickly; the last slice
    // is cut to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return true;
}

}  // namespace

ReceiptAskOutcome fetch_verified_receipt(const ReceiptAsk& ask) {
  ReceiptAskOutcome outcome = fetch_receipt(ask);
  // Three retries mean at most four requests. Success, a `failed` verdict or any failure without
  // the 429 text leaves the loop at once.
  for (unsigned retries = 0; retries < kReceiptRetriesAfter429; ++retries) {
    auto* failure = std::get_if<ReceiptAskFailure>(&outcome);
    if (failure == nullptr || failure->verification != "unavailable" ||
        failure->text.find(": HTTP 429") == std::string::npos) {
      break;
    }
    const std::chrono::seconds wait = retry_wait(failure->text);
    // Only the wait is measured against the deadline. The ask that follows is bounded by the
    // client's timeout and the cancel flag, so it can end after the deadline.
    if (std::chrono::steady_clock::now() + wait > ask.deadline) {
      failure->text += " (Retry-After does not fit the canonical deadline)";
      break;
    }
    // On cancellation the outcome remains the last 429 failure.
    if (!wait_unless_cancelled(wait, ask.cancel)) break;
    outcome = fetch_receipt(ask);
  }
  return outcome;
}

}  // namespace fenra::server::loops::delivery
