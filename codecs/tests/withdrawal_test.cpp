/*
 * Pins the exact JSON text of canonical and role withdrawals and checks that reading it restores
 * an equal record. Each record is written to a string, compared byte for byte, then read back from
 * that string, so member order is fixed along with the values. The remaining case covers a role
 * withdrawal that lacks its role.
 */
#include "fenra/codecs/withdrawal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::CanonicalWithdrawal;
using records::RoleWithdrawal;

TEST(WithdrawalCodec, AbsentSuccessorIsWrittenAsNullAndReadsBack) {
  const CanonicalWithdrawal plain{
      "k1", base::parse_rfc3339("2024-05-01T10:00:00Z"), "d1", {}, "h1"};
  std::string out;
  write_canonical_withdrawal(plain, out);
  EXPECT_EQ(out, R"({"key_id":"k1","withdrawn_at":"2024-05-01T10:00:00Z",)"
                 R"("authority_decision_digest":"d1","superseded_by":null,)"
                 R"("persist_row_hash":"h1"})");
  EXPECT_EQ(read_canonical_withdrawal_text(out), plain);
  // Leaving `superseded_by` out reads the same as an explicit null, though the writer emits the
  // null.
  EXPECT_EQ(read_canonical_withdrawal_text(
                R"({"key_id":"k1","withdrawn_at":"2024-05-01T10:00:00Z",)"
                R"("authority_decision_digest":"d1","persist_row_hash":"h1"})"),
            plain);

  const RoleWithdrawal supersede{"registry", "old", base::parse_rfc3339("2024-05-01T10:00:00Z"),
                                 "d2",       "new", "h2"};
  // Emptied so the expected text covers the second record alone.
  out.clear();
  write_role_withdrawal(supersede, out);
  EXPECT_EQ(out, R"({"role":"registry","key_id":"old","withdrawn_at":"2024-05-01T10:00:00Z",)"
                 R"("authority_decision_digest":"d2","superseded_by":"new",)"
                 R"("persist_row_hash":"h2"})");
  EXPECT_EQ(read_role_withdrawal_text(out), supersede);
}

TEST(WithdrawalCodec, RoleIsRequiredOfARoleWithdrawal) {
  // `superseded_by` is missing too, but it is optional, so the error names `role`.
  EXPECT_EQ(
      test_support::without_position(test_support::error_of<base::json::ParseError>([] {
        read_role_withdrawal_text(R"({"key_id":"k","withdrawn_at":"2024-05-01T10:00:00Z",)"
                                  R"("authority_decision_digest":"d","persist_row_hash":"h"})");
      })),
      "missing field `role`");
}

}  // namespace
}  // namespace fenra::codecs
