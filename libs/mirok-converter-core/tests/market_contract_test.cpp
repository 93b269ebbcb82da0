/*
 * Checks how a symbol, quote currency and rule are read from a CSV file's name, and how these and
 * the price digits of sampled rows are held against what a caller requests. The inference tests
 * are plain calls on path values and write no files. The contract tests write CSV files through a
 * shared fixture, run check_market_contract on them with a common profile, and compare either the
 * returned values or the error. Many expectations hold the whole error text, so a reworded message
 * fails them just as a changed decision does.
 */
#include "mirok/core/market_contract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

TEST(InferMarketContractTest, ReadsAliasesThenTheSixLetterHead) {
  struct Case {
    std::string path;
    const char* symbol;  // nullptr: nothing inferred
    // Read only when symbol is set; a null symbol marks the whole row as a refusal.
    const char* currency;
    // Tells which path gave the result. For an alias it carries the alias and not the symbol:
    // usa_30_index gives US30 but alias:USA_30_INDEX.
    const char* rule;
  };
  // For eurusd-ticks.csv the extension goes, the head before '-' is eurusd, and its halves EUR and
  // USD are both codes, so the symbol is EURUSD in capitals and the currency is the second half.
  // Spaces around the head and a trailing slash on the path do not change this.
  const Case cases[] = {
      {"/data/bitcoin_vs_us_dollar_2024.csv", "BTCUSD", "USD", "alias:BITCOIN_VS_US_DOLLAR"},
      {"USA100.csv", "USA100", "USD", "alias:USA100"},
      {"usa_30_index.csv", "US30", "USD", "alias:USA_30_INDEX"},
      // Not the alias, and a head of nine letters.
      {"USA100ABC.csv", nullptr, nullptr, nullptr},
      // An alias must end the stem or be followed by '_'; the head before '_' is USA.
      {"USA_30_INDEX-2024.csv", nullptr, nullptr, nullptr},
      {"eurusd-ticks.csv", "EURUSD", "USD", "six-character-prefix"},
      {"EURUSD_2024.csv", "EURUSD", "USD", "six-character-prefix"},
      {" eurusd.csv", "EURUSD", "USD", "six-character-prefix"},
      {"audusd -2024.csv", "AUDUSD", "USD", "six-character-prefix"},
      {"gbpjpy", "GBPJPY", "JPY", "six-character-prefix"},
      {"/data/gbpjpy.csv/", "GBPJPY", "JPY", "six-character-prefix"},
      {"XAU1SD.csv", nullptr, nullptr, nullptr},
      {"EURUSDX.csv", nullptr, nullptr, nullptr},
      // Both halves must be currency codes; the precious metals count.
      {"xauusd_2024.csv", "XAUUSD", "USD", "six-character-prefix"},
      {"XAGEUR.csv", "XAGEUR", "EUR", "six-character-prefix"},
      {"prices.csv", nullptr, nullptr, nullptr},
      {"sample.csv", nullptr, nullptr, nullptr},
      {"export_2024.csv", nullptr, nullptr, nullptr},
      {"market-data.csv", nullptr, nullptr, nullptr},
      {"badrow.csv", nullptr, nullptr, nullptr},
      {"USDABC.csv", nullptr, nullptr, nullptr},  // only the first half is a code
      {"ABCUSD.csv", nullptr, nullptr, nullptr},  // only the second half
      // Only the last extension goes: the head is EURUSD.TICKS.
      {"eurusd.ticks.csv", nullptr, nullptr, nullptr},
      // A leading point does not start an extension.
      {".eurusd", nullptr, nullptr, nullptr},
      {"\xC3\xA9urusd.csv", nullptr, nullptr, nullptr},
      {"eur\xFFusd.csv", nullptr, nullptr, nullptr},
      {"/data/..", nullptr, nullptr, nullptr},
      {"/", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto inferred = infer_market_contract_from_name(fs::path(c.path));
    if (c.symbol == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when a value
      // exists, so the dereference never meets an empty optional.
      EXPECT_FALSE(inferred.has_value()) << inferred->symbol;
    } else {
      // Must be ASSERT and not EXPECT: it leaves the test on failure, before the next line
      // dereferences the optional.
      ASSERT_TRUE(inferred.has_value());
      EXPECT_EQ(*inferred, (InferredContract{c.symbol, c.currency, c.rule}));
    }
  }
}

TEST(InferMarketContractTest, PricePrecisionIssueIsMatchedByExactCode) {
  // The match stands second, so a search that stopped at the first entry would fail.
  EXPECT_TRUE(
      has_price_precision_issue(std::vector<IssueCount>{{"bad_price", 1}, {"price_precision", 3}}));
  EXPECT_FALSE(has_price_precision_issue(
      std::vector<IssueCount>{{"bad_price", 1}, {"price_precision_x", 1}}));
  EXPECT_FALSE(has_price_precision_issue({}));
}

CsvProfile contract_profile() { return testing_support::tick_profile("UTC+02:00"); }

class CheckMarketContractTest : public ::testing::Test {
 protected:
  // Puts the header in front, so rows must hold data lines only, each ending in a newline.
  fs::path write(const std::string& name, const std::string& rows) {
    return dir_.write(name, "Time,Bid,Ask,Volume\n" + rows);
  }

  // Folds success and failure into one string, so a table row can state either outcome as plain
  // text.
  static std::string check_message(const fs::path& input, std::string_view symbol,
                                   std::string_view currency, std::uint32_t digits) {
    auto check = check_market_contract(input, contract_profile(), symbol, currency, digits);
    return check ? "ok" : check.error().message();
  }

  // GoogleTest builds a new fixture object for each test, so this member is constructed anew every
  // time.
  testing_support::ScratchDir dir_{"mirok-contract"};
};

// The last ask, 1.1001, has four decimals and the other prices five. The expected answer is 5, so
// the longest fraction counts, not the last one read.
constexpr std::string_view kFiveDecimalRows =
    "2024.01.02 00:00:00.000,1.10001,1.10012,1\n"
    "2024.01.02 00:00:01.000,1.10002,1.1001,2\n";

TEST_F(CheckMarketContractTest, SymbolAndCurrencyMustMatchTheFileNameIgnoringCase) {
  const fs::path input = write("eurusd-ticks.csv", std::string(kFiveDecimalRows));
  // Lower-case arguments are accepted, while the inferred contract below stays in capitals.
  auto check = check_market_contract(input, contract_profile(), "eurusd", "usd", 5);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->inferred, (InferredContract{"EURUSD", "USD", "six-character-prefix"}));
  EXPECT_EQ(check->inferredPriceDigits, 5u);
  EXPECT_EQ(check->sampledRows, 2u);

  // The symbol is refused before the currency is looked at.
  EXPECT_EQ(check_message(input, "GBPUSD", "JPY", 5),
            "invalid argument: input filename resolves to symbol EURUSD, but requested symbol "
            "is GBPUSD");
  // US is the start of USD, so this also shows that a partial currency match is refused.
  EXPECT_EQ(check_message(input, "EURUSD", "US", 5),
            "invalid argument: input filename resolves to currency USD, but requested currency "
            "is US");

  // Without a contract in the name only the digits are checked.
  const fs::path anonymous = write("ticks.csv", std::string(kFiveDecimalRows));
  EXPECT_EQ(check_message(anonymous, "ANYTHING", "XYZ", 5), "ok");
}

