/*
 * Checks how tasks reserve the paths they read and write, so that a running task's files are not
 * overwritten or read half-written by another. A claim resolves its paths, lower-cases ASCII
 * letters, compares them with those already held, and registers all of them under the task's key
 * or none. The returned guard keeps the claim until it is destroyed or released through a
 * ClaimSlot, so a test must hold the result in a variable for the claim to last. The overlap tests
 * bypass the registry and compare ready-made paths directly.
 */
#include "mirok/desktop/resource_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;

using core::testing_support::ScratchDir;

// The second member tells whether the task writes the path. Two claims that both only read may
// share a path; a write conflicts with a read or another write.
ClaimedPath input_file(fs::path path) { return {ClaimTarget::file(std::move(path)), false}; }
ClaimedPath output_file(fs::path path) { return {ClaimTarget::file(std::move(path)), true}; }
ClaimedPath output_tree(fs::path path) { return {ClaimTarget::tree(std::move(path)), true}; }
// Covers the names directly in dir that start with prefix, not files in folders below it.
ClaimedPath output_prefix(fs::path dir, std::string prefix) {
  return {ClaimTarget::name_prefix(std::move(dir), std::move(prefix)), true};
}

// Overlap of claims already in comparison form (lower-case, canonical).
struct OverlapCase {
  const char* name;
  ClaimedPath a;
  ClaimedPath b;
  bool overlap;
};

TEST(ClaimedPathsOverlap, FollowsTheKindRulesSymmetrically) {
  // Every case uses outputs, so only kind and path decide. Paths compare by whole components:
  // "/o/t2" is not inside tree "/o/t". Two prefixes overlap when one begins the other, as a name
  // starting with "eurusd60_0.seg-000" also starts with "eurusd60_0.seg-".
  const OverlapCase cases[] = {
      {"same file", output_file("/o/a.hst"), output_file("/o/a.hst"), true},
      {"same file, trailing separator", output_file("/o/a.hst"), output_file("/o//a.hst/"), true},
      {"other file", output_file("/o/a.hst"), output_file("/o/b.hst"), false},
      {"file inside tree", output_file("/o/.mirok-jobs/j/x.work"), output_tree("/o/.mirok-jobs/j"),
       true},
      {"tree's own path as file", output_file("/o/t"), output_tree("/o/t"), true},
      {"file beside tree", output_file("/o/t2"), output_tree("/o/t"), false},
      {"nested trees", output_tree("/o"), output_tree("/o/.mirok-jobs/j"), true},
      {"sibling trees", output_tree("/o/a"), output_tree("/o/b"), false},
      {"file with the prefix", output_file("/o/fxt/eurusd60_0.seg-00001.fxt"),
       output_prefix("/o/fxt", "eurusd60_0.seg-"), true},
      {"prefix file one folder deeper", output_file("/o/fxt/sub/eurusd60_0.seg-00001.fxt"),
       output_prefix("/o/fxt", "eurusd60_0.seg-"), false},
      {"file without the prefix", output_file("/o/fxt/eurusd60_0.fxt"),
       output_prefix("/o/fxt", "eurusd60_0.seg-"), false},
      {"prefix beginning another", output_prefix("/o/fxt", "eurusd60_0.seg-"),
       output_prefix("/o/fxt", "eurusd60_0.seg-000"), true},
      {"different prefixes", output_prefix("/o/fxt", "eurusd60_0.seg-"),
       output_prefix("/o/fxt", "eurusd1_0.seg-"), false},
      {"same prefix, other folder", output_prefix("/o/fxt", "a"), output_prefix("/o/hst", "a"),
       false},
      {"prefix folder inside tree", output_tree("/o"), output_prefix("/o/fxt", "x"), true},
      {"prefix folder is the tree's parent", output_tree("/o/fxt/eurusd60_0.seg-x"),
       output_prefix("/o/fxt", "eurusd60_0.seg-"), false},
  };
  for (const OverlapCase& c : cases) {
    EXPECT_EQ(claimed_paths_overlap(c.a, c.b), c.overlap) << c.name;
    // The two sides can be of different kinds, so each pair is also tried swapped to catch a rule
    // written for one order only.
    EXPECT_EQ(claimed_paths_overlap(c.b, c.a), c.overlap) << c.name << " (swapped)";
  }
}

