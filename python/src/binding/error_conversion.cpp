/*
 * Turns C++ exceptions into PendingError values, each a Python exception class paired with the
 * text to raise. capture_current_exception rethrows the exception in flight, picks a handler by
 * its type and hands typed errors to the converter for their family. Where a converter shortens
 * the text to a token or a few fields, it first logs the full display text, so the log holds what
 * Python does not see. Nothing here raises in the interpreter, and no mutable state is shared
 * between calls. The name tables and the text helpers at the top serve the converters for
 * federation and blob errors.
 */
#include <array>
#include <variant>

#include "binding/binding_errors.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/secrets.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::py {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::python";

namespace fe = records::federation_error;

// Indexed by the numeric value of the rate limit reason through name_of, so the order here must
// follow the enumerators: value 4 reads "node_burst". An entry inserted or moved on one side only
// gives callers the wrong bucket name without any compile error.
constexpr std::array<std::string_view, 20> kRateLimitBuckets = {
    "peer_burst",
    "peer_sustained",
    "untracked_tail_burst",
    "untracked_tail_sustained",
    "node_burst",
    "node_sustained",
    "reserved_burst",
    "reserved_sustained",
    "cohort_sync_burst",
    "cohort_sync_sustained",
    "peer_bytes_burst",
    "peer_bytes_sustained",
    "untracked_tail_bytes_burst",
    "untracked_tail_bytes_sustained",
    "node_bytes_burst",
    "node_bytes_sustained",
    "reserved_bytes_burst",
    "reserved_bytes_sustained",
    "cohort_sync_bytes_burst",
    "cohort_sync_bytes_sustained",
};
// The tables from here to kStandingBases follow the same positional rule as kRateLimitBuckets:
// entry i is the text for enum value i.
constexpr std::array<std::string_view, 5> kAdminReasons = {
    "detail_not_an_object", "delegation_id_absent", "delegation_id_malformed", "reason_absent",
    "reason_malformed"};
constexpr std::array<std::string_view, 6> kRevocationBoundReasons = {
    "envelope_bound_absent", "typed_bound_absent",    "typed_bound_diverges",
    "bound_not_rfc3339",     "bound_after_effective", "bound_sub_microsecond"};
constexpr std::array<std::string_view, 5> kLegs = {"anchor", "family", "canonical", "delegation",
                                                   "community"};
// Looked up by the kind inside the refusal, not by the refusal itself: kind 1 gives
// "scope_no_family_membership".
constexpr std::array<std::string_view, 8> kWriteScopeTokens = {
    "scope_wrong_identity",
    "scope_no_family_membership",
    "scope_no_community_membership",
    "scope_boundary_auth_failed",
    "scope_unauthenticated_suppressed_cohort",
    "scope_invalid_cohort_scope",
    "scope_membership_unresolved",
    "scope_minor_owner_binding_at_federation"};
constexpr std::array<std::string_view, 2> kStandingBases = {"attested_party", "named_subject"};

// Looks an enum value up by position. A value past the end of the table gives "unknown" instead of
// reading out of bounds, for example 5 against the five entries of kLegs. A negative value wraps
// to a huge index in the cast and ends the same way.
template <std::size_t N, typename E>
std::string name_of(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  return std::string(i < N ? names[i] : std::string_view("unknown"));
}

// "2024-05-01 12:00:00 UTC": the instant's date, time of day and zone word.
std::string display_utc(const base::Instant& instant) {
  // The 'T' is replaced in place and the closing 'Z' swapped for the zone word, so
  // "2024-05-01T12:00:00Z" becomes the form above. Text without one of these marks keeps that part
  // unchanged.
  std::string text = base::format_rfc3339(instant);
  if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
  return text;
}

