/*
 * Builds and reads the reports by which a device states whether it holds a blob, and folds them
 * into one custody state per device. On the reading side, a device's attestations are listed,
 * withdrawn ones dropped, the rest parsed and filtered to one device and blob, and the newest is
 * weighed against the current time and an optional delivery receipt. Malformed reports are logged
 * and skipped in that path, while build_custody_envelope throws on bad input. The builder and the
 * parser enforce matching rules for state and size, so a change to one needs the same change in
 * the other.
 */
#include "fenra/federation/blob/custody_report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "admission/steward_binding.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::blob {

namespace {

using records::Attestation;
using records::FederationError;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Uppercase digits are refused, because digests are later compared as plain strings and the same
// blob in another case would not match.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Plain decimal digits that fit in 64 unsigned bits; anything else (sign, fraction, exponent,
// overflow) is no size.
std::optional<std::uint64_t> plain_u64(const base::json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  // The digit test runs on the number's original text, so 5.0, 1e3 and -1 are refused even where
  // their value would be whole. It also rejects empty text, for which all_of alone would return
  // true.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars reports overflow through ec: 18446744073709551615 is accepted and
  // 18446744073709551616 is not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Lexicographic bytewise: a prefix is the smaller.
bool bytes_less(std::string_view a, std::string_view b) {
  // The cast makes bytes from 0x80 up sort after ASCII. With a signed char they would compare as
  // negative and sort first.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// The limit is inclusive: a report exactly kCustodyLiveSeconds old is still live. The seconds are
// widened before the multiplication so that the nanosecond product cannot overflow 64 bits.
bool is_live(const base::Instant& reported_at, const base::Instant& now) {
  return now.unix_nanos() - reported_at.unix_nanos() <=
         static_cast<__int128>(kCustodyLiveSeconds) * 1'000'000'000;
}

}  // namespace

std::string_view custody_state_word(CustodyAckState state) {
  return state == CustodyAckState::Here ? "here" : "none";
}

// The match is exact, so "Here" or " here" gives nullopt, which parse_custody_report turns into a
// malformed report.
std::optional<CustodyAckState> parse_custody_state(std::string_view text) {
  if (text == "here") return CustodyAckState::Here;
  if (text == "none") return CustodyAckState::None;
  return std::nullopt;
}

bool is_blob_cohort(std::string_view cohort) {
  return cohort == "self" || cohort == "family" || cohort == "community";
}

// Returns the error instead of throwing it, because the builder throws it and the parser hands it
// back as one of its results.
FederationError custody_ack_malformed(std::string_view reason) {
  std::string message = "custody_ack_malformed: ";
  message.append(reason);
  message.append(" (");
  message.append(kCustodyDimension);
  message.append(
      ", VR 3.1.3.3) — a malformed custody report is refused, never read as an absent one");
  return FederationError::invalid_argument(std::move(message));
}

// Size is required for `here` and forbidden for `none`; a family or community report needs a
// target. A target passed with cohort self is accepted but does not appear in the envelope.
base::json::Value build_custody_envelope(const BlobHash& blob, CustodyAckState state,
                                         std::optional<std::uint64_t> size,
                                         std::string_view cohort,
                                         std::optional<std::string_view> target) {
  if (!is_blob_cohort(cohort))
    throw custody_ack_malformed("cohort " + quoted(cohort) + " is not self | family | community");
  if (state == CustodyAckState::None && size)
    throw custody_ack_malformed("a `none` report carries no size");
  if (state == CustodyAckState::Here && !size)
    throw custody_ack_malformed("a `here` report carries the blob's size");
  if (cohort != "self" && !target) {
    const std::string word(cohort);
    throw custody_ack_malformed("a " + word + " report names its " + word);
  }
  // Keys in sorted order: the envelope is canonicalized before it is signed anyway, but the
  // sorted form is what a reader of the stored text sees.
  base::json::Object envelope;
  if (cohort == "community") envelope.push_back("community_id", std::string(*target));
  envelope.push_back("confidence", base::json::Number{"1.0"});
  envelope.push_back("custody_state", std::string(custody_state_word(state)));
  envelope.push_back("dimension", std::string(kCustodyDimension));
  // An array with a single digest: parse_custody_report refuses any other number of entries.
  envelope.push_back("evidence_refs", base::json::Array{base::hex_encode(blob)});
  // Sits apart from community_id because of the sorted order: family_key_id falls between
  // evidence_refs and score, community_id before confidence. At most one of the two is written.
  if (cohort == "family") envelope.push_back("family_key_id", std::string(*target));
  envelope.push_back("score", base::json::Number{"1.0"});
  if (size) envelope.push_back("size", *size);
  return envelope;
}

// Has three outcomes: not a custody report, a malformed one returned as an error value, or a
// CustodyReport. Only the dimension decides whether the row is a custody report at all; once that
// matches, each later mismatch is an error and not a reason to ignore the row.
CustodyReading parse_custody_report(const Attestation& row) {
  const base::json::Value& envelope = row.attestation_envelope;
  const base::json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() || dimension->as_string() != kCustodyDimension)
    return NotACustodyReport{};
  // Tested after the dimension, so a row with the custody dimension but another type is reported
  // as malformed instead of passing as unrelated.
  if (row.attestation_type != "scores")
    return custody_ack_malformed("a custody report is a `scores` row, not " +
                                 quoted(row.attestation_type));

  const base::json::Value* state_value = envelope.find("custody_state");
  if (state_value == nullptr) return custody_ack_malformed("custody_state is REQUIRED on this leaf");
  if (!state_value->is_string())
    return custody_ack_malformed("custody_state " + base::json::write_compact(*state_value) +
                                 " is not a string");
  const std::optional<CustodyAckState> state = parse_custody_state(state_value->as_string());
  if (!state)
    return custody_ack_malformed("custody_state " + quoted(state_value->as_string()) +
                                 " is not `here` | `none`");

  const base::json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array())
    return custody_ack_malformed("evidence_refs must carry the blob's address digest");
  if (refs->as_array().size() != 1)
    return custody_ack_malformed("evidence_refs must name exactly one blob, not " +
                                 std::to_string(refs->as_array().size()));
  const base::json::Value& ref = refs->as_array().front();
  if (!ref.is_string() || !is_lower_hex_digest(ref.as_string()))
    return custody_ack_malformed("the blob's address digest is not 64 lowercase hex");