TEST(DisplayClaimedPath, ShowsPrefixWithStar) {
  EXPECT_EQ(display_claimed_path(output_prefix("/o/fxt", "eurusd60_0.seg-")),
            "/o/fxt/eurusd60_0.seg-*");
  EXPECT_EQ(display_claimed_path(output_tree("/o/.mirok-jobs/j")), "/o/.mirok-jobs/j");
}

// Gives each test its own registry and scratch folder. Guards are locals of the test body, so they
// release while claims_ still exists.
class ResourceClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the paths below would become relative and land in the current directory.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    tmp_.write("Data/EURUSD.csv", "Time,Bid,Ask,Volume\n");
  }

  ScratchDir tmp_{"mirok-claims"};
  fs::path root_;
  ResourceClaims claims_;
};

TEST_F(ResourceClaimsTest, TwoReadersOfOneFileBothClaim) {
  // Only the input is shared; the output trees differ, so nothing else can decide the result.
  auto first = claim_task_resources(
      claims_, "转换任务 a",
      {input_file(root_ / "Data" / "EURUSD.csv"), output_tree(root_ / "out-a")});
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = claim_task_resources(
      claims_, "转换任务 b",
      {input_file(root_ / "Data" / "EURUSD.csv"), output_tree(root_ / "out-b")});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(claims_.held_keys(), (std::vector<std::string>{"转换任务 a", "转换任务 b"}));
}

TEST_F(ResourceClaimsTest, WriterOfAnotherTasksInputIsRefusedWithBothKeysAndLowerCasedPath) {
  auto job =
      claim_task_resources(claims_, "转换任务 a", {input_file(root_ / "Data" / "EURUSD.csv")});
  ASSERT_TRUE(job.ok()) << job.error();
  // Another spelling: ASCII case differs, a "." component and a doubled separator.
  auto split = claim_task_resources(claims_, "CSV 拆分任务 s",
                                    {output_file(root_ / "data" / "." / "eurusd.CSV")});
  ASSERT_FALSE(split.ok());
  const std::string lowered = (root_ / "data" / "eurusd.csv").string();
  std::string expected_root;
  // Folds A to Z only and leaves other bytes alone, as the claims do. The whole path is folded
  // because the scratch folder's own name may contain capitals.
  for (char c : lowered) expected_root += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  EXPECT_EQ(split.error(),
            "任务资源冲突：CSV 拆分任务 s 与正在运行的 转换任务 a "
            "使用了同一个输入或输出路径（" +
                expected_root + "）");
  EXPECT_EQ(claims_.held_keys(), std::vector<std::string>{"转换任务 a"});
}

TEST_F(ResourceClaimsTest, NonAsciiCaseMakesDifferentPaths) {
  auto a = claim_task_resources(claims_, "a", {output_file(root_ / "Ä.csv")});
  ASSERT_TRUE(a.ok());
  // In UTF-8 these letters are multi-byte sequences that ASCII folding does not touch, so the two
  // names stay distinct.
  auto b = claim_task_resources(claims_, "b", {output_file(root_ / "ä.csv")});
  EXPECT_TRUE(b.ok());
}

TEST_F(ResourceClaimsTest, LinkAndMissingFoldersMeetTheCanonicalForm) {
  fs::create_directory_symlink(root_ / "Data", root_ / "link");
  // Claimed through the link, inside folders that do not exist yet.
  auto first =
      claim_task_resources(claims_, "a", {output_file(root_ / "link" / "new" / "deep" / "X.hst")});
  ASSERT_TRUE(first.ok()) << first.error();
  // The same missing file in another ASCII case, without the link.
  auto second =
      claim_task_resources(claims_, "b", {output_file(root_ / "DATA" / "new" / "deep" / "x.hst")});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("与正在运行的 a 使用了"), std::string::npos) << second.error();
  // A folder that will hold it.
  EXPECT_FALSE(claim_task_resources(claims_, "c", {output_tree(root_ / "Data" / "new")}).ok());
  // ".." of a missing folder cannot be resolved.
  auto dotdot =
      claim_task_resources(claims_, "d", {output_tree(root_ / "Data" / "new" / "missing" / "..")});
  ASSERT_FALSE(dotdot.ok());
  EXPECT_EQ(dotdot.error(),
            "路径没有可解析的父目录: " + (root_ / "Data" / "new" / "missing" / "..").string());
}