// The fields a BlobError's exception text names are read back out of its display text, which
// blob_storage.cpp builds from them; the converter's tests build every such error through its
// factory, so a change of those sentences shows there.
std::string_view after(std::string_view text, std::string_view marker) {
  // Searches for the first occurrence. The result is empty both when the marker is missing and
  // when nothing follows it, and callers use emptiness as the sign that a part is absent. The view
  // points into the caller's text, so it must not outlive it.
  const auto at = text.find(marker);
  return at == std::string_view::npos ? std::string_view() : text.substr(at + marker.size());
}

// Unlike after, a missing marker gives back the whole text rather than an empty view.
std::string_view before(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// The unquoted text of a debug-quoted string at the start of `text` ("\"" and "\\" escapes).
std::string unquote_leading(std::string_view text) {
  // Empty when the text does not open with a quote. A string that never closes gives what was read
  // up to the end. For example, "a\"b" followed by more text gives a"b, and the rest is ignored.
  std::string out;
  if (text.empty() || text.front() != '"') return out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Stepping over the escaped character here keeps an escaped quote from being taken for the
      // closing one. The character is copied as it stands, so only the quote and backslash escapes
      // are truly undone. A lone backslash at the very end fails the bounds test and is copied by
      // the last branch.
      out.push_back(text[++i]);
    } else if (text[i] == '"') {
      break;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Stops at the first character that is not a digit and may return an empty string. std::stoull
// throws on empty input, so chunk_key_detail puts "0" in its place before parsing.
std::string leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

// "{blob} ...": the 64 hex digits after the leading "blob ".
std::string blob_address(std::string_view text) {
  // Takes the first "blob " wherever it stands. Without one the result is empty, and a shorter
  // remainder is returned as it is, because substr clamps the length.
  return std::string(after(text, "blob ").substr(0, 64));
}

// The retryable refusal's detail: {"chunk_sha256","key","retryable","seq","sha256"}, sorted.
std::string chunk_key_detail(std::string_view text) {
  namespace json = base::json;
  // Each field is found by the words in front of it, so a field whose marker is missing comes out
  // as an empty string, or as 0 for the sequence number, and does not stop the others.
  const std::string sha256(after(text, " is authorized on blob ").substr(0, 64));
  const std::string_view from_seq = after(text, " holds no key yet for its chunk seq ");
  const std::string seq = leading_digits(from_seq);
  // Searched from the sequence number onwards, not from the start of the text, so an earlier
  // parenthesis cannot be mistaken for the one holding the chunk's digest.
  const std::string chunk(after(from_seq, " (").substr(0, 64));
  const std::string_view need = after(from_seq, "): ");
  json::Object key;
  if (const std::string_view stream = after(need, "key_grant:stream:v1 for stream ");
      !stream.empty()) {
    // The last " epoch " is used because the stream id is free to contain that word: "a epoch 2
    // epoch 5" gives stream id "a epoch 2" and epoch 5. The 7 added below is the length of the
    // marker. Without a marker, the whole remainder is the id and the epoch is 0.
    const auto epoch_at = stream.rfind(" epoch ");
    const std::string_view stream_id = stream.substr(0, epoch_at);
    const std::string epoch =
        epoch_at == std::string_view::npos ? "0" : leading_digits(stream.substr(epoch_at + 7));
    key.push_back("axis", "stream");
    key.push_back("epoch", static_cast<std::uint64_t>(std::stoull(epoch.empty() ? "0" : epoch)));
    key.push_back("stream_id", std::string(stream_id));
  } else {
    // Reached whenever the stream marker is absent or has nothing after it. If the content marker
    // is missing too, the axis still reads "content" and the digest is empty.
    key.push_back("at_rest_sha256", std::string(after(need, "key_grant:content:v1 for ")));
    key.push_back("axis", "content");
  }
  json::Object out;
  out.push_back("chunk_sha256", chunk);
  out.push_back("key", std::move(key));
  out.push_back("retryable", true);
  out.push_back("seq", static_cast<std::uint64_t>(std::stoull(seq.empty() ? "0" : seq)));
  out.push_back("sha256", sha256);
  return json::write_compact_sorted(json::Value(std::move(out)));
}

}  // namespace

// Logs the message and raises it behind the internal failure prefix. Logging and joining strings
// can both throw, and this function is noexcept, so the fallback returns the same class with an
// empty string, which needs no allocation.
PendingError internal_failure(std::string_view message) noexcept {
  try {
    base::log::error(kLogTarget, "engine call failed internally; raised as LensQueryError",
                     {{"panic", message}});
    return {ExcClass::kLensQueryError, std::string(kInternalFailurePrefix) + std::string(message)};
  } catch (...) {
    return {ExcClass::kLensQueryError, std::string()};
  }
}

// Call it only from inside a catch handler: the bare throw below needs an exception in flight, and
// without one the program terminates. The first matching handler wins, so specific types must stay
// above base::Error, and base::Error above std::exception. AuditError, OutboundError and
// DerivedError are all base::Error, for example, and would lose their tokens and classes if that
// handler came first.
PendingError capture_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const engine::EngineError& e) {
      using K = engine::EngineError::Kind;
      switch (e.kind()) {
        case K::kConfigMismatch:
          return {ExcClass::kEngineConfigMismatch, e.what()};
        case K::kClosed:
          return {ExcClass::kEngineClosed, e.what()};
        case K::kUsedAcrossFork:
          return {ExcClass::kEngineUsedAcrossFork, e.what()};
        case K::kInvalidArgument:
          return {ExcClass::kValueError, e.what()};
        case K::kEnvironment:
        case K::kCellMissing:
          return {ExcClass::kRuntimeError, e.what()};
        case K::kInternal:
          return internal_failure(e.what());
        case K::kInterrupted:
          return {ExcClass::kKeyboardInterrupt, e.what()};
      }
      // Catches a kind that no case above handles, so it is reported as an internal failure
      // instead of falling out of the switch.
      return internal_failure(e.what());
    } catch (const base::PathRuleError& e) {
      // An identifier or path the caller gave that cannot reach the file system intact.
      return {ExcClass::kValueError, e.what()};
    } catch (const records::FederationError& e) {
      return federation_error_to_py(e);
    } catch (const federation::BlobError& e) {
      return blob_storage_error_to_py(e);
    } catch (const records::LocalSignerError& e) {
      return local_signer_error_to_py(e);
    } catch (const store::EngineOpenError& e) {
      // An engine that could not build its local signer answers as the signer's own error.
      if (e.kind() == store::EngineOpenError::Kind::kLocalSigner && e.signer_error()) {
        try {
          // The stored exception has to be thrown again to learn its type. If it is not a
          // LocalSignerError, the inner catch-all drops it and the open error's own text is used
          // below.
          std::rethrow_exception(e.signer_error());
        } catch (const records::LocalSignerError& inner) {
          return local_signer_error_to_py(inner);
        } catch (...) {
        }
      }
      return {ExcClass::kRuntimeError, e.what()};
    } catch (const records::EngineSignError& e) {
      // The inner signer error decides the class when there is one, so a wrong seed length stays a
      // ValueError here as well. Otherwise the sign error is a RuntimeError with its own text.
      if (e.inner()) return local_signer_error_to_py(*e.inner());
      return {ExcClass::kRuntimeError, e.what()};
    } catch (const engine::RuntimeError& e) {
      return internal_failure(e.what());
    } catch (const store::secrets::SecretsError& e) {
      return lens_error_to_py(e.code(), e.what());
    } catch (const store::AuditError& e) {
      return audit_error_to_py(e);
    } catch (const federation::OutboundError& e) {
      return outbound_error_to_py(e);
    } catch (const store::read_query::ReadError& e) {
      return read_error_to_py(e);
    } catch (const FederationEmitError& e) {
      return federation_emit_error_to_py(e);
    } catch (const store::DerivedError& e) {
      return derived_error_to_py(e);
    } catch (const FederationReadError& e) {
      return federation_read_error_to_py(e);
    } catch (const base::Error& e) {
      // Store, keyring and other failures of the environment: their own display text.
      return {ExcClass::kRuntimeError, e.what()};
    } catch (const std::exception& e) {
      // Standard exceptions that are none of the types above, such as std::bad_alloc, count as
      // internal failures and not as errors of the environment.
      return internal_failure(e.what());
    } catch (const PendingError& e) {
      // Converted already by the door that raised it (a lens service's code and text).
      return e;
    } catch (...) {
      return internal_failure("(opaque panic payload)");
    }
  } catch (...) {
    // Reached when a converter itself throws, since the handlers above run inside the outer try.
    // One case is std::stoull in chunk_key_detail on a number above 2^64 - 1.
    return {ExcClass::kLensQueryError, std::string(kInternalFailurePrefix)};
  }
}

