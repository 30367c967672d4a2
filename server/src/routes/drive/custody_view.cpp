/*
 * Answers where one file's bytes are as a single JSON body. The last function runs the reads in
 * order: the blob store, the owner's device roster, the delivery receipts, then the stored
 * attestation; each result goes into one facts struct. A bad pointer, a failed roster read or most
 * custody errors end the request with a refusal, while unreadable receipts or an unreadable
 * attestation only weaken the answer. The body builder then works from those facts alone and reads
 * nothing further. The roster must be read before authorship is decided, because that test
 * searches its key ids.
 */
#include "routes/drive/custody_view.hpp"

#include <algorithm>
#include <string_view>

#include "routes/drive/readability.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/stream_claims.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::routes::drive {

namespace {

namespace json = base::json;

// Both members view string literals, which live as long as the program, so notes can be copied
// into vectors freely.
struct Note {
  std::string_view reason_id;
  std::string_view detail;
};

constexpr Note kReceiptsUnreadable{
    "custody.receipts_unreadable",
    "This device could not read its delivery receipts just now; which devices received the "
    "file is unknown until it can."};
constexpr Note kDeliveryNotHolding{
    "custody.receipt_is_delivery_not_holding",
    "A delivery receipt proves a device received the whole file. It does not prove the device "
    "still holds it: removing a copy does not withdraw its receipt yet."};
constexpr Note kAdmittedOnAuthorDevice{
    "custody.receipts_admitted_on_author_device",
    "Delivery receipts are collected by the device that wrote the file. This device lists only "
    "the receipts it holds; ask the device that wrote it for the full answer."};
constexpr Note kSignerNotYourDevice{
    "custody.receipt_signer_not_your_device",
    "Some receipts were signed by devices that are not among your devices (another member of "
    "the room, or an agent's own key); they are listed separately."};
constexpr Note kNoCopyHere{
    "custody.no_copy_here",
    "This device holds no copy of the file, so who can open it and how many copies are "
    "announced are answered by a device that holds it."};
constexpr Note kReportsPending{
    "custody.no_copy_reports_pending",
    "Your other devices cannot yet report that they hold no copy; those reports arrive with "
    "within-cohort custody acknowledgements. Until then a device without a delivery receipt is "
    "shown as unknown."};
constexpr Note kUnobservableByDesign{
    "custody.copies_unobservable_by_design",
    "Your own and your family's files are never announced to anyone, so copies on other devices "
    "cannot be counted; a delivery receipt is the only sign a device received one."};
constexpr Note kCommonsReadable{
    "custody.commons_readable_by_holders",
    "This file is public: anyone holding the bytes can read them, so who can open it is not a "
    "list."};

// Members are pushed already in ascending name order, here and in the other objects of the body. A
// new member belongs at its alphabetical place, not at the end.
json::Value note_value(const Note& note) {
  json::Object out;
  out.push_back("detail", std::string(note.detail));
  out.push_back("reason_id", std::string(note.reason_id));
  return json::Value(std::move(out));
}

std::string instant_text(base::Instant at) { return base::format_rfc3339_offset(at); }

// A stored receipt as the view shows it; `node_key_id` only where the signer is not a device.
json::Value receipt_value(const ReceiptSummary& receipt, bool with_signer) {
  json::Object out;
  out.push_back("at", instant_text(receipt.received_at));
  out.push_back("epoch", receipt.epoch);
  out.push_back("k", receipt.k);
  if (with_signer) out.push_back("node_key_id", receipt.subscriber_key_id);
  return json::Value(std::move(out));
}

// Compares against all of the device's key ids, because this device can carry several and a
// receipt may name one other than `node_key_id`.
bool signed_by(const OwnerDevice& device, const ReceiptSummary& receipt) {
  return std::find(device.key_ids.begin(), device.key_ids.end(), receipt.subscriber_key_id) !=
         device.key_ids.end();
}

// True as soon as one of the device's key ids appears in one access entry, whichever person that
// entry belongs to. An empty access list gives false, which differs from the null the body shows
// when there is no engine view to ask.
bool can_open(const OwnerDevice& device, const fenra::federation::blob::BlobCustodyView& engine) {
  return std::any_of(engine.access.begin(), engine.access.end(), [&](const auto& entry) {
    return std::any_of(device.key_ids.begin(), device.key_ids.end(), [&](const std::string& id) {
      return std::find(entry.devices.begin(), entry.devices.end(), id) != entry.devices.end();
    });
  });
}

}  // namespace

