/*
 * Writes the latch file that keeps a halted node down, and decides at boot whether a presented
 * release token may remove it. latch_halt stores a HaltRecord with a fresh random latch_id and a
 * binding derived from it, then ends the process if the settings say so. On the next start
 * check_halt_latch_at_boot finds the latch, reads any token beside it, resolves the baked roster
 * and hands both to verify_release_token. That function recomputes the binding from the latch,
 * checks the token against it, journals the outcome and removes the latch. Refusals travel as
 * NodeError, so a normal return from the boot check means the node may start.
 */
#include "routes/accord/halt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "routes/accord/roster.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/debug_writer.hpp"
#include "fenra/records/json_debug.hpp"
#include "fenra/server/error.hpp"
#include "node/process/env_duration.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::accord";
// The wait after the first failed write of the halt latch; it doubles after each attempt, up to
// twenty times the first. FENRA_ACCORD_LATCH_RETRY_MS (whole milliseconds) replaces it, so that
// a test of an unwritable latch drives the eight attempts short.
constexpr std::chrono::milliseconds kLatchFirstRetry{100};
constexpr std::string_view kBootTarget = "fenra_server::accord_halt";
// Opens both refusal texts, text_a and text_b, so an operator sees the same first line whether or
// not a token was presented.
constexpr std::string_view kHead = "HUMANITY_ACCORD HALT IN EFFECT \u2014 refusing to start.\n";

// One writer holds the latch file from truncation to the end of its write.
std::mutex& latch_file_lock() {
  // Function-local, so it is constructed on first use and is shared by concurrent latch_halt calls
  // in this process; it does not guard against another process.
  static std::mutex lock;
  return lock;
}

// Formats an instant with exactly three fractional digits by formatting the whole second and
// splicing the fraction in before the Z. Digits past the third are cut, not rounded: 999,999,999
// nanoseconds gives ".999", so the result never runs ahead of the instant.
std::string millis_z(base::Instant instant) {
  // "%Y-%m-%dT%H:%M:%S%.3fZ": the seconds part of the codec form plus exactly three digits.
  base::Instant whole{instant.seconds, 0};
  std::string text = base::format_rfc3339(whole);  // "....:SSZ"
  text.pop_back();
  char frac[8];
  // Nanoseconds stay below one second, so the quotient is at most 999 and the text with its
  // terminator takes 5 of the 8 bytes.
  std::snprintf(frac, sizeof frac, ".%03u", instant.nanos / 1'000'000);
  return text + frac + "Z";
}

// Swaps the trailing Z of the codec form for "+00:00"; used for the reference time in the expiry
// refusal.
std::string offset_form(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();
  return text + "+00:00";
}

// An absent member and an explicit null both read as nullopt, but a value of another type is an
// error, so a damaged latch is not mistaken for one that lacks the member.
std::optional<std::string> optional_text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw AccordReadError("invalid type for `" + std::string(name) + "`");
  return v->as_string();
}

// Unlike optional_text, null is refused here as a wrong type. An empty string passes;
// release_member_missing is what rejects empty values for the members a release needs.
std::string required_text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr) throw AccordReadError("missing field `" + std::string(name) + "`");
  if (!v->is_string()) throw AccordReadError("invalid type for `" + std::string(name) + "`");
  return v->as_string();
}

