// fuzz-links: fenra::federation
// Feeds arbitrary bytes to the readers a sealed read and the custody fold apply to what a store
// or a peer hands them: the at-rest envelope reader (owned and in place, and the sealed-chunk
// check over it) and, where the bytes are JSON, the custody report reader over a row carrying
// them as its envelope. An envelope either refuses with the reader's error or reads to the same
// nonce and ciphertext both ways and writes back to the input; a custody reading is stable, and a
// report is well formed (64 lower-case hex digits, a size exactly for `here`). Any other
// exception, or a crash, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace {

namespace at_rest = fenra::federation::at_rest;
namespace blob = fenra::federation::blob;

void require(bool holds) {
  if (!holds) std::abort();
}

void envelope(std::span<const std::uint8_t> input) {
  bool owned_read = false;
  at_rest::AtRestEnvelope owned;
  try {
    owned = at_rest::parse_at_rest_envelope(input);
    owned_read = true;
  } catch (const at_rest::AtRestCryptoError&) {
  }
  try {
    const at_rest::AtRestEnvelopeView view = at_rest::parse_at_rest_envelope_view(input);
    require(owned_read && view.nonce == owned.nonce &&
            std::equal(view.ciphertext.begin(), view.ciphertext.end(), owned.ciphertext.begin(),
                       owned.ciphertext.end()));
    const fenra::federation::BlobBytes written = at_rest::encode_at_rest_envelope(owned);
    require(std::equal(written.begin(), written.end(), input.begin(), input.end()));
  } catch (const at_rest::AtRestCryptoError&) {
    require(!owned_read);
  }
  fenra::federation::BlobHash sha{};
  try {
    const at_rest::AtRestEnvelopeView view = at_rest::sealed_chunk_envelope_view(
        sha, fenra::federation::CryptoTier::CommunityDek, input);
    require(owned_read && view.nonce == owned.nonce);
  } catch (const fenra::federation::BlobError&) {
    require(!owned_read);
  }
}

bool lower_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void custody(std::span<const std::uint8_t> input) {
  fenra::records::Attestation row;
  try {
    row.attestation_envelope = fenra::base::json::parse_bytes(input);
  } catch (const fenra::base::Error&) {
    return;
  }
  row.attestation_id = "a-1";
  row.attestation_type = "scores";
  row.attesting_key_id = "device";
  row.attested_key_id = "device";
  row.persist_row_hash = "h";
  const blob::CustodyReading first = blob::parse_custody_report(row);
  const blob::CustodyReading again = blob::parse_custody_report(row);
  require(first.index() == again.index());
  if (const auto* refused = std::get_if<fenra::records::FederationError>(&first)) {
    require(std::string_view(refused->what()) ==
            std::get<fenra::records::FederationError>(again).what());
  }
  if (const auto* report = std::get_if<blob::CustodyReport>(&first)) {
    require(*report == std::get<blob::CustodyReport>(again));
    require(lower_hex(report->blob_sha256_hex));
    require(report->reporter == "device" && report->attestation_id == "a-1");
    require(report->size.has_value() == (report->state == blob::CustodyAckState::Here));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  envelope(input);
  custody(input);
  return 0;
}