TEST_F(CheckMarketContractTest, DigitsAgainstTheSampledPrices) {
  // Names such as a.csv carry no contract, so digits alone decide here. The first row is written
  // with five decimals ending in zero: 4 digits lose nothing, but 3 would cut the 2 from 1.1002.
  const fs::path fifth_zero = write("a.csv",
                                    "2024.01.02 00:00:00.000,1.10010,1.10020,1\n"
                                    "2024.01.02 00:00:01.000,1.1002,1.1003,2\n");
  const fs::path fifth_set = write("b.csv", std::string(kFiveDecimalRows));
  // Prices without a fraction set no digit count, so both 0 and 8 pass below.
  const fs::path integral = write("c.csv", "2024.01.02 00:00:00.000,38000,38002,1\n");
  struct Case {
    const fs::path* input;
    std::uint32_t digits;
    const char* expected;
  };
  const Case cases[] = {
      {&fifth_set, 5, "ok"},
      {&fifth_set, 6,
       "invalid argument: sampled CSV prices use 5 decimal places, but requested digits is 6"},
      {&fifth_set, 4,
       "invalid argument: sampled CSV prices use 5 decimal places, but requested digits is 4"},
      // A second sample at 4 digits finds only zeros beyond them.
      {&fifth_zero, 4, "ok"},
      {&fifth_zero, 3,
       "invalid argument: sampled CSV prices use 5 decimal places, but requested digits is 3"},
      {&integral, 0, "ok"},
      {&integral, 8, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input->filename() << " digits " << c.digits);
    EXPECT_EQ(check_message(*c.input, "EURUSD", "USD", c.digits), c.expected);
  }
}

TEST_F(CheckMarketContractTest, PricesBeyondTheSampledRowsAreNotSeen) {
  std::string rows;
  // Each of the 100000 rows takes 42 bytes, about 4.2 million in all, so the string need not grow
  // in the loop.
  rows.reserve(4400000);
  for (int i = 0; i < 100000; ++i) rows += "2024.01.02 00:00:00.000,1.10001,1.10012,1\n";
  // Row 100001 has a seven-decimal bid. Had it been sampled, the digits would no longer be 5 and
  // the request would be refused.
  rows += "2024.01.02 00:00:01.000,1.1000123,1.10012,1\n";
  const fs::path input = write("eurusd.csv", rows);
  auto check = check_market_contract(input, contract_profile(), "EURUSD", "USD", 5);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->sampledRows, 100000u);
  EXPECT_EQ(check->inferredPriceDigits, 5u);
}

TEST_F(CheckMarketContractTest, PreflightErrorsPassUnchanged) {
  // Has to run before the write further down, which creates a file of this same name.
  auto missing = check_market_contract(dir_ / "eurusd.csv", contract_profile(), "EURUSD", "USD", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConverterError::Kind::Io);

  CsvProfile bad = contract_profile();
  // The delimiter is the one change to the profile; the file, symbol, currency and digits all
  // agree, so the error can come only from the profile.
  bad.delimiter = "";
  auto invalid = check_market_contract(write("eurusd.csv", std::string(kFiveDecimalRows)), bad,
                                       "EURUSD", "USD", 5);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ConverterError::Kind::Profile);
}

}  // namespace
}  // namespace mirok::core