// Replaces the file's contents in place and reports the reason through error. Truncation comes
// first, so after a failure the file may be empty or partial; latch_halt answers that by writing
// the whole text again.
bool write_whole_file(const fs::path& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  std::size_t done = 0;
  // write may take only part of the buffer, so the loop continues from what was accepted. An
  // interrupted call is repeated without counting as a failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so a failed close makes the whole write
  // count as failed and triggers a retry.
  if (::close(fd) != 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  return true;
}

// Returns the whole file as bytes, or nullopt with ec set. Callers must check the result first,
// since ec is left untouched on success.
std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
  std::error_code dir_ec;
  // Opening a directory as an input stream can succeed on Linux and then yield nothing, so a
  // directory is turned into an explicit error instead of reading as an empty file.
  if (fs::is_directory(path, dir_ec)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The boot refusal when a latch exists and no token was presented. It embeds the latch text as
// read, because the release_binding printed there is what the holders have to sign.
std::string text_a(const fs::path& latch, const std::string& latch_text, const fs::path& token) {
  std::string out(kHead);
  out += "\n";
  out +=
      "A 2-of-3 accord CONSTITUTIONAL halt has been honored by this node (VR 4.2.1: kill-switch "
      "authority, full halt). This is NOT a recoverable pause (VR 4.2.3): the node stays down "
      "until humanity re-activates the accord (accord:lifecycle:active). No operator, steward, or "
      "Wise Authority restart can override it.\n";
  out += "\n";
  out += "Halt latch: " + latch.string() + "\n";
  out += latch_text + "\n";
  out += "\n";
  out += "TWO conformant ways back, both authorized by the accord itself:\n";
  out += "\n";
  out +=
      "(a) OFFLINE release token (FENRAServer#347) \u2014 no network, no peer, no database. The "
      "`release_binding` in the latch above states exactly what the accord must sign; "
      "`fenra-server accord release-request --home <home>` prints the invocation and the bytes to "
      "cosign. Then either drop the signed token at\n";
  out += "    " + token.string() + "\n";
  out += "and restart, or run:\n";
  out += "    fenra-server accord release --home <home> --token <token.json>\n";
  out += "\n";
  out +=
      "(b) LIVE-roster reactivation \u2014 a verified M-of-N accord:lifecycle:active that includes "
      ">=1 of the ORIGINAL (genesis) holders, verified against the family read from persist (use "
      "this if the family has rotated past its founders):\n";
  out += "    fenra-server accord reactivate --home <home> --proof <proof.json>\n";
  out += "\n";
  out +=
      "Manually deleting the latch is a NON-conformant operator override the accord does not "
      "authorize and is not a supported recovery path; the kill-switch holders, not the operator, "
      "bring a node back.\n";
  return out;
}

// The boot refusal when a token was presented but did not release the node. It repeats the latch
// text so that a new token can be prepared from this message alone.
std::string text_b(const fs::path& latch, const std::string& latch_text, const fs::path& token,
                   const std::string& error) {
  std::string out(kHead);
  out += "\n";
  out += "A release token was presented at " + token.string() + " and was REFUSED:\n";
  out += "\n";
  out += "  " + error + "\n";
  out += "\n";
  out +=
      "The latch is untouched. Re-read the latch's `release_binding` below and have >=M accord "
      "seats cosign a release for THAT binding; a token minted for another node, another halt, or "
      "an earlier latch of this halt is not a key to this one.\n";
  out += "\n";
  out += "Halt latch: " + latch.string() + "\n";
  out += latch_text + "\n";
  return out;
}

// Rebuilds the token from its parsed form, for the journal and for hashing. Hashing this form
// rather than the file's bytes means that whitespace, or the array form of the token, does not
// change token_sha256.
json::Value token_value(const ReleaseToken& token) {
  json::Object out;
  out.push_back("invocation", invocation_value(token.invocation));
  json::Array shares;
  for (const ThresholdSignature& share : token.signatures) {
    shares.push_back(threshold_signature_value(share));
  }
  out.push_back("signatures", json::Value(std::move(shares)));
  if (token.binding) out.push_back("binding", *token.binding);
  return json::Value(std::move(out));
}

json::Value verdict_value(const ReleaseVerdict& v) {
  json::Object out;
  out.push_back("release_invocation_id", json::Value(v.release_invocation_id));
  out.push_back("valid_signers", json::Value(v.valid_signers));
  out.push_back("threshold", json::Value(v.threshold));
  out.push_back("roster_size", json::Value(v.roster_size));
  out.push_back("authority_source", json::Value(v.authority_source));
  out.push_back("bound_payload_sha256", json::Value(v.bound_payload_sha256));
  out.push_back("latch_id", json::Value(v.latch_id));
  out.push_back("node_id", json::Value(v.node_id));
  return json::Value(std::move(out));
}

// A journal line: every object's members in byte order of their names.
void append_sorted(const fs::path& home, const json::Value& line) {
  // append_release_journal writes members in the order they hold, so the line is written sorted
  // and parsed back to fix that order, nested objects such as halt_record and verdict included.
  // Callers may therefore push members in whatever order reads best.
  append_release_journal(home, json::parse(json::write_compact_sorted(line)));
}

// Names the first member a release binding needs that is absent or empty, or returns an empty view
// when the latch has all three. The names are string literals, so the returned view stays valid.
std::string_view release_member_missing(const HaltRecord& latch) {
  if (!latch.node_id || latch.node_id->empty()) return "node_id";
  if (!latch.halt_payload_sha256 || latch.halt_payload_sha256->empty()) {
    return "halt_payload_sha256";
  }
  if (!latch.latch_id || latch.latch_id->empty()) return "latch_id";
  return {};
}

// Throws NodeError, the type that verify_release_token journals as a refusal and the boot check
// turns into its message. The message says what was being done; causes carry the underlying
// errors.
[[noreturn]] void fail(std::string message, std::vector<std::string> causes = {}) {
  throw NodeError(std::move(message), std::move(causes));
}

}  // namespace

std::string debug_text(const HaltRecord& record, bool alternate) {
  const records::debug_detail::DebugWriter d(alternate);
  return d.structure(
      "HaltRecord",
      {{"invocation_kind", d.text(record.invocation_kind)},
       {"invocation_id", d.text(record.invocation_id)},
       {"valid_signers", d.texts(record.valid_signers)},
       {"quorum_threshold", d.number(record.quorum_threshold)},
       {"latched_at", d.text(record.latched_at)},
       {"node_id", d.optional(record.node_id)},
       {"halt_payload_sha256", d.optional(record.halt_payload_sha256)},
       {"latch_id", d.optional(record.latch_id)},
       {"release_payload_sha256", d.optional(record.release_payload_sha256)},
       {"release_binding", record.release_binding
                               ? d.tuple("Some", {records::debug_text(*record.release_binding, alternate)})
                               : "None"}});
}

// This text is what latch_halt puts on disk, so read_halt_record has to accept whatever it
// produces.
std::string halt_record_file_text(const HaltRecord& record) {
  return json::write_pretty(halt_record_value(record));
}

// Absent optionals are left out rather than written as null. The same value serves the latch file
// and the halt_record member of an honored journal line, so a new field needs adding here and in
// read_halt_record.
json::Value halt_record_value(const HaltRecord& record) {
  json::Object out;
  out.push_back("invocation_kind", json::Value(record.invocation_kind));
  out.push_back("invocation_id", json::Value(record.invocation_id));
  json::Array signers;
  for (const std::string& s : record.valid_signers) signers.push_back(json::Value(s));
  out.push_back("valid_signers", json::Value(std::move(signers)));
  out.push_back("quorum_threshold", json::Value(record.quorum_threshold));
  out.push_back("latched_at", json::Value(record.latched_at));
  if (record.node_id) out.push_back("node_id", json::Value(*record.node_id));
  if (record.halt_payload_sha256) {
    out.push_back("halt_payload_sha256", json::Value(*record.halt_payload_sha256));
  }
  if (record.latch_id) out.push_back("latch_id", json::Value(*record.latch_id));
  if (record.release_payload_sha256) {
    out.push_back("release_payload_sha256", json::Value(*record.release_payload_sha256));
  }
  if (record.release_binding) out.push_back("release_binding", *record.release_binding);
  return json::Value(std::move(out));
}

// Parses a latch strictly, turning shape errors into AccordReadError. The five members from
// invocation_kind to latched_at are required, while the release members are optional, so a latch
// without them still reads and is refused later with a clearer reason by release_binding_of_latch.
HaltRecord read_halt_record(std::string_view text) {
  const json::Value value = parse_strict(text);
  if (!value.is_object()) throw AccordReadError("invalid type: expected struct HaltRecord");
  HaltRecord out;
  out.invocation_kind = required_text(value, "invocation_kind");
  out.invocation_id = required_text(value, "invocation_id");
  const json::Value* signers = value.find("valid_signers");
  if (signers == nullptr) throw AccordReadError("missing field `valid_signers`");
  if (!signers->is_array()) throw AccordReadError("invalid type for `valid_signers`");
  for (const json::Value& s : signers->as_array()) {
    if (!s.is_string()) throw AccordReadError("invalid type for `valid_signers`");
    out.valid_signers.push_back(s.as_string());
  }
  const json::Value* threshold = value.find("quorum_threshold");
  if (threshold == nullptr) throw AccordReadError("missing field `quorum_threshold`");
  // The number is written back to text and read as an unsigned 64-bit integer, so the integer
  // reader decides what is acceptable. Its ParseError is converted because the boot check expects
  // AccordReadError from this function.
  try {
    // The reader keeps a view of its text: the text lives as long as the reader.
    const std::string compact = json::write_compact(*threshold);
    json::Reader reader(compact);
    out.quorum_threshold = reader.read_integer<std::uint64_t>();
  } catch (const json::ParseError& e) {
    throw AccordReadError(e.what());
  }
  out.latched_at = required_text(value, "latched_at");
  out.node_id = optional_text(value, "node_id");
  out.halt_payload_sha256 = optional_text(value, "halt_payload_sha256");
  out.latch_id = optional_text(value, "latch_id");
  out.release_payload_sha256 = optional_text(value, "release_payload_sha256");
  // Kept only for display and for the journal. Verification never reads it: the binding is rebuilt
  // from the separate members, so editing this copy does not change what a token must sign.
  if (const json::Value* binding = value.find("release_binding");
      binding != nullptr && !binding->is_null()) {
    out.release_binding = *binding;
  }
  return out;
}

// Rebuilds the binding from the latch's own members and throws when one is missing or empty. The
// dereferences in the return below rely on that check having passed.
ReleaseBinding release_binding_of_latch(const HaltRecord& record) {
  if (const std::string_view name = release_member_missing(record); !name.empty()) {
    throw AccordReadError(
        "this halt latch carries no " + std::string(name) +
        ": it was written before the offline release token existed (FENRAServer#347), so there "
        "is nothing a token could bind to. Use `fenra-server accord reactivate --proof "
        "<lifecycle-active.json>` (which reads the live family from persist) to clear it.");
  }
  return ReleaseBinding{*record.node_id, record.invocation_id, *record.halt_payload_sha256,
                        *record.latch_id};
}

// The document whose hash the accord signs. Adding, renaming or dropping a member changes the
// digest, so tokens already signed for existing latches would stop matching.
json::Value release_binding_value(const ReleaseBinding& binding) {
  json::Object out;
  out.push_back("halt_invocation_id", json::Value(binding.halt_invocation_id));
  out.push_back("halt_payload_sha256", json::Value(binding.halt_payload_sha256));
  out.push_back("latch_id", json::Value(binding.latch_id));
  out.push_back("node_id", json::Value(binding.node_id));
  out.push_back("purpose", json::Value(std::string(kReleasePurpose)));
  return json::Value(std::move(out));
}

// Hashes the canonical JSON form, so the signing side and this node reach the same hex digest
// whatever order or spacing the binding is shown in.
std::string release_binding_digest(const ReleaseBinding& binding) {
  return sha256_hex(json::jcs_canonicalize(release_binding_value(binding)));
}

// Records an honored halt and then stops the process when exit_on_halt is set. The latch is
// written before the exit is scheduled, since the file is what makes the next boot refuse. Without
// a latch_dir nothing is written and only the exit remains. Retries sleep on the calling thread,
// so a failing disk blocks the caller for several seconds.
void latch_halt(const HaltSettings& settings, InvocationKind kind, const std::string& invocation_id,
                const std::vector<std::string>& valid_signers, std::uint64_t quorum_threshold,
                const std::string& processing_time, const std::string& payload_sha256) {
  const auto sleep = settings.sleep ? settings.sleep : [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // _exit runs no exit handlers and flushes no streams, so standard error is flushed by hand
  // first.
  const auto exit_process = settings.exit_process ? settings.exit_process : [](int status) {
    std::cerr.flush();
    ::_exit(status);
  };
  const auto abort_process = settings.abort_process ? settings.abort_process : [] { std::abort(); };
  if (settings.latch_dir) {
    std::optional<std::string> latch_id;
    // A failed random source must not stop the halt: the latch is still written, but without a
    // latch_id, and release_binding_of_latch then refuses every token for it.
    try {
      std::vector<std::uint8_t> bytes(32);
      crypto::fill_random(bytes);
      // A new id is drawn on each call, so latching the same halt again changes the digest and a
      // token signed for the earlier latch no longer fits.
      latch_id = base::hex_encode(bytes);
    } catch (const std::exception& e) {
      base::log::error(kTarget,
                       "CSPRNG unavailable while latching the halt \u2014 the latch carries NO "
                       "release binding, so the offline release token is unavailable on this "
                       "node (fail-secure). `accord reactivate` still applies.",
                       {{"error", e.what()}});
    }
    HaltRecord record;
    record.invocation_kind = std::string(kind_word(kind));
    record.invocation_id = invocation_id;
    record.valid_signers = valid_signers;
    record.quorum_threshold = quorum_threshold;
    record.latched_at = processing_time;
    record.node_id = settings.node_id;
    record.halt_payload_sha256 = payload_sha256;
    record.latch_id = latch_id;
    // The binding needs both ids. Without a configured node_id the latch holds no binding, and the
    // offline token cannot clear it.
    if (record.node_id && latch_id) {
      const ReleaseBinding binding{*record.node_id, invocation_id, payload_sha256, *latch_id};
      record.release_binding = release_binding_value(binding);
      try {
        record.release_payload_sha256 = release_binding_digest(binding);
      } catch (const std::exception&) {
        // A binding whose digest cannot be computed is still shown; no token can match it.
      }
    }
    const fs::path path = *settings.latch_dir / kHaltLatchName;
    const std::string text = halt_record_file_text(record);
    const auto first_retry = node::process::env_duration("FENRA_ACCORD_LATCH_RETRY_MS", kLatchFirstRetry);
    bool written = false;
    // Eight attempts at most. With the default of 100 ms the waits are 100, 200, 400, 800 and 1600
    // ms, then 2000 ms three times, 9.1 seconds in all; the last wait follows the eighth failure
    // as well.
    for (int attempt = 1; attempt <= 8 && !written; ++attempt) {
      std::string error;
      {
        // The lock covers one write and is released before the wait, so another thread's latch
        // write is not held up while this one backs off.
        std::lock_guard lock(latch_file_lock());
        written = write_whole_file(path, text, error);
      }
      if (written) break;
      base::log::error(kTarget, "halt latch write failed \u2014 retrying",
                       {{"attempt", static_cast<std::uint64_t>(attempt)},
                        {"error", "write halt latch " + path.string() + ": " + error}});
      // Capping the shift bounds the multiplier at 32, which already exceeds the limit of 20:
      // attempt 6 asks for 3200 ms from a 100 ms start and gets 2000.
      const int shift = attempt < 6 ? attempt : 6;
      sleep(std::min(first_retry * (1 << (shift - 1)), first_retry * 20));
    }
    if (written) {
      base::log::error(
          kTarget, "HUMANITY_ACCORD HALT honored \u2014 node latched down (full halt, VR 4.2.1)",
          {{"latch", path.string()}, {"invocation_id", invocation_id}});
    } else if (settings.exit_on_halt) {
      base::log::error(kTarget,
                       "HALT LATCH WRITE FAILED after retries \u2014 ABORTING (NOT a clean halt "
                       "exit). The latch is NOT durable: do NOT auto-restart this node; an "
                       "operator MUST create the halt latch before it may run again.",
                       {{"invocation_id", invocation_id}});
      sleep(std::chrono::milliseconds(250));
      abort_process();
      // Reached only when an injected abort_process returns. Without it the code below would go on
      // to exit with the status of a clean halt although no latch was written.
      return;
    } else {
      base::log::error(kTarget,
                       "HALT LATCH WRITE FAILED after retries and the latch is NOT durable "
                       "(exit_on_halt off) \u2014 an operator MUST create the halt latch.",
                       {{"invocation_id", invocation_id}});
    }
  }
  if (settings.exit_on_halt) {
    // The exit runs on its own thread so that latch_halt can return to its caller during the 250
    // ms before the process ends. Both callbacks are captured by value because the detached thread
    // outlives this call and may outlive settings.
    std::thread([sleep, exit_process] {
      sleep(std::chrono::milliseconds(250));
      exit_process(kHaltExitStatus);
    }).detach();
  }
}

// Reads a token from its object form or from the array [invocation, signatures, binding], where
// the binding may be left off. This checks shape only; whether the token fits the latch or carries
// enough signatures is decided in verify_release_token.
ReleaseToken read_release_token(std::string_view text) {
  json::Value value = parse_strict(text);
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    if (a.size() < 2 || a.size() > 3) {
      throw AccordReadError("invalid length " + std::to_string(a.size()) +
                            ", expected struct ReleaseToken with 2 or 3 elements");
    }
    // The array form is rewritten as an object so that one set of checks serves both. The elements
    // are copied into o before value is replaced, because a refers into value.
    json::Object o;
    o.push_back("invocation", a[0]);
    o.push_back("signatures", a[1]);
    if (a.size() == 3) o.push_back("binding", a[2]);
    value = json::Value(std::move(o));
  }
  if (!value.is_object()) throw AccordReadError("invalid type: expected struct ReleaseToken");
  ReleaseToken out;
  const json::Value* invocation = value.find("invocation");
  if (invocation == nullptr) throw AccordReadError("missing field `invocation`");
  out.invocation = read_invocation(*invocation);
  const json::Value* signatures = value.find("signatures");
  if (signatures == nullptr) throw AccordReadError("missing field `signatures`");
  if (!signatures->is_array()) throw AccordReadError("invalid type for `signatures`");
  for (const json::Value& s : signatures->as_array()) {
    out.signatures.push_back(read_threshold_signature(s));
  }
  // The token's own binding is carried along for the journal but does not count as evidence:
  // verification compares the signed payload_sha256 with the digest from the latch.
  if (const json::Value* binding = value.find("binding"); binding && !binding->is_null()) {
    out.binding = *binding;
  }
  return out;
}

// Returns the parsed journal lines, oldest first, at most the last 256. A file that cannot be
// read, or that holds invalid UTF-8, gives an empty list rather than an error, so a damaged
// journal cannot block a release.
std::vector<json::Value> read_release_journal(const fs::path& home) {
  std::vector<json::Value> out;
  std::error_code ec;
  const std::optional<std::string> text = read_file(home / kReleaseJournalName, ec);
  if (!text || !base::json::is_valid_utf8(*text)) return out;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are passed over, including the empty piece after the final newline.
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      try {
        out.push_back(json::parse(line));
      } catch (const std::exception&) {
        // A line that is not JSON is skipped.
      }
    }
    if (end == text->size()) break;
    start = end + 1;
  }
  // With 300 parsed lines the first 44 are dropped. Skipped lines do not count towards the 256,
  // and the file itself is not trimmed.
  if (out.size() > 256) out.erase(out.begin(), out.end() - 256);
  return out;
}

