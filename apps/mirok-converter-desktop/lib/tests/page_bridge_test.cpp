// The program's side of the command bridge: call routing and replies, and the outbox
// that keeps events and channel messages in the order they were posted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/desktop/page_bridge.h"

namespace mirok::desktop {
namespace {

// Stands in for the host: each operation appends one line to calls and answers at once with a
// fixed value, so a test can check both which operation was reached and how its options were
// parsed.
class RecordingServices : public HostServices {
 public:
  void open_dialog(const OpenDialogOptions& options, Done done) override {
    // The bools print as 1 or 0, and only the first filter is recorded. A call with multiple set
    // and one filter of two extensions ends up as "open multiple=1 directory=0 filter=... exts=2".
    calls.push_back(
        "open multiple=" + std::to_string(options.multiple) +
        " directory=" + std::to_string(options.directory) +
        " filter=" + (options.filters.empty() ? "" : options.filters[0].name) + " exts=" +
        std::to_string(options.filters.empty() ? 0 : options.filters[0].extensions.size()));
    // The answer is given before open_dialog returns, which lets Bridge::call collect replies
    // without waiting.
    done(core::JsonValue("/data/a.csv"));
  }
  void save_dialog(const SaveDialogOptions& options, Done done) override {
    // An absent default path is recorded as "-", which keeps it distinct from an empty one.
    calls.push_back("save " + options.default_path.value_or("-"));
    done(core::JsonValue());
  }
  void message_dialog(const MessageDialogOptions& options, Done done) override {
    calls.push_back("message " + options.message + " " + options.kind +
                    " okcancel=" + std::to_string(options.ok_cancel));
    done(core::JsonValue(true));
  }
  PageAnswer open_url(const std::string& url) override {
    calls.push_back("open_url " + url);
    return core::JsonValue();
  }
  PageAnswer reveal_items(const std::vector<std::string>& paths) override {
    calls.push_back("reveal " + std::to_string(paths.size()) + " " + paths.at(0));
    return core::JsonValue();
  }
  std::vector<std::string> calls;
};

// Joins handle_page_call to the recording host and a small dispatcher that knows two commands. The
// dispatch lambda captures this, so a copied Bridge would still record into the one it was copied
// from; the tests use it in place.
struct Bridge {
  RecordingServices services;
  std::vector<std::string> dispatched;
  CommandDispatch dispatch = [this](std::string name, core::JsonValue args,
                                    std::function<void(PageAnswer)> done) {
    // Returning false without calling done means the name is unknown, and the page then gets the
    // "not found" error. The match is exact, so App_info is declined.
    if (name != "app_info" && name != "fails") return false;
    // A call without an args member arrives here as JSON null, hence the expected entry "fails
    // null".
    dispatched.push_back(name + " " + core::write_json(args, {core::JsonStyle::Compact}));
    if (name == "fails") {
      // A PageAnswer holding a string becomes an error reply; one holding a JsonValue becomes a
      // value reply.
      done(std::string("job not found: x"));
    } else {
      done(core::JsonValue(core::JsonValue::Object{{"name", "弥罗数据转换"}}));
    }
    return true;
  };

  std::string call(std::string_view text) {
    // Replies go into a vector so that a missing or a repeated answer shows up as a wrong size
    // instead of being overwritten.
    std::vector<std::string> replies;
    handle_page_call(text, dispatch, services,
                     [&](std::string r) { replies.push_back(std::move(r)); });
    // This has to be EXPECT: a gtest ASSERT returns without a value and does not compile in a
    // function returning a string.
    EXPECT_EQ(replies.size(), 1u) << text;
    return replies.empty() ? "" : replies[0];
  }
};

TEST(PageBridge, EveryCallIsAnsweredOnceWithAValueOrAnErrorText) {
  struct Case {
    std::string_view call;
    std::string_view reply;
  };
  Bridge bridge;
  for (const Case& c : {
           Case{R"({"cmd":"app_info","args":{"x":1}})",
                R"({"ok":true,"value":{"name":"弥罗数据转换"}})"},
           Case{R"({"cmd":"fails"})", R"({"ok":false,"error":"job not found: x"})"},
           Case{R"({"cmd":"App_info","args":{}})",
                R"({"ok":false,"error":"command App_info not found"})"},
           // No window-changing operation exists on the bridge.
           Case{R"({"cmd":"plugin:window|set_size","args":{}})",
                R"({"ok":false,"error":"command plugin:window|set_size not found"})"},
           Case{R"({"cmd":7})", R"({"ok":false,"error":"malformed command bridge call"})"},
           Case{R"(not json)", R"({"ok":false,"error":"malformed command bridge call"})"},
           Case{R"(["app_info"])", R"({"ok":false,"error":"malformed command bridge call"})"},
       }) {
    EXPECT_EQ(bridge.call(c.call), c.reply) << c.call;
  }
  // Only accepted commands are recorded, so the declined names and the malformed calls leave no
  // entry.
  EXPECT_EQ(bridge.dispatched, (std::vector<std::string>{R"(app_info {"x":1})", "fails null"}));
}

TEST(PageBridge, HostOperationsGoToTheHostNotTheDispatcher) {
  Bridge bridge;
  EXPECT_EQ(bridge.call(R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":true,
              "filters":[{"name":"CSV 行情数据","extensions":["csv","txt"]}]}}})"),
            R"({"ok":true,"value":"/data/a.csv"})");
  EXPECT_EQ(
      bridge.call(
          R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"merged-history.csv"}}})"),
      R"({"ok":true,"value":null})");
  // The message fields sit directly in args, while open and save take theirs from a nested
  // "options" object.
  EXPECT_EQ(
      bridge.call(
          R"({"cmd":"plugin:dialog|message","args":{"message":"继续？","kind":"warning","buttons":"OkCancel"}})"),
      R"({"ok":true,"value":true})");
  EXPECT_EQ(bridge.call(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"}})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(
      bridge.call(R"({"cmd":"plugin:opener|reveal_item_in_dir","args":{"paths":["/out/a.fxt"]}})"),
      R"({"ok":true,"value":null})");
  // Refused before the host sees it.
  EXPECT_EQ(bridge.call(R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})"),
            R"({"ok":false,"error":"the opener does not open this address: file:///etc/passwd"})");

  EXPECT_EQ(
      bridge.services.calls,
      (std::vector<std::string>{"open multiple=1 directory=0 filter=CSV 行情数据 exts=2",
                                "save merged-history.csv", "message 继续？ warning okcancel=1",
                                "open_url https://example.com", "reveal 1 /out/a.fxt"}));
  EXPECT_TRUE(bridge.dispatched.empty());
}