// Tests the error against one alternative after another and builds the text from that
// alternative's fields. The text starts with the kind token, followed by ": " and a detail where
// there is one, so callers can match on the part before the colon. The class separates
// RuntimeError from ValueError, and an alternative not listed falls through to ValueError with the
// token alone.
PendingError federation_error_to_py(const records::FederationError& error) {
  const std::string token(error.kind_token());
  base::log::warn(kLogTarget, "federation error", {{"error", error.what()}, {"kind", token}});
  const auto value = [&](std::string text) {
    return PendingError{ExcClass::kValueError, token + ": " + text};
  };
  const auto runtime = [&](std::string text) {
    return PendingError{ExcClass::kRuntimeError, token + ": " + text};
  };
  if (const auto* v = error.get<fe::Backend>()) {
    (void)v;
    // The backend's reason is kept out of the Python text and stands only in the warning logged
    // above.
    return {ExcClass::kRuntimeError, token};
  }
  if (error.get<fe::Unsupported>()) return {ExcClass::kRuntimeError, token};
  if (const auto* v = error.get<fe::RateLimited>()) {
    // Reason 0 with a wait of 30 gives "peer_burst (retry_after_seconds=30)" after the token.
    return runtime(name_of(kRateLimitBuckets, v->reason) +
                   " (retry_after_seconds=" + std::to_string(v->retry_after_seconds) + ")");
  }
  if (const auto* v = error.get<fe::NoConstitutionalRootYet>()) {
    return runtime(v->operation + " (" + name_of(kLegs, v->leg) + " leg)");
  }
  if (const auto* v = error.get<fe::NoActorSignature>()) {
    return runtime(v->attestation_id + " by " + v->attesting_key_id +
                   " has no actor signature to co-scrub \u2014 it waits for its actor");
  }
  if (const auto* v = error.get<fe::NodeIdentityUnset>()) {
    return runtime(v->method + " needs " + v->needed_for);
  }
  if (const auto* v = error.get<fe::AdminActionUnattributed>()) {
    return value(name_of(kAdminReasons, v->reason));
  }
  if (const auto* v = error.get<fe::RevocationBoundInvalid>()) {
    return value(name_of(kRevocationBoundReasons, v->reason));
  }
  if (const auto* v = error.get<fe::RevocationEnvelopeUnbound>()) {
    return value(v->revocation_id + " `" + v->field + "` \u2014 " + v->detail);
  }
  if (const auto* v = error.get<fe::RevocationSubjectRefused>()) {
    return value(v->revocation_id + " " + v->reason + " \u2014 " + v->detail);
  }
  if (const auto* v = error.get<fe::GenesisAttestationReserved>()) {
    return value(v->attestation_id + " (" + v->field + ")");
  }
  if (const auto* v = error.get<fe::LocationAuthorityUnauthorized>()) return value(v->rule);
  if (const auto* v = error.get<fe::RosterAuthorityUnauthorized>()) return value(v->rule);
  if (const auto* v = error.get<fe::GroupDissolved>()) {
    return value(v->group_key_id + " at " + display_utc(v->dissolved_at));
  }
  if (const auto* v = error.get<fe::MembershipAcceptanceRefused>()) return value(v->rule);
  if (const auto* v = error.get<fe::DeviceRekeyRefused>()) return value(v->rule);
  if (const auto* v = error.get<fe::WriteScopeRefused>()) {
    return value(name_of(kWriteScopeTokens, v->refusal.kind));
  }
  if (const auto* v = error.get<fe::CohortStandingRefused>()) {
    return value(name_of(kStandingBases, v->reason));
  }
  if (const auto* v = error.get<fe::CustodyIsNotTheActor>()) {
    return value(v->attestation_id + " is attested by " + v->attesting_key_id +
                 " but the signature offered is by " + v->scrub_key_id);
  }
  if (const auto* v = error.get<fe::PromotionMovedThePreimage>()) {
    return value(v->attestation_id + " stored bytes hash to " + v->stored_hash + ", the offer to " +
                 v->offered_hash + " \u2014 a tier crossing is byte-identical");
  }
  if (const auto* v = error.get<fe::ContextualIntegrityMismatch>()) {
    return value("axis `" + v->axis + "` \u2014 the crossing states " + v->stated +
                 " but the row carries " + v->row);
  }
  if (const auto* v = error.get<fe::AudienceNotWider>()) {
    return value(v->requested + " is not strictly wider than " + v->prior +
                 " \u2014 a supersedes widens; to narrow, withdraw");
  }
  if (const auto* v = error.get<fe::WideningReAuthors>()) {
    return value("`" + v->member + "` \u2014 a widening reuses the prior's body");
  }
  if (const auto* v = error.get<fe::WideningMalformed>()) return value(v->reason);
  // The one detail with a colon of its own: the text reads token, reason, detail, so splitting at
  // the first colon leaves the last two together.
  if (const auto* v = error.get<fe::KeyGrantRefused>()) return value(v->reason + ": " + v->detail);
  return {ExcClass::kValueError, token};
}