std::string file_custody_body(const FileCustodyFacts& facts) {
  const std::string checked_at = instant_text(facts.checked_at);
  // Gives the reference below something to bind to when the receipts could not be read, so the
  // loops need no special case. From here on unreadable and empty look alike; only the notes,
  // which test `facts.receipts` itself, keep them apart.
  const std::vector<ReceiptSummary> no_receipts;
  const std::vector<ReceiptSummary>& receipts = facts.receipts ? *facts.receipts : no_receipts;
  const fenra::federation::blob::BlobCustodyView* engine = facts.engine ? &*facts.engine : nullptr;
  // An engine view alone does not mean the bytes are here, so its own flag is tested too. The
  // view's presence decides whether access can be answered; this flag decides between "here" and
  // "none".
  const bool held_here = engine != nullptr && engine->held_here;

  // A receipt is the device's when any of its key ids signed it; the first one in receipt
  // order is the one the device shows.
  std::vector<bool> matched(receipts.size(), false);
  json::Array devices;
  bool other_unknown = false;
  for (const OwnerDevice& device : facts.devices) {
    const ReceiptSummary* first = nullptr;
    // The loop runs on after the first match so that each receipt of the device gets marked; an
    // unmarked one would be listed again under other keys. With receipts 0 and 2 signed by one
    // device and 1 by a foreign key, the device shows receipt 0, `matched` ends as true, false,
    // true, and only receipt 1 is left over.
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (!signed_by(device, receipts[i])) continue;
      matched[i] = true;
      if (first == nullptr) first = &receipts[i];
    }
    // This device is judged by its own custody and its receipts are ignored for this word. Another
    // device can only be "received" or "unknown", never "none", since a missing receipt does not
    // prove a missing copy.
    std::string holds;
    if (device.this_device) {
      holds = held_here ? "here" : "none";
    } else {
      holds = first != nullptr ? "received" : "unknown";
      // Once set, the flag stays set: a single other device without a receipt is enough to add the
      // pending-reports note for the whole body.
      other_unknown = other_unknown || first == nullptr;
    }
    json::Object entry;
    // Null says the question cannot be answered from here, while false says the access list was
    // read and names none of this device's keys.
    entry.push_back("can_open",
                    engine ? json::Value(can_open(device, *engine)) : json::Value(nullptr));
    // Only this device was examined directly, so only its entry carries a check time.
    entry.push_back("checked_at",
                    device.this_device ? json::Value(checked_at) : json::Value(nullptr));
    entry.push_back("holds", holds);
    if (device.label) entry.push_back("label", *device.label);
    entry.push_back("node_key_id", device.node_key_id);
    entry.push_back("received", first ? receipt_value(*first, false) : json::Value(nullptr));
    entry.push_back("reported_at", nullptr);
    entry.push_back("this_device", device.this_device);
    devices.emplace_back(std::move(entry));
  }
  // Receipts that no roster device claimed. They carry the signer's key id, because no device
  // entry around them tells who signed.
  json::Array from_other_keys;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (!matched[i]) from_other_keys.emplace_back(receipt_value(receipts[i], true));
  }

  std::vector<Note> notes;
  // The three notes about what receipts mean make sense only when receipts were read, so the
  // unreadable note replaces them all.
  if (!facts.receipts) {
    notes.push_back(kReceiptsUnreadable);
  } else {
    notes.push_back(kDeliveryNotHolding);
    if (!facts.this_device_is_author) notes.push_back(kAdmittedOnAuthorDevice);
    if (!from_other_keys.empty()) notes.push_back(kSignerNotYourDevice);
  }
  if (engine == nullptr) notes.push_back(kNoCopyHere);
  if (other_unknown) notes.push_back(kReportsPending);

  // The engine's tier wins over the row's when both exist. The label is compared as text below, so
  // the row's word has to use the same spelling.
  const std::string tier =
      engine ? std::string(fenra::federation::crypto_tier_label(engine->tier)) : facts.row_tier;
  // Without an engine view observability is inferred from the tier word: "invisible_encrypted"
  // alone counts as unobservable, and an unfamiliar word counts as observable.
  const bool copies_observable = engine ? engine->copies_observable : tier != "invisible_encrypted";
  // Notes that follow from the tier come first, then those collected above. For an
  // "invisible_encrypted" file with no engine view, written elsewhere, with an empty receipt list
  // and a second device in the roster, the order is unobservable by design, delivery not holding,
  // admitted on author device, no copy here, reports pending.
  json::Array why;
  if (!copies_observable) why.emplace_back(note_value(kUnobservableByDesign));
  if (tier == "plaintext") why.emplace_back(note_value(kCommonsReadable));
  for (const Note& note : notes) why.emplace_back(note_value(note));

  // Stays null without an engine view, so a reader can tell "not known here" from an empty list of
  // people. The announced holders have no such mark and are simply an empty array then.
  json::Value access = nullptr;
  json::Array holders;
  if (engine) {
    json::Array entries;
    for (const fenra::federation::blob::CustodyAccess& entry : engine->access) {
      json::Array keys;
      for (const std::string& key : entry.devices) keys.emplace_back(key);
      json::Object item;
      item.push_back("devices", std::move(keys));
      item.push_back("person_key_id", entry.person_key_id);
      item.push_back("via", entry.via);
      entries.emplace_back(std::move(item));
    }
    access = json::Value(std::move(entries));
    for (const fenra::federation::blob::AnnouncedHolder& holder : engine->announced_holders) {
      json::Object item;
      item.push_back("node_key_id", holder.node_key_id);
      item.push_back("size_bytes", holder.size_bytes);
      holders.emplace_back(std::move(item));
    }
  }

  json::Object out;
  out.push_back("access", std::move(access));
  out.push_back("announced_holders", std::move(holders));
  out.push_back("at_rest_sha256", engine ? engine->sha256_hex : facts.row_content_sha256);
  out.push_back("attestation_id", facts.attestation_id);
  out.push_back("author_device", facts.author_device);
  out.push_back("checked_at", checked_at);
  out.push_back("cohort", facts.cohort);
  // Zero also stands for "not counted": without an engine view it is 0 whatever other devices have
  // announced.
  out.push_back("copies_known", static_cast<std::uint64_t>(engine ? engine->copies_known : 0));
  out.push_back("copies_observable", copies_observable);
  out.push_back("devices", std::move(devices));
  // Counted from the facts because the array has just been moved away. The two agree, as the loop
  // adds exactly one entry per roster device.
  out.push_back("devices_total", static_cast<std::uint64_t>(facts.devices.size()));
  out.push_back("held_here", held_here);
  out.push_back("receipts_from_other_keys", std::move(from_other_keys));
  out.push_back("receipts_supported", true);
  out.push_back("receipts_unsupported_reason", nullptr);
  out.push_back("room_id", facts.room_id);
  out.push_back("size_bytes", engine ? json::Value(engine->size_bytes) : json::Value(nullptr));
  out.push_back("this_device_is_author", facts.this_device_is_author);
  out.push_back("tier", tier);
  out.push_back("why", std::move(why));
  return json::write_compact(json::Value(std::move(out)));
}

