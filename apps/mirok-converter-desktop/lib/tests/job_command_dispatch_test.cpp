// The job commands as the pages reach them: through the dispatcher, with a per-call
// channel for the start.
#include <gtest/gtest.h>

#include "app_test_support.h"

namespace mirok::desktop {
namespace {

using testing_support::AppFixture;
using testing_support::call;
using testing_support::json;
using testing_support::message_type;

class JobCommandDispatchTest : public AppFixture {};

TEST_F(JobCommandDispatchTest, CreatedJobStartsAndReportsStateProgressTerminalInOrder) {
  start_app();
  core::JsonValue request = create_request("run-1");
  request.as_object()[0].value.add("notAMember", true);  // ignored
  auto created = call(*dispatcher_, "create_job", request);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->find("status")->as_string(), "queued");
  EXPECT_EQ(created->find("currency")->as_string(), "USD");

  auto started = call(*dispatcher_, "start_job", start_args("run-1", "fresh", 7));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->find("status")->as_string(), "running");
  EXPECT_EQ(started->find("attemptCount")->as_uint(), 1u);

  // The channel ends once the run's last holder lets it go, after the terminal message.
  ASSERT_TRUE(shell_->wait_for_channel_end(7));
  std::vector<std::string> types;
  for (const std::string& message : shell_->channel_messages(7))
    types.push_back(message_type(message));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "state");
  EXPECT_EQ(types.back(), "terminal");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "progress") << i;

  // The same notifications, in the same order, as global events.
  std::vector<std::string> event_types;
  for (const auto& event : shell_->events()) {
    EXPECT_EQ(event.name, "mirok-converter-job-notification");
    event_types.push_back(message_type(event.payload));
  }
  EXPECT_EQ(event_types, types);

  auto terminal = json(shell_->channel_messages(7).back());
  EXPECT_EQ(terminal.find("job")->find("status")->as_string(), "succeeded");
  ASSERT_TRUE(state_->job_manager.wait_until_idle(std::chrono::seconds(10)));
  auto job = call(*dispatcher_, "get_job", json(R"({"jobId":"run-1"})"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->find("status")->as_string(), "succeeded");
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());

  auto events = call(*dispatcher_, "list_job_events", json(R"({"jobId":"run-1","limit":1})"));
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->as_array().size(), 1u);
  EXPECT_EQ(events->as_array()[0].find("kind")->as_string(), "succeeded");
}

TEST_F(JobCommandDispatchTest, ARefusedStartAnswersItsTextAndSendsNothing) {
  start_app();
  ASSERT_TRUE(call(*dispatcher_, "create_job", create_request("run-2")).ok());
  auto refused = call(*dispatcher_, "start_job", start_args("run-2", "resume", 9));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "job run-2 cannot use Resume from status Queued");
  EXPECT_TRUE(shell_->channel_messages(9).empty());
  EXPECT_TRUE(state_->resource_claims.held_keys().empty());
  auto cancel = call(*dispatcher_, "cancel_job", json(R"({"jobId":"run-2"})"));
  ASSERT_FALSE(cancel.ok());
  EXPECT_EQ(cancel.error(), "job is not active: run-2");
  auto deleted = call(*dispatcher_, "delete_job_record", json(R"({"jobId":"run-2"})"));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
}

// "." and ".." pass the character rule, but as folder names they are the jobs root and
// the output folder: every start of such a job failed with "unsafe job work path".
TEST_F(JobCommandDispatchTest, DotIdsAreRefusedAtCreationWithTheIdRule) {
  start_app();
  for (const char* id : {".", ".."}) {
    auto created = call(*dispatcher_, "create_job", create_request(id));
    ASSERT_FALSE(created.ok()) << id;
    EXPECT_EQ(created.error(),
              "invalid job: job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or "
              "'.'")
        << id;
  }
  auto listed = call(*dispatcher_, "list_jobs");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->as_array().empty());
  EXPECT_TRUE(call(*dispatcher_, "create_job", create_request("..a")).ok());
}

}  // namespace
}  // namespace mirok::desktop