TEST(PageOutbox, BatchesKeepPostingOrderAndNumberEachChannel) {
  int wakes = 0;
  PageOutbox outbox([&] { ++wakes; });
  // An empty outbox yields an empty string, not "[]", so batches can be concatenated without
  // checking for emptiness.
  EXPECT_EQ(outbox.take_batch(), "");

  // Payloads are JSON text carried as strings, so their quotes come out escaped in the batch.
  // Indexes count per channel: channel 7 gets 0 and 1 around channel 9's own 0, and its end entry
  // carries count 2.
  outbox.post_event("mirok-converter-job-notification", R"({"type":"state"})");
  outbox.post_channel_message(7, R"({"type":"progress"})");
  outbox.post_channel_message(9, "1");
  outbox.post_channel_message(7, R"({"type":"terminal"})");
  outbox.end_channel(7);
  EXPECT_EQ(wakes, 1);  // only when the outbox turned non-empty
  EXPECT_EQ(
      outbox.take_batch(),
      R"([{"type":"event","event":"mirok-converter-job-notification","payload":"{\"type\":\"state\"}"},)"
      R"({"type":"channel","channel":7,"index":0,"message":"{\"type\":\"progress\"}"},)"
      R"({"type":"channel","channel":9,"index":0,"message":"1"},)"
      R"({"type":"channel","channel":7,"index":1,"message":"{\"type\":\"terminal\"}"},)"
      R"({"type":"channel-end","channel":7,"count":2}])");
  EXPECT_EQ(outbox.take_batch(), "");

  outbox.end_channel(11);  // a channel that never carried a message
  // Taking the batch emptied the outbox, so the next post wakes the host again: 1 becomes 2.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(outbox.take_batch(), R"([{"type":"channel-end","channel":11,"count":0}])");
}

// Two senders race one taker. How the channels interleave is left open; within a channel the
// indexes must run from 0 to 1999 without a gap.
TEST(PageOutbox, EachThreadsMessagesStayInOrderWhileTheHostTakesBatches) {
  PageOutbox outbox([] {});
  constexpr int kPerThread = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (std::uint64_t channel : {1u, 2u}) {
    // The channel is captured by value because the loop variable is gone before the thread may
    // read it.
    senders.emplace_back([&outbox, channel] {
      for (int i = 0; i < kPerThread; ++i) outbox.post_channel_message(channel, std::to_string(i));
    });
  }
  std::string all;
  std::thread taker([&] {
    while (!done) all += outbox.take_batch();
  });
  for (auto& s : senders) s.join();
  // Set only after both senders have been joined, so the taker keeps draining while messages are
  // still being posted.
  done = true;
  taker.join();
  // Picks up messages posted after the taker's last batch. Reading and appending to all needs no
  // lock here, since the taker has been joined.
  all += outbox.take_batch();

  // Concatenated batches: parse each array and check indexes and payloads per channel.
  std::vector<int> next(3, 0);
  std::size_t pos = 0;
  while (pos < all.size()) {
    // The first "]" closes the batch only because these messages are plain digits; a payload
    // containing a bracket would break this split.
    std::size_t end = all.find("]", pos);
    auto batch = core::parse_json(std::string_view(all).substr(pos, end - pos + 1));
    ASSERT_TRUE(batch);
    for (const auto& m : batch->as_array()) {
      auto channel = m.find("channel")->as_uint();
      EXPECT_EQ(m.find("index")->as_uint(), static_cast<std::uint64_t>(next[channel]));
      EXPECT_EQ(m.find("message")->as_string(), std::to_string(next[channel]));
      ++next[channel];
    }
    pos = end + 1;
  }
  // The order checks would still pass if the last messages were lost, so the totals are checked
  // too.
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_EQ(next[2], kPerThread);
}

}  // namespace
}  // namespace mirok::desktop