PendingError blob_storage_error_to_py(const federation::BlobError& error) {
  using K = federation::BlobError::Kind;
  const std::string token(error.kind_token());
  // A view of the error's own text, valid only while the error lives. The helpers cut further
  // views from it, and each is copied into a std::string before the result is returned.
  const std::string_view text = error.what();
  base::log::warn(kLogTarget, "blob storage error", {{"error", error.what()}, {"kind", token}});
  const auto with = [&](ExcClass cls, std::string_view detail) {
    return PendingError{cls, token + ": " + std::string(detail)};
  };
  switch (error.kind()) {
    case K::Backend:
      return {ExcClass::kRuntimeError, token};
    case K::SealDidNotOpen:
    case K::Withdrawn:
      // Both name the blob: its address is what a caller matches the refusal to.
      return with(ExcClass::kRuntimeError, blob_address(text));
    case K::AttestationEmissionFailed:
      return with(ExcClass::kValueError, error.detail());
    case K::QuarantineWithheld:
      return with(ExcClass::kValueError,
                  before(after(text, "local holder "), " is quarantined"));
    case K::Evicted: {
      // The remainder starts at the quoted community name, which is why unquote_leading can read
      // it directly. The epoch marker includes the closing quote, so a name that merely contains "
      // epoch " does not match. "north" in quotes followed by epoch 12 gives "north epoch 12".
      const std::string_view from = after(text, "by the retention sweep of community ");
      const std::string community = unquote_leading(from);
      const std::string epoch = leading_digits(after(from, "\" epoch "));
      return with(ExcClass::kValueError, community + " epoch " + epoch);
    }
    case K::NotPartyTo: {
      // Cuts the words between "not party to " and " content", then adds the community only if the
      // text names one. "not party to family content of community" with "c1" in quotes gives
      // "family community c1", and without the community part just "family".
      std::string detail(before(after(text, "not party to "), " content"));
      if (const std::string_view of = after(text, " content of community "); !of.empty()) {
        detail += " community " + unquote_leading(of);
      }
      return with(ExcClass::kValueError, detail);
    }
    case K::ChunkKeyNotYetGranted:
      return with(ExcClass::kValueError, chunk_key_detail(text));
    default:
      return {ExcClass::kValueError, token};
  }
}

