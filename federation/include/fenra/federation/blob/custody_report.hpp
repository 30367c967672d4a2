#pragma once

// Custody reports: a device's own signed statement that a blob's bytes are on it (`here`) or not
// (`none`). A report is no row type of its own: it rides an ordinary `scores` attestation whose
// envelope names the dimension "custody:ack:v1". Self and family bytes are never announced in the
// claim index, so the copies other devices keep of them are counted from these reports alone.
//
// The rule every reader keeps: a malformed report is refused, never read as an absent one. The
// fold skips it with a WARN and lets an older well-formed report of the same device decide.
//
// The envelope builder, the reader and the fold are pure (any thread). `device_custody` and
// `latest_custody_report` read the directory through its interface, so one body serves the
// SQLite, PostgreSQL and memory stores; they write nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::blob {

inline constexpr std::string_view kCustodyDimension = "custody:ack:v1";
// A report counts for 72 hours after its `asserted_at`; exactly 72 hours old is still live.
inline constexpr std::int64_t kCustodyLiveSeconds = 259'200;
// Where the fold's warning about a malformed report goes.
inline constexpr std::string_view kCustodyLogTarget = "fenra_persist::federation::custody_ack";

enum class CustodyAckState { Here, None };

// "here" or "none".
std::string_view custody_state_word(CustodyAckState state);
// Only the exact words "here" and "none"; any other case or surrounding character is none.
std::optional<CustodyAckState> parse_custody_state(std::string_view text);
// True for exactly "self", "family" or "community": the cohorts a report may be placed at.
bool is_blob_cohort(std::string_view cohort);

// The invalid-argument refusal every malformed report (built or read) carries:
// "custody_ack_malformed: {reason} (custody:ack:v1, VR 3.1.3.3) — ...".
records::FederationError custody_ack_malformed(std::string_view reason);

// The envelope of this node's report, for the emission to sign. `size` is the blob's stored
// length and must be given exactly for `here`; `target` is the family key id or community id a
// family or community report names (ignored for self). Throws the malformed refusal.
base::json::Value build_custody_envelope(const BlobHash& blob, CustodyAckState state,
                                         std::optional<std::uint64_t> size,
                                         std::string_view cohort,
                                         std::optional<std::string_view> target);

// One well-formed report, copied out of its row.
struct CustodyReport {
  std::optional<std::uint64_t> size;  // set for `here` only
  std::string reporter;               // the row's attesting_key_id
  std::string blob_sha256_hex;        // 64 lower-case hex digits
  std::string row_hash;               // the row's persist_row_hash
  std::string attestation_id;
  base::Instant reported_at;  // the row's asserted_at
  CustodyAckState state = CustodyAckState::None;

  bool operator==(const CustodyReport&) const = default;
};

// A row whose envelope does not name the custody dimension exactly.
struct NotACustodyReport {
  bool operator==(const NotACustodyReport&) const = default;
};
using CustodyReading = std::variant<NotACustodyReport, records::FederationError, CustodyReport>;

// The strict reader: no report, malformed (the refusal, checks in a fixed order so the first
// failure is the one named), or the report. It checks neither the self-report rule nor cohort
// membership: admission does that before it stores a row.
CustodyReading parse_custody_report(const records::Attestation& row);

// The newest of `reports`: the greatest reported_at, then the greatest row_hash (bytewise), then
// the last in the list. Null for an empty span.
const CustodyReport* newest_custody_report(std::span<const CustodyReport> reports);

enum class DeviceCustodyState { Here, Received, None, Unknown };
std::string_view device_custody_word(DeviceCustodyState state);

struct DeviceCustody {
  std::optional<std::uint64_t> size;  // the live `here` report's size, else absent
  std::string device_key_id;
  std::optional<base::Instant> reported_at;  // the newest report's time, live or not
  std::optional<base::Instant> received_at;  // the receipt time the caller passed
  bool challengeable = false;                // exactly when the state is Here
  DeviceCustodyState state = DeviceCustodyState::Unknown;

  bool operator==(const DeviceCustody&) const = default;
};

// One device's custody of one blob from its own reports. Only the newest report decides; a
// lapsed one leaves the device Unknown (or Received with a receipt), never None. A receipt
// strictly later than the live report's time gives Received.
DeviceCustody fold_device_custody(std::string_view device_key_id,
                                  std::span<const CustodyReport> reports,
                                  std::optional<base::Instant> received_at, base::Instant now);

// The device's usable reports about the blob among `rows`, in row order: withdrawn ids, rows that
// are no report and reports of another device or blob are skipped; a malformed report is logged
// at WARN ("custody fold skips a malformed report") and skipped.
std::vector<CustodyReport> custody_reports_of(std::span<const records::Attestation> rows,
                                              const std::set<std::string>& withdrawn,
                                              std::string_view device_key_id,
                                              std::string_view blob_sha256_hex);

// The usable reports of `device_key_id` about the blob: its federation-tier rows less those its
// own withdraws or recants retired. Directory errors pass through.
std::vector<CustodyReport> device_custody_reports(const FederationDirectory& directory,
                                                  std::string_view device_key_id,
                                                  std::string_view blob_sha256_hex);

// `fold_device_custody` over the device's usable reports. Directory errors pass through.
DeviceCustody device_custody(const FederationDirectory& directory, std::string_view device_key_id,
                             std::string_view blob_sha256_hex,
                             std::optional<base::Instant> received_at, base::Instant now);

// The device's newest usable report about the blob, live or not; none when it never reported.
// The durability pass asks it for this node to decide whether its own report needs renewing.
std::optional<CustodyReport> latest_custody_report(const FederationDirectory& directory,
                                                   std::string_view device_key_id,
                                                   std::string_view blob_sha256_hex);

}  // namespace fenra::federation::blob
