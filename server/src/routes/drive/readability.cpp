#include "routes/drive/readability.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "routes/drive/read_headers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::server::routes::drive {

namespace {

struct StateRow {
  std::string_view word;
  int status;
  std::string_view sentence;
};

constexpr StateRow kStates[] = {
    {"seal_mismatch", 500,
     "the bytes did not open under this row — the row and the bytes disagree"},
    {"evicted", 410, "these bytes were swept from this node and cannot be read here again"},
    {"withdrawn", 410, "withdrawn by its author — the bytes are no longer served anywhere"},
    {"awaiting_key", 409,
     "the bytes are here, but this device's key for them has not arrived yet — it follows on "
     "its own; ask again shortly"},
    {"not_granted", 403, "this device's key does not open it — it holds no grant for these bytes"},
    {"not_fetched", 409, "on another device — the row is here, its bytes have not been pulled yet"},
};

constexpr std::string_view kUnopened = "the bytes could not be opened on this node";

const StateRow* row_of(std::string_view state) {
  for (const auto& row : kStates) {
    if (row.word == state) return &row;
  }
  return nullptr;
}

records::UnreadableCode unreadable_code(const edge::files::GroupContentError& error) {
  using Kind = edge::files::GroupContentError::Kind;
  using Code = records::UnreadableCode;
  switch (error.kind()) {
    case Kind::NotGranted:
      return Code::NotGranted;
    case Kind::AwaitingKey:
      return Code::AwaitingKey;
    case Kind::NotHeld:
      return Code::NotFetched;
    case Kind::Evicted:
      return Code::Evicted;
    case Kind::SealDidNotOpen:
      return Code::SealMismatch;
    case Kind::Withdrawn:
      return Code::Withdrawn;
    default:
      return Code::Substrate;
  }
}

// The probe's message for a read refused in `state`: the bare sentence for a word of the table
// (a withdrawal included: the handler that holds the withdrawing row names it), else the
// unopened sentence with the store's text.
std::string probe_message(std::string_view state, std::string_view error_text) {
  if (row_of(state) != nullptr) return readability_text(state);
  return std::string(kUnopened) + ": " + std::string(error_text);
}

}  // namespace

records::RoomContentUnreadable room_content_unreadable(const edge::files::GroupContentError& error) {
  return {unreadable_code(error), error.what()};
}

std::string_view open_failure_state(const edge::files::GroupContentError& error) {
  return records::code_word(unreadable_code(error));
}

std::string readability_text(std::string_view state) {
  const StateRow* row = row_of(state);
  return std::string(row ? row->sentence : kUnopened);
}

DriveRefusal readability_refusal(std::string_view state, std::string message) {
  const StateRow* row = row_of(state);
  if (!row) return drive_refusal(500, "drive.unopened", std::move(message));
  return drive_refusal(row->status, "drive." + std::string(row->word), std::move(message));
}

std::string open_failure_message(std::string_view state, std::string_view error_text) {
  if (state == "withdrawn") return readability_text(state) + ": " + std::string(error_text);
  if (row_of(state) != nullptr) return readability_text(state);
  return std::string(kUnopened) + ": " + std::string(error_text);
}

DriveRefusal first_chunk_refusal(const DownloadFailure& failure) {
  if (failure.state.empty()) {
    return drive_refusal(500, "drive.unopened", "open the file's bytes: " + failure.text);
  }
  return readability_refusal(failure.state, open_failure_message(failure.state, failure.text));
}

DriveRefusal too_large_for_whole_read(std::uint64_t size) {
  return drive_refusal(413, "drive.too_large_for_whole_read",
                       "this file is " + std::to_string(size) + " bytes, above the " +
                           std::to_string(WHOLE_READ_CAP) +
                           "-byte whole-read cap, and this read answers it as one JSON value — "
                           "read it with `?raw=1`, which streams it (and serves any HTTP "
                           "`Range`)");
}

std::optional<std::array<std::uint8_t, 32>> pointer_address(const edge::files::FileRow& row) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::hex_decode(row.content.content_sha256);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> address{};
  std::copy(bytes.begin(), bytes.end(), address.begin());
  return address;
}

Unreadable malformed_pointer() {
  return {"malformed_row", std::string(kUnopened) + ": the row's pointer is not a sha-256"};
}

ReadabilityProbe probe_readability(const edge::files::FileRow& row, const ProbeEngine& engine) {
  const std::optional<std::array<std::uint8_t, 32>> address = pointer_address(row);
  if (!address) return malformed_pointer();
  try {
    engine.resolve_minter_sentinel();
  } catch (const std::exception& error) {
    return Unreadable{"substrate",
                      std::string(kUnopened) + ": V145 minter sentinel (#848): " + error.what()};
  }
  // A chunk DAG is pulled manifest first: the row stays the manifest's until every chunk is
  // held and it is promoted to the DAG, and the store refuses it as not held till then. The
  // chunks held so far say how far the pull has come. A head or chunk list that cannot be read
  // leaves the answer to the read below.
  const std::optional<std::uint64_t> declared = row.content.size;
  if (row.content.stream_id && declared) {
    try {
      const std::optional<fenra::federation::BlobHead> head = engine.blob_head(*address);
      if (head && head->storage_kind != "chunk_dag") {
        const std::uint64_t held = engine.held_stream_bytes(*row.content.stream_id);
        if (held != *declared) {
          return Unreadable{"not_fetched",
                            readability_text("not_fetched") + " (the pull is in progress: " +
                                std::to_string(held) + " of " + std::to_string(*declared) +
                                " bytes' worth is held \u2014 the chunk DAG's "
                                "manifest arrives before its chunks)"};
        }
      }
    } catch (const std::exception&) {
    }
  }
  try {
    engine.open(row);
  } catch (const edge::files::GroupContentError& error) {
    const std::string_view state = open_failure_state(error);
    return Unreadable{std::string(state), probe_message(state, error.what())};
  } catch (const std::exception& error) {
    return Unreadable{"substrate", std::string(kUnopened) + ": " + error.what()};
  }
  // A DAG is promoted only when its manifest's total is the size its row declares (a pull
  // refuses any other), so the declared size is the DAG's own.
  if (declared && *declared > WHOLE_READ_CAP) return Readable{true, *declared};
  return Readable{};
}

}  // namespace fenra::server::routes::drive