// Returns the full display text in both branches, so only the class depends on the kind. A kind
// not listed here becomes a RuntimeError.
PendingError local_signer_error_to_py(const records::LocalSignerError& error) {
  base::log::warn(kLogTarget, "local signer error", {{"error", error.what()}});
  using K = records::LocalSignerError::Kind;
  switch (error.kind()) {
    case K::SeedLength:
    case K::PqcConfigInconsistent:
    case K::PqcNotConfigured:
      return {ExcClass::kValueError, error.what()};
    default:
      return {ExcClass::kRuntimeError, error.what()};
  }
}

// Chooses the class from the code alone and passes the message through unchanged. It logs nothing.
// A code that fits no rule is kPermanent, so a service left out of the table has its backend
// failures reported as permanent rather than transient.
PendingError lens_error_to_py(std::string_view code, std::string message) {
  static constexpr std::string_view kServices[] = {"audit",
                                                   "tasks",
                                                   "secrets",
                                                   "tickets",
                                                   "wa_cert",
                                                   "ledgers",
                                                   "incident",
                                                   "thoughts",
                                                   "sequence",
                                                   "fenranode",
                                                   "ruvevavuza",
                                                   "occurrence",
                                                   "key_escrows",
                                                   "correlations",
                                                   "scheduled_tasks",
                                                   "deferral_reports",
                                                   "legacy_migration",
                                                   "maintenance_locks",
                                                   "feedback_mappings",
                                                   "creation_ceremonies",
                                                   "continuity_awareness",
                                                   "service_token_revocation"};
  const auto matches = [&](std::string_view suffix) {
    for (std::string_view service : kServices) {
      // The length test makes this an exact match of service plus suffix: "audit_backend" is 5 + 8
      // = 13 characters and matches, while "audit_x_backend" starts and ends correctly but is too
      // long.
      if (code.size() == service.size() + suffix.size() && code.starts_with(service) &&
          code.ends_with(suffix)) {
        return true;
      }
    }
    return false;
  };
  ExcClass cls = ExcClass::kPermanent;
  // Telemetry and maintenance are not in the table, so only the codes spelled out here and below
  // are recognised for them. "telemetry_conflict", for one, stays kPermanent.
  if (matches("_backend") || code == "telemetry_backend" || code == "maintenance_backend") {
    cls = ExcClass::kTransient;
  } else if (matches("_conflict")) {
    cls = ExcClass::kConflict;
  } else if (matches("_not_found") || code == "telemetry_not_found") {
    cls = ExcClass::kNotFound;
  }
  return {cls, std::move(message)};
}