// Adds one line and throws NodeError on failure. Callers choose what that means: a refusal ignores
// it, while an honored release stops before the latch is touched.
void append_release_journal(const fs::path& home, const json::Value& line) {
  const fs::path path = home / kReleaseJournalName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail("open the release journal " + path.string(),
         {std::error_code(errno, std::generic_category()).message()});
  }
  const std::string text = json::write_compact(line) + "\n";
  // The line and its newline go out in a single call on an O_APPEND descriptor, so each append
  // lands at the current end of the file instead of overwriting another writer's line.
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  // A short write counts as a failure too. It sets no errno of its own, so EIO is reported for it.
  if (n != static_cast<ssize_t>(text.size())) {
    fail("append to " + path.string(),
         {std::error_code(n < 0 ? write_errno : EIO, std::generic_category()).message()});
  }
}

// Checks the token against this latch and, when it holds, journals the release and removes the
// latch. The order is kind, halt id, payload digest, expiry, then signatures, so the cheap checks
// give a precise reason before the quorum is counted. On a refusal one line is journaled and the
// NodeError goes on to the caller with the latch in place.
ReleaseVerdict verify_release_token(const fs::path& home, const HaltRecord& latch,
                                    const ReleaseToken& token, const BakedAccordRoster& roster,
                                    const std::string& now) {
  ReleaseVerdict verdict;
  try {
    // The inner conversion to NodeError matters: a latch with nothing to bind to then reaches the
    // handler below and is journaled like other refusals.
    const ReleaseBinding binding = [&] {
      try {
        return release_binding_of_latch(latch);
      } catch (const AccordReadError& e) {
        fail(e.what());
      }
    }();
    const std::string digest = release_binding_digest(binding);
    const Invocation& inv = token.invocation;
    if (inv.invocation_kind != InvocationKind::lifecycle_active) {
      fail("a release token must be an accord:lifecycle:active invocation, got " +
           std::string(kind_name(inv.invocation_kind)) +
           " \u2014 a halt (CONSTITUTIONAL) signature signs a different canonical domain and can "
           "never release");
    }
    if (!inv.resumes_halt_id) {
      fail(
          "the release token carries no resumes_halt_id \u2014 VR 4.2.1.3 makes it mandatory "
          "for accord:lifecycle:active, and it is what binds a resumption to the one halt it "
          "ends");
    }
    // The digest check below would also catch a token for another halt, since the halt id is part
    // of the binding; this one names both ids in the refusal.
    if (*inv.resumes_halt_id != binding.halt_invocation_id) {
      fail("the release token resumes halt " + *inv.resumes_halt_id +
           " but this node is latched on halt " + binding.halt_invocation_id +
           " \u2014 a token is valid against exactly the halt it names");
    }
    // This ties the token to one node, one halt and one latch. The digest is recomputed from the
    // latch members, not taken from the stored release_payload_sha256, and the token's value must
    // equal it exactly as text.
    if (inv.payload_sha256 != digest) {
      std::string compact;
      try {
        compact = json::write_compact_sorted(release_binding_value(binding));
      } catch (const std::exception&) {
      }
      fail("the release token is not bound to THIS halt latch.\n  latch demands payload_sha256 = " +
           digest + "\n  token carries     payload_sha256 = " + inv.payload_sha256 +
           "\n  latch binding = " + compact +
           "\nA token minted for another node, another halt, or an earlier latch of this halt "
           "cannot release this one.");
    }
    // Expiry is judged against the later of the given time and latched_at. If now does not parse,
    // the system clock stands in for it.
    base::Instant reference;
    try {
      reference = base::parse_rfc3339(now);
    } catch (const std::exception&) {
      reference = base::Instant::now();
    }
    try {
      // Guards against a clock that was set back. With a latch from June and a clock showing
      // January, the reference is June, so a token that expired in March is refused although the
      // clock alone would accept it.
      reference = std::max(reference, base::parse_rfc3339(latch.latched_at));
    } catch (const std::exception&) {
      // An unreadable latched_at is ignored.
    }
    base::Instant valid_until;
    try {
      valid_until = base::parse_rfc3339(inv.valid_until);
    } catch (const std::exception& e) {
      fail("release token valid_until " + inv.valid_until + " is not a canonical RFC-3339 instant",
           {"parse RFC-3339 instant " + inv.valid_until, e.what()});
    }
    // The end is inclusive: a token whose valid_until equals the reference instant still passes.
    if (valid_until < reference) {
      fail("the release token expired at " + inv.valid_until + " (judged against " +
           offset_form(reference) + ", the later of this node's clock " + now +
           " and the latch's own latched_at " + latch.latched_at +
           ") \u2014 mint a fresh one. A window that closed before this latch even existed "
           "cannot be a release for it, whatever the clock says.");
    }
    // The signatures are checked over the canonical bytes of the whole invocation, so the fields
    // tested above are the ones the seats signed. A change to invocation_canonical_bytes would
    // invalidate existing signatures.
    const std::string text = invocation_canonical_bytes(inv);
    const std::vector<std::uint8_t> message(text.begin(), text.end());
    std::size_t counted = 0;
    try {
      counted = fenra::federation::membership::verify_quorum_signatures(message, roster.members,
                                                                 token.signatures, roster.quorum_m);
    } catch (const fenra::federation::membership::QuorumError& e) {
      fail("release quorum NOT met (" + std::to_string(roster.quorum_m) + " of " +
           std::to_string(roster.members.size()) +
           " seats required, authority = " + roster.authority_source + "): " + e.what());
    }
    // Filled only after the last check, so a verdict that is returned or journaled describes a
    // release that met the quorum.
    verdict.release_invocation_id = inv.invocation_id;
    verdict.valid_signers = counted;
    verdict.threshold = roster.quorum_m;
    verdict.roster_size = roster.members.size();
    verdict.authority_source = roster.authority_source;
    verdict.bound_payload_sha256 = digest;
    verdict.latch_id = binding.latch_id;
    verdict.node_id = binding.node_id;
  } catch (const NodeError& refusal) {
    // The refusal step: one "refused" line, unless the last line is this very refusal.
    const std::string reason = refusal.what();
    std::string token_sha;
    try {
      // If hashing fails the hash stays empty and the refusal is still journaled.
      token_sha = sha256_hex(json::write_compact(token_value(token)));
    } catch (const std::exception&) {
    }
    const std::vector<json::Value> journal = read_release_journal(home);
    bool repeated = false;
    if (!journal.empty() && journal.back().is_object()) {
      const json::Value& last = journal.back();
      const json::Value* outcome = last.find("outcome");
      const json::Value* sha = last.find("token_sha256");
      const json::Value* last_reason = last.find("reason");
      // Only the last line is compared, on outcome, token hash and reason together. A node
      // restarted in a loop with the same bad token and the same reason adds one line, while a
      // different token or reason in between starts a new one.
      repeated = outcome && outcome->is_string() && outcome->as_string() == "refused" && sha &&
                 sha->is_string() && sha->as_string() == token_sha && last_reason &&
                 last_reason->is_string() && last_reason->as_string() == reason;
    }
    if (!repeated) {
      json::Object line;
      line.push_back("attempted_at", json::Value(now));
      line.push_back("event", json::Value("accord_halt_release"));
      line.push_back("halt_invocation_id", json::Value(latch.invocation_id));
      line.push_back("latch_id", latch.latch_id ? json::Value(*latch.latch_id) : json::Value());
      line.push_back("outcome", json::Value("refused"));
      line.push_back("reason", json::Value(reason));
      line.push_back("release_invocation_id", json::Value(token.invocation.invocation_id));
      line.push_back("token_sha256", json::Value(token_sha));
      try {
        append_sorted(home, json::Value(std::move(line)));
      } catch (const std::exception&) {
        // Best effort: the refusal stands either way.
      }
    }
    // Rethrows the original refusal, causes included, so that the boot message can show the full
    // chain.
    throw;
  }
  json::Object honored;
  honored.push_back("event", json::Value("accord_halt_release"));
  honored.push_back("halt_record", halt_record_value(latch));
  honored.push_back("outcome", json::Value("honored"));
  honored.push_back("release_token", token_value(token));
  honored.push_back("released_at", json::Value(now));
  honored.push_back("verdict", verdict_value(verdict));
  // The journal line must be on file before the latch goes. If the append fails, the function
  // throws here and the node stays latched, so no latch is removed without a recorded release.
  try {
    append_sorted(home, json::Value(std::move(honored)));
  } catch (const NodeError& e) {
    // Flattens the append error into one list, its message first and its own causes after, so the
    // chain shows the system error as well.
    std::vector<std::string> causes{e.what()};
    causes.insert(causes.end(), e.causes().begin(), e.causes().end());
    fail("write the release audit journal (a release is a governance act and must leave a trace)",
         std::move(causes));
  }
  const fs::path latch_path = home / kHaltLatchName;
  std::error_code ec;
  // An already absent latch is not an error for remove, so the release still succeeds in that
  // case.
  fs::remove(latch_path, ec);
  if (ec) {
    // The honored line is already written, so a second line records that the latch is still there.
    // Writing it is best effort; the failure below is thrown either way.
    json::Object line;
    line.push_back("error", json::Value(ec.message()));
    line.push_back("event", json::Value("accord_halt_release"));
    line.push_back("latch", json::Value(latch_path.string()));
    line.push_back("outcome", json::Value("latch_removal_failed"));
    line.push_back("released_at", json::Value(now));
    try {
      append_sorted(home, json::Value(std::move(line)));
    } catch (const std::exception&) {
    }
    fail("the release token VERIFIED but the halt latch " + latch_path.string() +
         " could not be removed: " + ec.message() +
         " \u2014 the node stays down (fail-secure). The verified release is journaled.");
  }
  std::error_code token_ec;
  // A token that cannot be deleted does not undo the release, so this error is ignored. The
  // leftover file cannot release a later latch, whose fresh latch_id gives a different digest.
  fs::remove(home / kReleaseTokenName, token_ec);
  return verdict;
}