TEST_F(ResourceClaimsTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  const fs::path saved = fs::current_path();
  // The current directory belongs to the whole process, so it is restored before the first
  // assertion can leave the test. The later conflict shows that the relative path was resolved
  // when claimed.
  fs::current_path(root_);
  auto relative = claim_task_resources(claims_, "a", {output_file("Data/EURUSD.csv")});
  fs::current_path(saved);
  ASSERT_TRUE(relative.ok());
  auto absolute = claim_task_resources(claims_, "b", {input_file(root_ / "Data" / "EURUSD.csv")});
  EXPECT_FALSE(absolute.ok());
}

TEST_F(ResourceClaimsTest, HeldKeyIsRefusedAndTheFirstClaimKept) {
  auto first = claim_task_resources(claims_, "转换任务 j", {output_file(root_ / "a.hst")});
  ASSERT_TRUE(first.ok());
  // b.hst is free, so the refusal comes from the key alone, and its message differs from that of a
  // path conflict.
  auto again = claim_task_resources(claims_, "转换任务 j", {output_file(root_ / "b.hst")});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "任务资源已经被占用: 转换任务 j");
  // b.hst was never registered; a.hst still is.
  EXPECT_TRUE(claim_task_resources(claims_, "other", {output_file(root_ / "b.hst")}).ok());
  // Still refused because first is in scope and holds its guard.
  EXPECT_FALSE(claim_task_resources(claims_, "third", {output_file(root_ / "a.hst")}).ok());
}

TEST_F(ResourceClaimsTest, FailedClaimRegistersNothing) {
  auto held = claim_task_resources(claims_, "a", {output_file(root_ / "busy.hst")});
  ASSERT_TRUE(held.ok());
  // The first path is free, the second conflicts: neither is registered.
  auto refused = claim_task_resources(
      claims_, "b", {output_file(root_ / "free.hst"), output_file(root_ / "busy.hst")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(claims_.held_keys(), std::vector<std::string>{"a"});
  EXPECT_TRUE(claim_task_resources(claims_, "c", {output_file(root_ / "free.hst")}).ok());
}

TEST_F(ResourceClaimsTest, GuardsAndSlotsReleaseExactlyOnce) {
  {
    auto guard = claim_task_resources(claims_, "a", {output_file(root_ / "x.hst")});
    ASSERT_TRUE(guard.ok());
  }
  // The guard's destructor gave the claim back at the end of the block.
  EXPECT_TRUE(claims_.held_keys().empty());

  auto guard = claim_task_resources(claims_, "a", {output_file(root_ / "x.hst")});
  ASSERT_TRUE(guard.ok());
  // The guard moves into the slot, which now decides when the claim ends.
  auto slot = std::make_shared<ClaimSlot>(std::move(guard).value());
  release_claim_slot(*slot);
  EXPECT_TRUE(claims_.held_keys().empty());
  // The same key taken again is not touched by a second release of the old slot.
  auto next = claim_task_resources(claims_, "a", {output_file(root_ / "x.hst")});
  ASSERT_TRUE(next.ok());
  // The key now belongs to next. The first release must have emptied the slot, or this call would
  // drop the newer claim of the same name.
  release_claim_slot(*slot);
  EXPECT_EQ(claims_.held_keys(), std::vector<std::string>{"a"});

  // The last reference to a slot that still holds its guard releases it.
  auto held_slot = std::make_shared<ClaimSlot>(std::move(next).value());
  // This was the only shared_ptr to the slot, so resetting it destroys the slot and the guard
  // inside.
  held_slot.reset();
  EXPECT_TRUE(claims_.held_keys().empty());

  // Releasing a key that is not held does nothing.
  release_task_resources(claims_, "never held");
  EXPECT_TRUE(claims_.held_keys().empty());
}

}  // namespace
}  // namespace mirok::desktop