namespace {

// The token alone, by a class chosen from the kind; one `message` event with error and kind.
PendingError token_error(std::string_view message, const base::Error& error, std::string_view token,
                         ExcClass cls) {
  base::log::warn(kLogTarget, message, {{"error", error.what()}, {"kind", token}});
  return {cls, std::string(token)};
}

}  // namespace

PendingError audit_error_to_py(const store::AuditError& error) {
  using K = store::AuditError::Kind;
  // The listed kinds become ValueError and the remaining ones RuntimeError. The federation emit
  // and read converters also end here when they carry an audit error, so a change of class reaches
  // them too.
  switch (error.kind()) {
    case K::InvalidArgument:
    case K::ChainIntegrity:
    case K::Signature:
    case K::Conflict:
    case K::NotFound:
      return token_error("audit error", error, error.code(), ExcClass::kValueError);
    default:
      return token_error("audit error", error, error.code(), ExcClass::kRuntimeError);
  }
}

PendingError outbound_error_to_py(const federation::OutboundError& error) {
  const bool backend = error.kind() == federation::OutboundError::Kind::Backend;
  return token_error("outbound error", error, error.kind_token(),
                     backend ? ExcClass::kRuntimeError : ExcClass::kValueError);
}

PendingError read_error_to_py(const store::read_query::ReadError& error) {
  using K = store::read_query::ReadError::Kind;
  // The log carries the display text, the kind's prefix before the detail; Python sees only
  // the token.
  std::string_view prefix = "scope refused: ";
  switch (error.kind()) {
    case K::kInvalidArgument:
      prefix = "invalid argument: ";
      break;
    case K::kInvalidCursor:
      prefix = "invalid cursor: ";
      break;
    case K::kBackend:
      prefix = "backend: ";
      break;
    case K::kScopeRefused:
      break;
  }
  // This prefixed text goes to the log only. A kind without a case above would be logged with the
  // "scope refused: " prefix the variable starts with.
  const std::string display = std::string(prefix) + error.what();
  base::log::warn(kLogTarget, "read error", {{"error", display}, {"kind", error.token()}});
  const bool backend = error.kind() == K::kBackend;
  return {backend ? ExcClass::kRuntimeError : ExcClass::kValueError, std::string(error.token())};
}