// Has to run before the node starts serving, since throwing is how it keeps the node down. It
// returns when no latch is found or when a presented token has just released it. A latch with no
// token gives text_a, and a token refused with NodeError gives text_b.
void check_halt_latch_at_boot(const fs::path& home) {
  const fs::path latch_path = home / kHaltLatchName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link under the latch name still counts as
  // a latch.
  const fs::file_status status = fs::symlink_status(latch_path, ec);
  if (ec || !fs::exists(status)) return;
  std::error_code read_ec;
  // An unreadable latch becomes empty text and does not count as absent: the path exists, so the
  // node still refuses to start.
  std::string latch_text = read_file(latch_path, read_ec).value_or("");
  // The text is printed in the refusal and parsed as JSON, so bytes that are not valid UTF-8 are
  // dropped as a whole.
  if (!base::json::is_valid_utf8(latch_text)) latch_text.clear();
  const fs::path token_path = home / kReleaseTokenName;
  std::error_code token_ec;
  if (!fs::exists(fs::symlink_status(token_path, token_ec))) {
    throw NodeError(text_a(latch_path, latch_text, token_path));
  }
  std::string error;
  try {
    // From here a latch and a token both exist. The steps below turn their errors into NodeError,
    // so that they reach the operator through text_b instead of escaping as another type.
    HaltRecord latch;
    try {
      latch = read_halt_record(latch_text);
    } catch (const AccordReadError& e) {
      fail(
          "the halt latch is not a parseable HaltRecord, so no release token can be bound to it "
          "(fail-secure: the node stays down)",
          {e.what()});
    }
    std::error_code file_ec;
    const std::optional<std::string> bytes = read_file(token_path, file_ec);
    if (!bytes)
      fail("read the presented release token " + token_path.string(), {file_ec.message()});
    ReleaseToken token;
    try {
      token = read_release_token(*bytes);
    } catch (const AccordReadError& e) {
      fail("parse the presented release token " + token_path.string() +
               " as {invocation, signatures}",
           {e.what()});
    }
    const std::shared_ptr<const SignedMrgObject> genesis = baked_accord_genesis();
    // Without a baked genesis there is no roster to count signatures against, so the token is
    // refused however well it is signed.
    if (!genesis) {
      fail(
          "the HUMANITY_ACCORD genesis is NOT baked into this build \u2014 there is no offline "
          "authority to verify a release token against (fail-closed). Use `accord reactivate`.");
    }
    BakedAccordRoster roster;
    // The seats and the threshold M both come from data baked into the build, which is why this
    // path needs neither the network nor the database. The family row and the seed seats are
    // combined by resolve_pinned_roster.
    try {
      const std::vector<ThresholdMember> seed = baked_holder_seats();
      const json::Value family = baked_genesis_family(*genesis);
      roster.members = fenra::federation::membership::resolve_pinned_roster(family, seed);
      try {
        roster.quorum_m = genesis_quorum_m(family);
      } catch (const std::exception& e) {
        fail(std::string("read the baked accord quorum M: ") + e.what());
      }
    } catch (const NodeError&) {
      // Passes the quorum M refusal through as it is; the general handler below would otherwise
      // wrap it in a second message about the roster.
      throw;
    } catch (const std::exception& e) {
      fail(std::string("resolve the baked accord roster: ") + e.what());
    }
    // The latch file is already removed when this returns, so the lines after it only report. The
    // time is passed as text because the same string goes into the journal and the refusal
    // messages.
    const ReleaseVerdict verdict =
        verify_release_token(home, latch, token, roster, millis_z(base::Instant::now()));
    const std::string text =
        "HUMANITY_ACCORD HALT RELEASED \u2014 " + std::to_string(verdict.valid_signers) + " of " +
        std::to_string(verdict.roster_size) + " accord seats authorized accord:lifecycle:active " +
        verdict.release_invocation_id + " for latch " + verdict.latch_id + " on node " +
        verdict.node_id + " (authority: " + verdict.authority_source +
        ", verified OFFLINE). The latch is cleared; journal: " +
        (home / kReleaseJournalName).string();
    base::log::warn(kBootTarget, text);
    // The release is also printed to standard error, so an operator sees it there whatever the log
    // settings are.
    std::cerr << "\u2705 " << text << "\n";
    return;
  } catch (const NodeError& e) {
    error = e.chain_text();
  }
  // Thrown outside the try block, so the finished text is not caught and wrapped again by the
  // handler above.
  throw NodeError(text_b(latch_path, latch_text, token_path, error));
}

}  // namespace fenra::server::routes::accord
