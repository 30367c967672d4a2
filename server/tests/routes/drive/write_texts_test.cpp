// The texts of failed file operations, the refusals a failed write answers, the audience
// words and their room keys, and the content pointer's JSON form.

#include <gtest/gtest.h>

#include "routes/drive/cohort.hpp"
#include "routes/drive/file_error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/files/file_row.hpp"

namespace fenra::server::routes::drive {
namespace {

// Pins the wording and JSON that the drive routes give back, mostly as whole strings. The
// `FileError` factories build an error whose `what()` is the text, and `drive_write_refusal` turns
// such an error into a status, a reason and a detail for the client. Audience words go through
// `parse_cohort` to a `Cohort`, and `require_cohort_id` picks the room key for it. The final test
// covers how set and unset pointer members are written.
TEST(FileErrorTexts, EachKind) {
  // The arguments are easy to swap, so the numbers in a row differ: size then bound, declared then
  // read, offset then length then file size. Lists of names are written as JSON arrays, which is
  // why the quote in `occ"b` comes out escaped. With no file size given, the range error uses its
  // empty-range wording.
  const struct {
    FileError error;
    std::string text;
  } cases[] = {
      {FileError::seal("family:f1", "no key"), "seal into family:f1: no key"},
      {FileError::readable_by_nobody("family:f1", {"occ-a", "occ\"b"}),
       "family:f1: sealed and readable by NOBODY — no grantable occurrence resolved          "
       "(excluded: [\"occ-a\", \"occ\\\"b\"]); publish refused rather than crossing bytes no one "
       "can open"},
      {FileError::author("file row", "no signer"), "author file row: no signer"},
      {FileError::cross("self:o", "stream gone"), "cross into self:o: stream gone"},
      {FileError::build_row("bad name"), "build the file row: bad name"},
      {FileError::list("self:o", "db down"), "list files in self:o: db down"},
      {FileError::inline_bound(70, 64),
       "70 bytes exceeds the 64-byte inline bound (VR 2.6.1.3) and this store has no chunk-DAG "
       "door; `publish` seals content above the bound as a DAG (FenraEdge#633)"},
      {FileError::not_author("att-1", "key-a", {"key-b"}),
       "att-1 is authored by key-a; none of the signers in hand ([\"key-b\"]) is its author, so "
       "an author-only operation cannot be signed (RUZ/CONTENT_TRANSFER.md §6.7.0)"},
      {FileError::withdraw("att-2", "gone"), "withdraw att-2: gone"},
      {FileError::other("inner text"), "inner text"},
      {FileError::whole_read_cap("att-3", 70000000, 67108864),
       "att-3: 70000000 bytes is above the 67108864-byte whole-read cap (persist "
       "DAG_WHOLE_READ_CAP_BYTES); stream it — FileRow::chunks() yields the DAG's chunks in seq "
       "order, FileRow::open_range(offset, len) reads a window (RUZ/CONTENT_TRANSFER.md §6.7.3)"},
      {FileError::declared_length(12, 11),
       "declared 12 bytes but the reader yielded 11: nothing published, no row "
       "(RUZ/CONTENT_TRANSFER.md §6.7.4)"},
      {FileError::read_content("att-4", 5, "reset"),
       "read the content for att-4: failed after 5 bytes: reset"},
      {FileError::range_not_satisfiable("att-5", 20, 3, 10),
       "att-5: range [20, +3) is not satisfiable — the file is 10 bytes"},
      {FileError::range_not_satisfiable("att-5", 0, 0, std::nullopt),
       "att-5: range [0, +0) is not satisfiable — an empty range is not a range"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

TEST(FileErrorTexts, WriteRefusals) {
  // The client's text leaves out the excluded occurrence, `x`, which the error's own message would
  // list.
  const auto nobody = drive_write_refusal(FileError::readable_by_nobody("family:f1", {"x"}));
  EXPECT_EQ(nobody.status, 409);
  EXPECT_EQ(nobody.reason_id, "drive.readable_by_nobody");
  EXPECT_EQ(nobody.detail,
            "nothing in family:f1 could be granted these bytes, so the write was refused rather "
            "than sealing something no one can open");
  // Both numbers come from the error: 70000000 is the refused size and 67108864 the cap. Only the
  // start of the detail is pinned.
  const auto bound = drive_write_refusal(FileError::inline_bound(70000000, 67108864));
  EXPECT_EQ(bound.status, 413);
  EXPECT_TRUE(bound.detail.starts_with("70000000 bytes exceeds this node's 67108864-byte cap"));
  // Too few bytes. The whole body is compared to show that both counts also travel as bare JSON
  // numbers, under `declared` and `read`.
  const auto fewer = drive_write_refusal(FileError::declared_length(12, 11));
  EXPECT_EQ(fewer.body(),
            R"({"declared":12,"detail":"the form declared `size` = 12 bytes and the file part )"
            R"(carried 11 — nothing was written; resend with `size` equal to the file's exact )"
            R"(byte count","error":"drive.declared_length_mismatch","read":11,)"
            R"("reason_id":"drive.declared_length_mismatch"})");
  // With 13 read against 12 declared, the second number is where reading stopped and not the
  // file's length, so the wording changes and gives no total.
  const auto more = drive_write_refusal(FileError::declared_length(12, 13));
  EXPECT_NE(more.detail.find("carried more than that (stopped at 13)"), std::string::npos);
  // This error has no client wording of its own: it falls to 500, and its message is passed on
  // unchanged as the detail.
  const auto other = drive_write_refusal(FileError::cross("self:o", "down"));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.reason_id, "drive.publish_failed");
  EXPECT_EQ(other.detail, "cross into self:o: down");
}

TEST(Cohorts, WordsAndRoomKeys) {
  // A missing word is taken as `self`, while an unknown one is refused.
  EXPECT_EQ(std::get<Cohort>(parse_cohort(std::nullopt)), Cohort::kSelf);
  EXPECT_EQ(std::get<Cohort>(parse_cohort("family")), Cohort::kFamily);
  EXPECT_EQ(std::get<Cohort>(parse_cohort("community")), Cohort::kCommunity);
  // Matching is case-sensitive, and the refused word is quoted back.
  const auto unknown = std::get<DriveRefusal>(parse_cohort("Self"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.reason_id, "drive.unknown_cohort");
  EXPECT_EQ(unknown.detail, "unknown cohort \"Self\" — use self | family | community");

  // For `kSelf` the owner's key is used even when the caller supplies an id, so the id given here
  // has no effect.
  EXPECT_EQ(std::get<std::string>(require_cohort_id(Cohort::kSelf, "ignored", "owner")), "owner");
  EXPECT_EQ(std::get<std::string>(require_cohort_id(Cohort::kFamily, "f1", "owner")), "f1");
  EXPECT_EQ(std::get<std::string>(require_cohort_id(Cohort::kCommunity, "c1", "owner")), "c1");
  // A family without an id is refused. It does not fall back on the owner's key, which is passed
  // here too.
  EXPECT_EQ(std::get<DriveRefusal>(require_cohort_id(Cohort::kFamily, std::nullopt, "o")).detail,
            "A family file needs to name its family. There is no default family.");
  EXPECT_EQ(
      std::get<DriveRefusal>(require_cohort_id(Cohort::kCommunity, std::nullopt, "o")).reason_id,
      "drive.community_id_required");
}

TEST(BlobPointerJson, OptionalMembersOnlyWhenSet) {
  edge::files::BlobPointer p;
  p.community_key_id = "ck";
  p.tier = "community_dek";
  p.content_sha256 = "abc";
  p.content_field = "body";
  // The plain writer keeps the order in which the pointer's JSON is built, with the tier second.
  // Unset members are missing altogether rather than null.
  EXPECT_EQ(base::json::write_compact(edge::files::blob_pointer_json(p)),
            R"({"community_key_id":"ck","tier":"community_dek","content_sha256":"abc",)"
            R"("content_field":"body"})");
  // Zero counts as set: the size is written as 0, which keeps it apart from a size that was not
  // given.
  p.size = 0;
  p.epoch = 3;
  p.media_type = "text/plain";
  p.placeholder = "[file]";
  // The sorted writer orders by name, so the tier moves from second place to last.
  EXPECT_EQ(base::json::write_compact_sorted(edge::files::blob_pointer_json(p)),
            R"({"community_key_id":"ck","content_field":"body","content_sha256":"abc",)"
            R"("epoch":3,"media_type":"text/plain","placeholder":"[file]","size":0,)"
            R"("tier":"community_dek"})");
}

}  // namespace
}  // namespace fenra::server::routes::drive