// The envelope is checked to be an object before it is searched. Each way of missing the claim,
// whether no object, no member or an unreadable claim, falls through to the attesting key id, so a
// key id is returned in each case.
std::string author_device_of(const records::Attestation& row) {
  if (row.attestation_envelope.is_object()) {
    if (const json::Value* sth = row.attestation_envelope.as_object().find("stream_sth")) {
      if (const auto claim = edge::files::read_stream_sth_claim(*sth))
        return claim->producer_key_id;
    }
  }
  return row.attesting_key_id;
}

// The identity key is tested on its own, so it matches even when the roster is empty or marks no
// device as this one. Without it, a match needs a marked device that lists the author key.
bool this_device_wrote(const std::string& author_device, const std::vector<OwnerDevice>& devices,
                       const std::optional<std::string>& identity_key_id) {
  if (identity_key_id && author_device == *identity_key_id) return true;
  return std::any_of(devices.begin(), devices.end(), [&](const OwnerDevice& device) {
    return device.this_device && std::find(device.key_ids.begin(), device.key_ids.end(),
                                           author_device) != device.key_ids.end();
  });
}

// `sources.store` and `sources.directory` are dereferenced directly and must be set by the caller,
// although they default to null; `sources.receipts` may stay null.
http::Response file_custody_view(const CustodySources& sources, const edge::files::FileRow& row,
                                 const std::string& cohort, const std::string& room_id,
                                 const std::string& owner, const std::string& node_key_id,
                                 const std::vector<std::string>& this_node_key_ids,
                                 const std::optional<std::string>& identity_key_id) {
  FileCustodyFacts facts;
  facts.attestation_id = row.attestation_id;
  facts.cohort = cohort;
  facts.room_id = room_id;
  facts.row_tier = row.content.tier;
  facts.row_content_sha256 = row.content.content_sha256;

  // Checked before the store is asked, so a row whose pointer yields no address is refused as
  // malformed rather than reported as a missing copy.
  if (!pointer_address(row)) {
    const Unreadable malformed = malformed_pointer();
    return readability_refusal(malformed.state, malformed.message).response();
  }
  // Bytes never fetched here are no refusal: the view is then that of a device without a copy.
  try {
    facts.engine = sources.store->custody(row.content, node_key_id, base::Instant::now());
  } catch (const edge::files::GroupContentError& error) {
    // Only the "not_fetched" state falls through, leaving `facts.engine` empty. Any other state
    // would make the body claim that no copy exists when the read really failed, so it becomes a
    // refusal.
    const std::string_view state = open_failure_state(error);
    if (state != "not_fetched") {
      return readability_refusal(state, open_failure_message(state, error.what())).response();
    }
  }
  // Taken after the custody read has finished, so the time shown is not earlier than the state it
  // describes.
  facts.checked_at = base::Instant::now();

  auto devices = list_owner_devices(*sources.directory, owner, this_node_key_ids);
  // A string in the variant is the error text. The roster is the frame of the whole answer, so its
  // failure refuses the request, whereas failed receipts only add a note.
  if (auto* error = std::get_if<std::string>(&devices)) {
    return drive_refusal(503, "drive.store_unavailable", "read your devices: " + *error).response();
  }
  facts.devices = std::move(std::get<std::vector<OwnerDevice>>(devices));
  facts.receipts = list_file_receipts(row, row.attestation_id, sources.receipts);

  // A row that cannot be read again leaves the author key id the file row carries.
  facts.author_device = row.author_key_id;
  // A row that is not found and a read that throws `base::Error` both keep the fallback set above;
  // other exceptions pass on to the caller.
  try {
    if (const std::optional<records::Attestation> stored =
            sources.directory->get_attestation(row.attestation_id)) {
      facts.author_device = author_device_of(*stored);
    }
  } catch (const base::Error&) {
  }
  // Needs the final author key and the filled roster, so it has to follow both.
  facts.this_device_is_author =
      this_device_wrote(facts.author_device, facts.devices, identity_key_id);
  return http::Response::json(200, file_custody_body(facts));
}

}  // namespace fenra::server::routes::drive
