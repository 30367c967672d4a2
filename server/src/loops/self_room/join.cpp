#include "loops/self_room/join.hpp"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::loops::self_room {

namespace {

namespace log = base::log;
namespace mls = edge::mls;
using K = SelfRoomDriveOutcome::Kind;

SelfRoomDriveOutcome failed(std::string text) { return {K::Failed, 0, std::move(text)}; }

// The stashed material; none when nothing is stashed or the stash does not decode (logged),
// so that the device publishes afresh. Throws on a failed read.
std::optional<mls::PendingJoin> read_pending_join(const mls::MlsStore& store, const std::string& room) {
  try {
    return mls::load_pending_join(store, room);
  } catch (const mls::KvError& e) {
    if (e.kind() != mls::KvError::Kind::Codec) throw;
    log::warn(kTickTarget, "self room: the stashed pending-join material does not decode \u2014 publishing a fresh KeyPackage",
              {{"room", room}, {"error", e.what()}});
    return std::nullopt;
  }
}

void clear_pending_join(const mls::MlsStore& store, const std::string& room) {
  try {
    mls::clear_pending_join(store, room);
  } catch (const std::exception& e) {
    log::warn(kTickTarget, "self room: the stashed pending-join material could not be cleared",
              {{"room", room}, {"error", e.what()}});
  }
}

// Publishes a KeyPackage unless one is out; the pending-join slot is held throughout.
SelfRoomDriveOutcome publish_key_package(SelfRoomDrive& drive, const SelfRoomRef& room) {
  std::lock_guard lock(drive.pending_mutex);
  if (drive.pending) return {K::PublishedKeyPackage, 0, std::nullopt};
  mls::CohortKeyMaterial minted;
  try {
    minted = mls::mint_cohort_key_material(room.me);
  } catch (const std::exception& e) {
    return failed(std::string("mint key material: ") + e.what());
  }
  if (minted.key_package.empty()) return failed("KeyPackage bytes: the minted KeyPackage is empty");
  auto person = owner_room_signer(drive, room.owner_key_id);
  if (auto* refusal = std::get_if<std::string>(&person)) return failed(*refusal);
  records::Attestation row;
  try {
    if (!drive.actor.node.local_signer) throw std::runtime_error("this node holds no signer for the room's rows");
    row = edge::chat::author_key_package_row(*drive.actor.node.local_signer,
                                             edge::files::ScopeKey::self(room.owner_key_id), minted.key_package,
                                             base::Instant::now(), room.me);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  mls::MlsStore store;
  try {
    store = mls::mls_state_store_for_node(drive.mls_node_id);
    mls::stash_pending_join(store, room.room, minted.material);
  } catch (const std::exception& e) {
    return failed("stash the pending-join material for " + room.room + ": " + e.what());
  }
  if (auto refusal = place_self_room_row(drive, row, room.owner_key_id)) {
    clear_pending_join(store, room.room);
    return failed(*refusal);
  }
  drive.pending = std::move(minted.material);
  return {K::PublishedKeyPackage, 0, std::nullopt};
}

constexpr std::string_view kNotForThisKeyPackage = "Welcome holds no secrets for this KeyPackage";
// How long a device waits for the Welcome of the KeyPackage it published last before it
// publishes another: a device added just before it replaced its KeyPackage is not added again
// until the other devices see the new one, so waiting for ever could strand it.
constexpr std::int64_t kWelcomeWaitMillis = 30'000;

// Whether the material is the one this device's newest published KeyPackage in the room was
// minted with, and when that was published: `known` false when it cannot be told (no
// KeyPackage in the material, no directory, rows that cannot be read).
struct KeyPackageOut {
  bool known = false;
  std::optional<base::Instant> published_at;  // none: the newest is another, or there is none
};
KeyPackageOut key_package_out(const SelfRoomDrive& drive, const SelfRoomRef& room, const std::string& room_key,
                              const mls::PendingJoin& material) {
  const std::optional<std::vector<std::uint8_t>> mine = mls::pending_key_package(material);
  if (!mine || !drive.directory) return {};
  std::optional<edge::chat::PublishedKeyPackage> published;
  try {
    published = edge::chat::newest_published_key_package(*drive.directory, room.me, room_key);
  } catch (const std::exception&) {
    return {};
  }
  if (!published || published->key_package != *mine) return {true, std::nullopt};
  return {true, published->published_at};
}

// Whether the material is the one this device's newest published KeyPackage was minted with,
// published less than the wait ago.
bool awaits_welcome_for(const SelfRoomDrive& drive, const SelfRoomRef& room,
                        const std::string& room_key, const mls::PendingJoin& material) {
  const std::optional<base::Instant> published = key_package_out(drive, room, room_key, material).published_at;
  if (!published) return false;
  const auto age_ms =
      static_cast<std::int64_t>((base::Instant::now().unix_nanos() - published->unix_nanos()) / 1'000'000);
  return age_ms < kWelcomeWaitMillis;
}

}  // namespace

SelfRoomDriveOutcome join_self_room(SelfRoomDrive& drive, const SelfRoomRef& room, const std::vector<std::string>& roster,
                            const std::optional<mls::CommitClaim>& rival) {
  bool have_material = false;
  {
    std::lock_guard lock(drive.pending_mutex);
    have_material = drive.pending.has_value();
  }
  const std::string room_key = edge::files::ScopeKey::self(room.owner_key_id).room_key();
  if (!have_material) {
    std::optional<mls::PendingJoin> stashed;
    mls::MlsStore store;
    try {
      store = mls::mls_state_store_for_node(drive.mls_node_id);
      stashed = read_pending_join(store, room.room);
    } catch (const std::exception& e) {
      return failed("read the pending-join material for " + room.room + ": " + e.what());
    }
    if (!stashed) return publish_key_package(drive, room);
    // The material is stashed before its KeyPackage row is placed: a node stopped in between
    // holds material for a KeyPackage no device can see, and no Welcome would ever come for it.
    const KeyPackageOut out = key_package_out(drive, room, room_key, *stashed);
    if (out.known && !out.published_at) {
      log::warn(kTickTarget,
                "self room: the stashed pending-join material's KeyPackage was never published (the node stopped "
                "before placing it) \u2014 publishing a fresh KeyPackage",
                {{"room", room.room}});
      clear_pending_join(store, room.room);
      return publish_key_package(drive, room);
    }
    std::lock_guard lock(drive.pending_mutex);
    drive.pending = std::move(stashed);
  }
  if (!drive.directory) return failed("read the self room's rows: this node has no directory");

  // Each other device's newest Welcome for this one. A device that abandoned its room may still
  // show a Welcome for a KeyPackage this device has since replaced: one that cannot be staged
  // with the material here gives way to the next, so a stale Welcome never blocks a good one.
  struct Offer {
    std::string sender;
    edge::chat::ChatWelcome welcome;
  };
  std::vector<Offer> offers;
  for (const std::string& member : roster) {
    if (member == room.me) continue;
    std::optional<edge::chat::ChatWelcome> welcome;
    try {
      welcome = edge::chat::welcome_for(*drive.directory, member, room.me, room_key);
    } catch (const std::exception& e) {
      return failed("read " + member + "'s Welcome for " + room.me + ": " + e.what());
    }
    if (welcome) offers.push_back({member, std::move(*welcome)});
  }
  if (offers.empty()) return {K::PublishedKeyPackage, 0, std::nullopt};

  std::optional<mls::PendingJoin> material;
  {
    std::lock_guard lock(drive.pending_mutex);
    material = std::move(drive.pending);
    drive.pending.reset();
  }
  if (!material) return {K::PublishedKeyPackage, 0, std::nullopt};  // taken by a tick left behind
  // The material is spent either way: with neither the slot nor the stash holding it, a failed
  // join publishes a fresh KeyPackage next tick.
  const mls::MlsStore store = mls::mls_state_store_for_node(drive.mls_node_id);
  std::shared_ptr<mls::CohortGroup> group;
  std::uint64_t members = 0;
  std::string sender;
  mls::CommitClaim claim;
  // Whether every Welcome tried so far was made for another KeyPackage than the material's.
  bool none_for_this_key_package = true;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    sender = offers[i].sender;
    claim = mls::CommitClaim{sender, mls::now_millis()};
    if (auto oldest = oldest_commit_claim(*drive.directory, sender, room_key)) {
      claim = *oldest;
    } else if (rival) {
      claim = *rival;
    }
    try {
      record_room_claim(drive.mls_node_id, room.room, claim);
    } catch (const std::exception& e) {
      // Nothing was staged: the material stays for the next tick.
      std::lock_guard lock(drive.pending_mutex);
      if (!drive.pending) drive.pending = std::move(material);
      return failed(e.what());
    }
    try {
      group = mls::CohortGroup::join(store, room.room, *material, offers[i].welcome.welcome,
                                     kSelfRoomRetainedEpochs);
      members = group->cohort_group_members().size();
      break;
    } catch (const mls::CohortGroupError& e) {
      const bool staged_nothing = e.kind() == mls::CohortGroupError::Kind::WelcomeStage;
      none_for_this_key_package = none_for_this_key_package && staged_nothing &&
                                  std::string_view(e.what()).ends_with(kNotForThisKeyPackage);
      // Staging writes nothing: the next device's Welcome is tried with the same material.
      if (staged_nothing && i + 1 < offers.size()) {
        log::info(kTickTarget, "self room: a device's Welcome is not for this KeyPackage \u2014 trying the next device's",
                  {{"room", room.room}, {"from", sender}, {"error", e.what()}});
        continue;
      }
      // No Welcome here was made for the KeyPackage this device published last, whose material
      // it still holds: the Welcome for it may be on its way. Spending the material now would
      // strand that Welcome too, and each fresh KeyPackage could meet the last one's Welcome.
      if (none_for_this_key_package && awaits_welcome_for(drive, room, room_key, *material)) {
        {
          std::lock_guard lock(drive.pending_mutex);
          if (!drive.pending) drive.pending = std::move(material);
        }
        log::info(kTickTarget, "self room: no Welcome yet for this device's current KeyPackage \u2014 waiting for it",
                  {{"room", room.room}, {"from", sender}});
        return {K::PublishedKeyPackage, 0, std::nullopt};
      }
      clear_pending_join(store, room.room);
      return failed("join " + sender + "'s self room: " + e.what() +
                    " \u2014 republishing a fresh KeyPackage next tick");
    } catch (const std::exception& e) {
      clear_pending_join(store, room.room);
      return failed("join " + sender + "'s self room: " + e.what() +
                    " \u2014 republishing a fresh KeyPackage next tick");
    }
  }
  clear_pending_join(store, room.room);
  {
    std::lock_guard lock(drive.held_mutex);
    drive.held = SelfRoomDrive::HeldRoom{claim, group};
  }
  self_room_addresses(drive, room.owner_key_id, room.room);
  log::info(kTickTarget, "self room JOINED \u2014 this device is in its person's room",
            {{"room", room.room}, {"from", sender}, {"members", members}});
  return {K::Joined, members, std::nullopt};
}

}  // namespace fenra::server::loops::self_room