  std::optional<std::uint64_t> size;
  const base::json::Value* size_value = envelope.find("size");
  if (*state == CustodyAckState::None) {
    // The key's mere presence is refused, so even a size of 0 or null makes a `none` report
    // malformed.
    if (size_value != nullptr) return custody_ack_malformed("a `none` report carries no size");
  } else {
    if (size_value == nullptr) return custody_ack_malformed("a `here` report carries the blob's size");
    size = plain_u64(*size_value);
    if (!size)
      return custody_ack_malformed("size " + base::json::write_compact(*size_value) +
                                   " is not a non-negative integer");
  }

  // The cohort is taken from the row's own cohort_scope; the family or community named inside the
  // envelope is not read here.
  if (!is_blob_cohort(row.cohort_scope))
    return custody_ack_malformed(
        "a custody report is placed at the blob's own cohort (self | family | community), not " +
        quoted(row.cohort_scope));

  return CustodyReport{size,
                       row.attesting_key_id,
                       ref.as_string(),
                       row.persist_row_hash,
                       row.attestation_id,
                       row.asserted_at,
                       *state};
}

// Returns nullptr for an empty list. Otherwise the pointer refers to an element of `reports`, so
// it is valid only as long as the caller's storage. With equal times, row hashes 0a and 0b give 0b
// in either order, so the choice does not depend on how the rows were listed.
const CustodyReport* newest_custody_report(std::span<const CustodyReport> reports) {
  const CustodyReport* newest = nullptr;
  for (const CustodyReport& report : reports) {
    // `>=` on ties of both keys: the later one in the list wins.
    if (newest == nullptr || report.reported_at > newest->reported_at ||
        (report.reported_at == newest->reported_at &&
         !bytes_less(report.row_hash, newest->row_hash)))
      newest = &report;
  }
  return newest;
}

std::string_view device_custody_word(DeviceCustodyState state) {
  switch (state) {
    case DeviceCustodyState::Here:
      return "here";
    case DeviceCustodyState::Received:
      return "received";
    case DeviceCustodyState::None:
      return "none";
    case DeviceCustodyState::Unknown:
      // Leaves the switch so that Unknown shares the final return with any value outside the
      // enum's named ones.
      break;
  }
  return "unknown";
}

