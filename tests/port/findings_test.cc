// What a failed call found stays with its answer, for a bounded number of later failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "port/status.h"

namespace tambix {
namespace {

Status FailedOn(const std::string& path) {
  return Status(dos::kAccessDenied, EACCES).With({.path = path});
}

TEST(Findings, EachFailureKeepsItsOwnAndASuccessNone) {
  const Status first = FailedOn("/a/FIRST");
  const Status second = FailedOn("/a/SECOND");
  ASSERT_NE(first.Found(), nullptr);
  ASSERT_NE(second.Found(), nullptr);
  EXPECT_EQ(first.Found()->path, "/a/FIRST");
  EXPECT_EQ(second.Found()->path, "/a/SECOND");
  EXPECT_EQ(second.code, dos::kAccessDenied);
  EXPECT_EQ(second.error, EACCES);
  EXPECT_EQ(Status().With({.path = "/a/DONE"}).Found(), nullptr);
  EXPECT_EQ(Status(dos::kFileNotFound, ENOENT).Found(), nullptr);
}

// The oldest findings are let go, never another failure's given in their place.
TEST(Findings, OnlyTheLastFailuresKeepTheirsAndNoneTakesAnothers) {
  const Status oldest = FailedOn("/a/OLDEST");
  std::vector<Status> later;
  for (uint32_t i = 0; i < Status::kKeptFindings; ++i) {
    later.push_back(FailedOn("/a/" + std::to_string(i)));
  }
  EXPECT_EQ(oldest.Found(), nullptr);
  for (uint32_t i = 0; i < Status::kKeptFindings; ++i) {
    ASSERT_NE(later[i].Found(), nullptr) << i;
    EXPECT_EQ(later[i].Found()->path, "/a/" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tambix
