/*
 * Tests that roles and statuses convert to and from their texts byte for byte, and that
 * quota_bytes counts in mebibytes.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "domain/accounts.hpp"

using namespace korvel::domain;

TEST(Accounts, RolesAndStatusesReadBackFromTheirTexts) {
  EXPECT_EQ(text(Role::user), "user");
  EXPECT_EQ(text(Role::admin), "admin");
  EXPECT_EQ(text(Status::active), "active");
  EXPECT_EQ(text(Status::locked), "locked");
  for (const Role role : {Role::user, Role::admin}) EXPECT_EQ(role_named(text(role)), role);
  for (const Status status : {Status::active, Status::locked}) EXPECT_EQ(status_named(text(status)), status);
  // Byte for byte: no other case, no blanks, and a status is no role.
  for (const char* other : {"", "Admin", "ADMIN", " admin", "admin ", "active", "root"}) {
    EXPECT_EQ(role_named(other), std::nullopt) << other;
    EXPECT_FALSE(is(other, Role::admin)) << other;
  }
  for (const char* other : {"", "Active", "active\n", "disabled", "user"}) {
    EXPECT_EQ(status_named(other), std::nullopt) << other;
    EXPECT_FALSE(is(other, Status::active)) << other;
  }
}

TEST(Accounts, QuotaBytesAreMebibytes) {
  // One mebibyte is 1024 × 1024 = 1'048'576 bytes; 75 of them make 78'643'200.
  EXPECT_EQ(quota_bytes(1), 1'048'576);
  EXPECT_EQ(quota_bytes(75), 78'643'200);
  // 10'240 MiB is 10 GiB, beyond the 32-bit range, so the result must be 64-bit.
  EXPECT_EQ(quota_bytes(10'240), std::int64_t{10'737'418'240});
}