// Expects reports already filtered to this device and blob; it does not check them again. The
// order of the tests decides the result: age first, then a later receipt, then the reported state.
DeviceCustody fold_device_custody(std::string_view device_key_id,
                                  std::span<const CustodyReport> reports,
                                  std::optional<base::Instant> received_at, base::Instant now) {
  DeviceCustody out;
  out.device_key_id = std::string(device_key_id);
  out.received_at = received_at;
  // What the device counts as when no live report speaks for it: received if there is a delivery
  // receipt, otherwise unknown.
  const DeviceCustodyState without_report =
      received_at ? DeviceCustodyState::Received : DeviceCustodyState::Unknown;
  const CustodyReport* newest = newest_custody_report(reports);
  if (newest == nullptr) {
    out.state = without_report;
    return out;
  }
  // Set before the age test, so a device whose report has expired still shows when it last
  // reported.
  out.reported_at = newest->reported_at;
  // A report dated in the future is live: the difference is negative.
  if (!is_live(newest->reported_at, now)) {
    out.state = without_report;
    return out;
  }
  // A receipt outweighs only an older report. With a report at 100, a receipt at 200 gives
  // received, while one at 100 or earlier leaves the report to decide. This also holds for a
  // `none` report, which a later delivery supersedes.
  if (received_at && *received_at > newest->reported_at) {
    out.state = DeviceCustodyState::Received;
    return out;
  }
  if (newest->state == CustodyAckState::None) {
    out.state = DeviceCustodyState::None;
    return out;
  }
  // Only this branch sets a size and marks the device challengeable, so both rest on a live `here`
  // report that no later receipt has overtaken.
  out.state = DeviceCustodyState::Here;
  out.size = newest->size;
  out.challengeable = true;
  return out;
}

std::vector<CustodyReport> custody_reports_of(std::span<const Attestation> rows,
                                              const std::set<std::string>& withdrawn,
                                              std::string_view device_key_id,
                                              std::string_view blob_sha256_hex) {
  std::vector<CustodyReport> out;
  for (const Attestation& row : rows) {
    // Checked before parsing, so a withdrawn row neither counts nor causes a warning if it is
    // malformed.
    if (withdrawn.contains(row.attestation_id)) continue;
    CustodyReading reading = parse_custody_report(row);
    // One bad row must not hide the device's good reports, so it is logged with its id and passed
    // over.
    if (const auto* error = std::get_if<FederationError>(&reading)) {
      base::log::warn(kCustodyLogTarget, "custody fold skips a malformed report",
                      {{"attestation_id", row.attestation_id}, {"error", error->what()}});
      continue;
    }
    auto* report = std::get_if<CustodyReport>(&reading);
    if (report == nullptr) continue;
    // Both comparisons are exact string matches, so blob_sha256_hex has to be lowercase hex like
    // the digest the parser accepted.
    if (report->reporter != device_key_id || report->blob_sha256_hex != blob_sha256_hex) continue;
    out.push_back(std::move(*report));
  }
  return out;
}

std::vector<CustodyReport> device_custody_reports(const FederationDirectory& directory,
                                                  std::string_view device_key_id,
                                                  std::string_view blob_sha256_hex) {
  const std::vector<Attestation> rows = directory.list_attestations_by(device_key_id);
  // Withdrawals are collected from the same listing as the reports, so both come from one read of
  // the directory.
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  return custody_reports_of(rows, withdrawn, device_key_id, blob_sha256_hex);
}

DeviceCustody device_custody(const FederationDirectory& directory, std::string_view device_key_id,
                             std::string_view blob_sha256_hex,
                             std::optional<base::Instant> received_at, base::Instant now) {
  const std::vector<CustodyReport> reports =
      device_custody_reports(directory, device_key_id, blob_sha256_hex);
  return fold_device_custody(device_key_id, reports, received_at, now);
}

// Applies no age limit and no receipt, unlike device_custody: an expired report or a `none` report
// is returned too. A caller that needs the current state should use device_custody.
std::optional<CustodyReport> latest_custody_report(const FederationDirectory& directory,
                                                   std::string_view device_key_id,
                                                   std::string_view blob_sha256_hex) {
  const std::vector<CustodyReport> reports =
      device_custody_reports(directory, device_key_id, blob_sha256_hex);
  const CustodyReport* newest = newest_custody_report(reports);
  if (newest == nullptr) return std::nullopt;
  // Returned as a copy, because the pointer refers into the local vector.
  return *newest;
}

}  // namespace fenra::federation::blob