// capture_current_exception does not call this, so a door that wants these classes for a
// StoreError must call it itself. The listed kinds give the code as ValueError, while the others
// give the display text as RuntimeError.
PendingError fountain_error_to_py(const store::StoreError& error) {
  using K = store::StoreError::Kind;
  // A refusal names its own sub-kind ("fountain_admit_symbol_hash", ...) where the store gave it.
  const std::string_view code = store::store_error_kind(error);
  base::log::warn(kLogTarget, "fountain store error", {{"error", error.what()}, {"kind", code}});
  switch (error.kind()) {
    case K::kSchema:
    case K::kFountainAdmit:
    case K::kFountainIntegrity:
    case K::kAggregationMetaRejected:
    case K::kStorageContention:
      return {ExcClass::kValueError, std::string(code)};
    default:
      // The store's own text: it names the operation and the database's reason.
      return {ExcClass::kRuntimeError, error.what()};
  }
}

PendingError federation_emit_error_to_py(const FederationEmitError& error) {
  using K = FederationEmitError::Kind;
  base::log::warn(kLogTarget, "federation emit error", {{"error", error.what()}});
  switch (error.kind()) {
    case K::kAudit:
      // The audit error is dereferenced without a test, so an error of kind kAudit must carry one.
      // Such a failure is logged twice, here as an emit error and again by audit_error_to_py with
      // its token.
      return audit_error_to_py(*error.audit());
    case K::kInvalidArgument:
      return {ExcClass::kValueError, error.what()};
    default:
      return {ExcClass::kRuntimeError, error.what()};
  }
}

PendingError derived_error_to_py(const store::DerivedError& error) {
  using K = store::DerivedError::Kind;
  // These two kinds are RuntimeError and the rest ValueError. The text is the bare token either
  // way.
  const bool runtime = error.kind() == K::kBackend || error.kind() == K::kNotImplemented;
  return token_error("derived error", error, error.token(),
                     runtime ? ExcClass::kRuntimeError : ExcClass::kValueError);
}

PendingError federation_read_error_to_py(const FederationReadError& error) {
  base::log::warn(kLogTarget, "federation read error", {{"error", error.what()}});
  // The presence of an audit error decides here, not a kind. Without one the failure is a KeyError
  // with the full display text.
  if (error.audit()) return audit_error_to_py(*error.audit());
  return {ExcClass::kKeyError, error.what()};
}

}  // namespace fenra::py
