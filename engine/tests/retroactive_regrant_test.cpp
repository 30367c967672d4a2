// The engine's doors of the retroactive re-grant: the refusal of an unknown family before
// anything is read or written, and an owner without self content, whose new device leaves
// nothing scanned and nothing emitted.

#include "fenra/engine/retroactive_regrant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::engine {
namespace {

// Drives the two re-key calls through one emitter built over an engine opened on an in-memory
// SQLite database. The call for the missing family runs first, before the test puts any keys or an
// occurrence in the directory. The owner's calls then run against those rows and have their
// reports checked.
class RetroactiveRegrant : public EngineDataDirTest {
 protected:
  RetroactiveRegrant() : EngineDataDirTest("retro_regrant_") {}
};

TEST_F(RetroactiveRegrant, AnUnknownFamilyIsRefusedAndAnOwnerWithoutContentGetsAnEmptyReport) {
  EngineHandle handle = EngineHandle::open(identity_config("sqlite::memory:", true));
  const EngineParts& parts = handle.parts();
  const store::sqlite::SqliteBlobStorage storage(store::sqlite::backend_of(parts.backend));
  // The callback holds `parts` by reference and the signer is a bare pointer, so `handle` must
  // outlive the emitter; declaring it first ensures that.
  const KeyGrantEmitter emitter{parts.services,
                                storage,
                                [&parts] { resolve_minter_sentinel(parts); },
                                {},
                                parts.local_signer.get()};

  try {
    rekey_family_member_add(emitter, "no-such-family", "alice");
    ADD_FAILURE() << "an unknown family was re-keyed";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument) << error.what();
    // The kind alone could come from another bad argument, so the text ties the refusal to the
    // family lookup.
    EXPECT_NE(
        std::string(error.what()).find("rekey_family_member_add names unknown family_key_id "),
        std::string::npos)
        << error.what();
  }

  records::IdentityOccurrence phone;
  phone.identity_key_id = "alice";
  phone.occurrence_key_id = "alice-phone";
  phone.device_class = "phone";
  phone.asserted_at = base::Instant::now();
  phone.persist_row_hash = "h";
  store::test::put(*parts.services.directory, store::test::admissible("alice", "user"));
  store::test::put(*parts.services.directory, store::test::admissible("alice-phone", "agent"));
  parts.services.directory->put_identity_occurrence_local(phone);
  // The second list mixes the device registered above with a name that has no occurrence; neither
  // list may throw or change the report.
  for (const std::vector<std::string>& newcomers :
       {std::vector<std::string>{}, std::vector<std::string>{"alice-phone", "not-a-device"}}) {
    const federation::at_rest::RekeyOutcome outcome =
        rekey_self_occurrence_add(emitter, "alice", newcomers);
    EXPECT_EQ(outcome.blobs_scanned, 0u);
    EXPECT_TRUE(outcome.changed_blobs.empty());
    EXPECT_TRUE(outcome.changed_streams.empty());
    // A recipient may be listed with a count of zero: an entry of alice-phone with 0 passes, with
    // 1 fails, and an empty map passes too.
    for (const auto& [recipient, grants] : outcome.granted) EXPECT_EQ(grants, 0u) << recipient;
  }
}

}  // namespace
}  // namespace fenra::engine
