// The names of users, as messages give them.
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

#include "gvtuser.h"

namespace {

TEST(UserName, IsTheDatabasesNameOrElseTheId) {
  EXPECT_EQ(gvtUserName(0), "root");
  // An id far above any the system hands out: no entry, so its number.
  const unsigned nobodysId = 3999999999u;
  if (::getpwuid(nobodysId) != nullptr) GTEST_SKIP() << "user " << nobodysId << " exists here";
  EXPECT_EQ(gvtUserName(nobodysId), "3999999999");
}

}  // namespace
