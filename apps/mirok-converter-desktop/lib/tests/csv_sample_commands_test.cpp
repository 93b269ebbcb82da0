// Inspection, preflight and market-contract commands through the dispatcher, on small
// generated tick files named as brokers name them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_test_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::read_file;
using testing_support::AppFixture;
using testing_support::call;
using testing_support::compact;
using testing_support::json;

// Twenty ascending ticks in the English template's layout, prices written with
// `decimals` decimals (the last digit never zero, so every price shows them all).
std::string english_ticks(int decimals, double base) {
  std::string text = "Timestamp,Bid,Ask,Volume\n";
  // The seconds field is two digits wide and takes i directly, so the rows run from 09:00:00.250
  // to 09:00:19.250. A count above 60 would write seconds that no clock has.
  for (int i = 0; i < 20; ++i) {
    const double bid = base + i * 0.01;
    std::string bid_text = fmt::format("{:.{}f}", bid, decimals);
    std::string ask_text = fmt::format("{:.{}f}", bid + 0.02, decimals);
    // The last decimal is overwritten, not added. With five decimals and base 1.08 the first row's
    // 1.08000 and 1.10000 become 1.08003 and 1.10007. Bid ends in 3 and ask in 7 so the ask stays
    // above the bid even where rounding makes them equal: with one decimal 61000.00 and 61000.02
    // both print as 61000.0. Without decimals the last character belongs to the whole number and
    // is left alone.
    if (decimals > 0) {
      bid_text.back() = '3';
      ask_text.back() = '7';
    }
    text += fmt::format("2024.03.01 09:00:{:02}.250,{},{},1\n", i, bid_text, ask_text);
  }
  return text;
}

// Starts the application before each test body, so the bodies can use the dispatcher at once. The
// profile comes from the fixture's data directory, which is also where the expected symbol-spec
// paths point.
class CsvSampleCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start_app();
  }

  fs::path english_profile() const {
    return data_dir_ / "profiles" / "english-bid-ask-tick-v1.json";
  }
};

TEST_F(CsvSampleCommandsTest, InspectionOptionsTakeTheirDefaultsMemberByMember) {
  // Keeps an absent `options` key apart from one present with a null value: nullopt adds no key,
  // while an empty JsonValue is sent as null.
  auto answer = [&](std::optional<core::JsonValue> options) {
    core::JsonValue args = core::JsonValue::object();
    args.add("input", input_.native());
    if (options) args.add("options", *options);
    return call(*dispatcher_, "inspect_csv", args);
  };
  auto without = answer(std::nullopt);
  auto with_null = answer(core::JsonValue());
  ASSERT_TRUE(without.ok()) << without.error();
  ASSERT_TRUE(with_null.ok()) << with_null.error();
  // The whole answers are compared, so a default that differed between a missing and a null
  // `options` would show wherever it had an effect.
  EXPECT_EQ(compact(*without), compact(*with_null));
  EXPECT_EQ(without->find("preview")->as_array().size(), 8u);

  // One member is set and one is unknown. The unknown one is ignored, and the sample counts below
  // must equal those of the call without options, which shows that setting previewRows leaves the
  // sampling limits at their defaults.
  auto twenty = answer(json(R"({"previewRows":20,"unknown":true})"));
  ASSERT_TRUE(twenty.ok()) << twenty.error();
  EXPECT_EQ(twenty->find("preview")->as_array().size(), 20u);
  EXPECT_EQ(twenty->find("sampledRows")->as_uint(), without->find("sampledRows")->as_uint());
  EXPECT_EQ(twenty->find("sampledBytes")->as_uint(), without->find("sampledBytes")->as_uint());

  struct Refusal {
    const char* options;
    const char* error;
  };
  // The values sit right at the limits: a preview of 100 rows equals the sample of 100 and is
  // refused, so it must be strictly smaller; 1 and 127 are one below the least allowed row and
  // byte counts.
  for (const Refusal& refusal : std::vector<Refusal>{
           {R"({"previewRows":100,"maxSampleRows":100})",
            "invalid argument: previewRows must be smaller than maxSampleRows so detection has "
            "data rows"},
           {R"({"maxSampleRows":1})", "invalid argument: maxSampleRows must be 2..=5000"},
           {R"({"maxSampleBytes":127})", "invalid argument: maxSampleBytes must be 128..=16777216"},
       }) {
    auto refused = answer(json(refusal.options));
    ASSERT_FALSE(refused.ok()) << refusal.options;
    EXPECT_EQ(refused.error(), refusal.error);
  }
  core::JsonValue folder = core::JsonValue::object();
  folder.add("input", (scratch_ / "src").native());
  auto not_a_file = call(*dispatcher_, "inspect_csv", folder);
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error(),
            "invalid argument: input is not a regular file: " + (scratch_ / "src").native());
}

TEST_F(CsvSampleCommandsTest, PreflightAnswersAFailedReportAndErrsOnlyOnItsArguments) {
  // The profile travels here as a JSON object read from the file, whereas infer_market_contract
  // further down is given a path.
  auto preflight = [&](std::uint64_t digits, std::optional<core::JsonValue> options) {
    core::JsonValue args = core::JsonValue::object();
    args.add("input", input_.native());
    args.add("profile", json(read_file(english_profile())));  // its header differs
    args.add("digits", digits);
    if (options) args.add("options", *options);
    return call(*dispatcher_, "preflight_profile", args);
  };
  // Zero examples is a legal limit. It empties the list but not the verdict: the report still says
  // that the header differs and that the check did not pass.
  auto report = preflight(5, json(R"({"maxIssueExamples":0})"));
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->find("contract")->as_string(), "stage4-profile-preflight-v1");
  EXPECT_FALSE(report->find("headerMatch")->as_bool());
  EXPECT_FALSE(report->find("passed")->as_bool());
  EXPECT_TRUE(report->find("issueExamples")->as_array().empty());

  // A bad argument gives an error instead of a report. 11 is one above the highest digits value,
  // and the options are left out so that nothing else can be refused.
  auto digits = preflight(11, std::nullopt);
  ASSERT_FALSE(digits.ok());
  EXPECT_EQ(digits.error(), "invalid argument: digits must be 0..=10");
  auto rows = preflight(5, json(R"({"maxRows":0})"));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "invalid argument: maxRows must be 1..=1000000");
  // The lower bounds differ: maxRows starts at 1, so the 0 above is refused, while
  // maxIssueExamples accepts 0 and is refused only past 1000.
  auto examples = preflight(5, json(R"({"maxIssueExamples":1001})"));
  ASSERT_FALSE(examples.ok());
  EXPECT_EQ(examples.error(), "invalid argument: maxIssueExamples must be 0..=1000");
  // A wrong type is reported with its place in the options text. The opening brace, the nine
  // characters of the quoted key and the colon take columns 1 to 11, and the six of "many" end at
  // column 17.
  auto mistyped = preflight(5, json(R"({"maxRows":"many"})"));
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error(),
            "invalid args `options` for command `preflight_profile`: invalid type: string "
            "\"many\", expected u64 at line 1 column 17");
}

TEST_F(CsvSampleCommandsTest, MarketContractComesFromTheNameAndTheSampledDigits) {
  // The slash at the end lets the expected paths below be built by appending only the file name.
  const std::string specs = (data_dir_ / "profiles" / "symbol-specs").native() + "/";
  struct Case {
    const char* file;
    int decimals;
    double base;
    std::string expected;  // the answer without the sample counts
  };
  // The file name settles symbol, currency and rule, and the digits found in the prices then
  // settle the spec. The two EURUSD rows differ only in decimals: five find a spec, four leave its
  // id and path null while the symbol stays known. The last name matches no rule, yet its digits
  // are still inferred.
  const std::vector<Case> cases = {
      {"EURUSD_ticks.csv", 5, 1.08,
       R"("symbol":"EURUSD","currency":"USD","inferredDigits":5,"recognitionRule":"six-character-prefix","symbolSpecId":"fx-eurusd-5digit-v1","symbolSpecPath":")" +
           specs + R"(EURUSD-5digit-v1.json")"},
      {"EURUSD_ticks.csv", 4, 1.08,
       R"("symbol":"EURUSD","currency":"USD","inferredDigits":4,"recognitionRule":"six-character-prefix","symbolSpecId":null,"symbolSpecPath":null)"},
      {"xauusd-2024.csv", 3, 2031.5,
       R"("symbol":"XAUUSD","currency":"USD","inferredDigits":3,"recognitionRule":"six-character-prefix","symbolSpecId":"metal-xauusd-3digit-v1","symbolSpecPath":")" +
           specs + R"(XAUUSD-3digit-v1.json")"},
      {"Bitcoin_vs_US_Dollar_2024-03.csv", 1, 61000,
       R"("symbol":"BTCUSD","currency":"USD","inferredDigits":1,"recognitionRule":"alias:BITCOIN_VS_US_DOLLAR","symbolSpecId":"crypto-btcusd-1digit-v1","symbolSpecPath":")" +
           specs + R"(BTCUSD-1digit-v1.json")"},
      {"ticks-march.csv", 5, 1.08,
       R"("symbol":null,"currency":null,"inferredDigits":5,"recognitionRule":null,"symbolSpecId":null,"symbolSpecPath":null)"},
  };
  for (const Case& c : cases) {
    const fs::path input =
        scratch_.write(fs::path("in") / c.file, english_ticks(c.decimals, c.base));
    core::JsonValue args = core::JsonValue::object();
    args.add("input", input.native());
    args.add("profile", english_profile().native());
    auto answer = call(*dispatcher_, "infer_market_contract", args);
    ASSERT_TRUE(answer.ok()) << c.file << ": " << answer.error();
    // The header is not counted as a row, but its bytes are counted: the sample covers the whole
    // file.
    EXPECT_EQ(answer->find("sampledRows")->as_uint(), 20u) << c.file;
    EXPECT_EQ(answer->find("sampledBytes")->as_uint(), fs::file_size(input)) << c.file;
    // The counts were checked above, so the other members are copied in order and compared as one
    // text. An added, missing or reordered member fails the case too.
    core::JsonValue rest = core::JsonValue::object();
    for (const auto& member : answer->as_object()) {
      if (member.key != "sampledRows" && member.key != "sampledBytes") {
        rest.add(member.key, member.value);
      }
    }
    EXPECT_EQ(compact(rest), "{" + c.expected + "}") << c.file;
  }

  // The tick file stands in for the profile, so the profile path is readable but its content is
  // not JSON.
  core::JsonValue bad_profile = core::JsonValue::object();
  bad_profile.add("input", input_.native());
  bad_profile.add("profile", input_.native());
  auto refused = call(*dispatcher_, "infer_market_contract", bad_profile);
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 tests for a prefix; the parser's own wording after it is left open and
  // printed on failure.
  EXPECT_EQ(refused.error().rfind("JSON error: ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace mirok::desktop
