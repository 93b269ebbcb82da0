#include "mirok/core/symbol_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "test_support.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

using testing_support::ScratchDir;

const fs::path kSymbolSpecFixtures = fs::path(MIROK_TEST_FIXTURES) / "symbol_specs";

constexpr std::string_view kMinimal =
    R"({"schemaVersion":1,"id":"fx-min","symbol":"EURUSD","digits":5})";

// A complete FXT header object; `replace` swaps one "key":value text for another.
std::string fxt_header_text(std::string_view from = {}, std::string_view to = {}) {
  std::string text =
      R"({"lotMin":0.01,"lotMax":1000.0,"lotStep":0.01,"stopsLevel":0,"contractSize":100000,)"
      R"("tickValue":1.0,"tickSize":0.00001,"profitMode":0,"swapEnabled":true,"swapType":0,)"
      R"("swapLong":0.0,"swapShort":0.0,"swapRollover3Days":3,"leverage":100,)"
      R"("freeMarginMode":1,"marginMode":0,"marginStopout":20,"marginStopoutMode":0,)"
      R"("marginInitial":0.0,"marginMaintenance":0.0,"marginHedged":0.0,"marginCalcMode":0,)"
      R"("marginRatio":1.0,"marginCurrency":"USD","commissionBase":0.0,"commissionType":1,)"
      R"("freezeLevel":0})";
  if (!from.empty()) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

SymbolSpec minimal_spec() {
  auto spec = symbol_spec_from_json(kMinimal);
  EXPECT_TRUE(spec);
  return *spec;
}

TEST(SymbolSpecTest, LoadsTheTypicalForexFile) {
  auto spec = load_symbol_spec(kSymbolSpecFixtures / "fx-eurusd-5digit-v1.json");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->id, "fx-eurusd-5digit-v1");
  EXPECT_EQ(spec->symbol, "EURUSD");
  EXPECT_EQ(spec->currency, "USD");
  EXPECT_EQ(spec->digits, 5u);
  EXPECT_EQ(spec->assetClass, "forex");
  EXPECT_EQ(spec->contractSize, 100000.0);
  EXPECT_EQ(spec->tickSize, 0.00001);
  EXPECT_EQ(spec->tickValue, 1.0);
  EXPECT_EQ(spec->defaultFxtTimeframes, std::vector<Timeframe>{Timeframe::M1});
  EXPECT_EQ(spec->defaultHstTimeframes,
            (std::vector<Timeframe>{Timeframe::M1, Timeframe::M5, Timeframe::M15, Timeframe::M30,
                                    Timeframe::H1, Timeframe::H4, Timeframe::D1}));
  EXPECT_EQ(spec->notes.size(), 2u);
  ASSERT_TRUE(spec->fxtHeader.has_value());
  EXPECT_EQ(spec->fxtHeader->marginCurrency, "USD");
  EXPECT_EQ(spec->fxtHeader->leverage, 100);
}

TEST(SymbolSpecTest, MinimalFileTakesTheDefaults) {
  ScratchDir dir{"mirok-symbol-spec"};
  auto spec = load_symbol_spec(dir.write("min.json", std::string(kMinimal)));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->currency, "USD");
  EXPECT_EQ(spec->assetClass, "");
  EXPECT_FALSE(spec->contractSize || spec->tickSize || spec->tickValue || spec->fxtHeader);
  EXPECT_EQ(spec->spreadPolicy, "source_bid_ask");
  EXPECT_TRUE(spec->defaultFxtTimeframes.empty() && spec->defaultHstTimeframes.empty() &&
              spec->notes.empty());

  auto fxt = resolve_fxt_header_properties(*spec);
  ASSERT_TRUE(fxt) << fxt.error().message();
  EXPECT_EQ(fxt->contractSize, 100000.0);
  EXPECT_EQ(fxt->tickSize, 0.00001);
  EXPECT_EQ(fxt->profitMode, 0);
  EXPECT_EQ(fxt->marginMode, 0);
  EXPECT_EQ(fxt->marginCalcMode, 0);
  EXPECT_EQ(fxt->marginCurrency, "USD");
}

TEST(SymbolSpecTest, ReadsTheArrayFormWithTrailingDefaultsLeftOut) {
  auto five = symbol_spec_from_json(R"([1,"fx-min","EURUSD","USD",5])");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, minimal_spec());

  auto full = symbol_spec_from_json(R"([1,"i","XAUUSD","EUR",2,"metal",100,null,0.5,)" +
                                    fxt_header_text() + R"(,"source_bid_ask",["H1"],[],["n"]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->currency, "EUR");
  EXPECT_EQ(full->contractSize, 100.0);
  EXPECT_FALSE(full->tickSize.has_value());
  EXPECT_EQ(full->tickValue, 0.5);
  EXPECT_TRUE(full->fxtHeader.has_value());
  EXPECT_EQ(full->defaultFxtTimeframes, std::vector<Timeframe>{Timeframe::H1});
  EXPECT_EQ(full->notes, std::vector<std::string>{"n"});
}

TEST(SymbolSpecTest, ReaderRefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::string description;  // empty: the text reads
  };
  const std::string base = R"("schemaVersion":1,"id":"i","symbol":"EURUSD","digits":5)";
  const Case cases[] = {
      {R"({"id":"i","symbol":"EURUSD","digits":5})", "missing field `schemaVersion`"},
      {R"({"digits":5,"schemaVersion":1})", "missing field `id`"},
      {"{" + base + R"(,"symbol":"GBPUSD"})", "duplicate field `symbol`"},
      {R"({"schemaVersion":1,"id":"i","symbol":"EURUSD","digits":-1})",
       "invalid value: integer `-1`, expected u32"},
      // Null stands for absent only in the four optional members.
      {"{" + base + R"(,"currency":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"contractSize":null,"tickSize":null,"tickValue":null,"fxtHeader":null})",
       ""},
      {"{" + base + R"(,"comment":{"any":[1,2]}})", ""},
      {"{" + base + R"(,"fxtHeader":)" + fxt_header_text(R"(,"marginCalcMode":0)", "") + "}",
       "missing field `marginCalcMode`"},
      {"{" + base + R"(,"fxtHeader":)" + fxt_header_text(R"("leverage":100)", R"("leverage":1.5)") +
           "}",
       "invalid type: floating point `1.5`, expected i32"},
      {"{" + base + R"(,"defaultHstTimeframes":["M1","m5"]})",
       "unknown variant `m5`, expected one of `M1`, `M5`, `M15`, `M30`, `H1`, `H4`, `D1`, `W1`, "
       "`MN1`"},
      {R"([1,"i","EURUSD","USD"])",
       "invalid length 4, expected struct SymbolSpec with 14 elements"},
      {R"([1,"i","EURUSD","USD",5,"",null,null,null,null,"source_bid_ask",[],[],[],0])",
       "invalid length 15, expected fewer elements in array"},
      {R"("EURUSD")", "invalid type: string \"EURUSD\", expected struct SymbolSpec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = symbol_spec_from_json(c.text);
    if (c.description.empty()) {
      EXPECT_TRUE(spec) << spec.error().message();
    } else {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().description, c.description);
    }
  }
}

TEST(SymbolSpecTest, ValidationRulesRunInOrder) {
  struct Case {
    const char* name;
    void (*change)(SymbolSpec&);
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"minimal", [](SymbolSpec&) {}, ""},
      {"schema 2 before a bad symbol",
       [](SymbolSpec& s) {
         s.schemaVersion = 2;
         s.symbol = "EUR/USD";
       },
       "unsupported symbol spec schemaVersion 2"},
      {"blank id", [](SymbolSpec& s) { s.id = "   "; }, "symbol spec id cannot be empty"},
      {"ideographic space id", [](SymbolSpec& s) { s.id = "\u3000"; },
       "symbol spec id cannot be empty"},
      {"id kept as written", [](SymbolSpec& s) { s.id = " any id / with * signs "; }, ""},
      {"slash", [](SymbolSpec& s) { s.symbol = "EUR/USD"; },
       "symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
      {"12 bytes", [](SymbolSpec& s) { s.symbol = "ABCDEFGHIJKL"; },
       "symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
      {"trailing blank", [](SymbolSpec& s) { s.symbol = "EURUSD "; },
       "symbol must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
      {"11 bytes with punctuation", [](SymbolSpec& s) { s.symbol = "BTC-USD.x_1"; }, ""},
      {"empty currency", [](SymbolSpec& s) { s.currency = ""; },
       "currency must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
      {"digits 10", [](SymbolSpec& s) { s.digits = 10; }, ""},
      {"digits 11", [](SymbolSpec& s) { s.digits = 11; }, "digits must be 0..=10"},
      {"fixed spreads", [](SymbolSpec& s) { s.spreadPolicy = "fixed"; },
       "unsupported spreadPolicy fixed; expected source_bid_ask"},
      {"policy case", [](SymbolSpec& s) { s.spreadPolicy = "Source_Bid_Ask"; },
       "unsupported spreadPolicy Source_Bid_Ask; expected source_bid_ask"},
      {"zero contract size", [](SymbolSpec& s) { s.contractSize = 0.0; },
       "contractSize must be a positive finite number"},
      {"NaN tick size",
       [](SymbolSpec& s) { s.tickSize = std::numeric_limits<double>::quiet_NaN(); },
       "tickSize must be a positive finite number"},
      {"infinite tick value", [](SymbolSpec& s) { s.tickValue = HUGE_VAL; },
       "tickValue must be a positive finite number"},
      {"FXT rule of the resolved header",
       [](SymbolSpec& s) {
         s.fxtHeader = FxtHeaderProperties{};
         s.fxtHeader->marginMode = 1;
       },
       "FXT v405 has one margin calculation mode field; marginMode and marginCalcMode must match"},
      {"currency with a dollar sign", [](SymbolSpec& s) { s.currency = "US$"; },
       "currency must be 1..=11 ASCII bytes using letters, digits, '.', '_' or '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SymbolSpec spec = minimal_spec();
    c.change(spec);
    Status st = validate_symbol_spec(spec);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), ConverterError::Kind::Argument);
      EXPECT_EQ(st.error().message(), "invalid argument: " + c.message);
    }
  }
}

TEST(SymbolSpecTest, ResolvesFxtHeaderProperties) {
  SymbolSpec index = minimal_spec();
  index.assetClass = "index_cfd";
  index.digits = 2;
  auto from_class = resolve_fxt_header_properties(index);
  ASSERT_TRUE(from_class) << from_class.error().message();
  EXPECT_EQ(from_class->contractSize, 1.0);
  EXPECT_EQ(from_class->tickSize, 0.01);
  EXPECT_EQ(from_class->profitMode, 1);
  EXPECT_EQ(from_class->marginMode, 3);
  EXPECT_EQ(from_class->marginCalcMode, 3);

  // The symbol specification's own sizes win over an explicit header; a blank margin currency
  // becomes the symbol specification's currency.
  SymbolSpec explicit_header = minimal_spec();
  explicit_header.currency = "JPY";
  explicit_header.fxtHeader = FxtHeaderProperties{};
  explicit_header.fxtHeader->contractSize = 100000.0;
  explicit_header.fxtHeader->tickValue = 7.0;
  explicit_header.fxtHeader->marginCurrency = " ";
  explicit_header.contractSize = 100.0;
  explicit_header.tickSize = 0.001;
  auto resolved = resolve_fxt_header_properties(explicit_header);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->contractSize, 100.0);
  EXPECT_EQ(resolved->tickSize, 0.001);
  EXPECT_EQ(resolved->tickValue, 7.0);
  EXPECT_EQ(resolved->marginCurrency, "JPY");

  explicit_header.fxtHeader->leverage = 0;
  auto refused = resolve_fxt_header_properties(explicit_header);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid argument: FXT leverage must be greater than zero");
}

TEST(SymbolSpecTest, LoadReportsEachFailureWithItsKind) {
  ScratchDir dir{"mirok-symbol-spec"};
  ASSERT_EQ(::mkfifo((dir.path() / "spec.fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    ConverterError::Kind kind;
  };
  const Case cases[] = {
      {"missing file", dir.path() / "absent.json", ConverterError::Kind::Io},
      {"not UTF-8", dir.write("latin1.json", "{\"id\":\"caf\xe9\"}"), ConverterError::Kind::Io},
      {"FIFO", dir.path() / "spec.fifo", ConverterError::Kind::Io},
      {"byte order mark", dir.write("bom.json", "\xEF\xBB\xBF" + std::string(kMinimal)),
       ConverterError::Kind::Json},
      {"text after the value", dir.write("trail.json", std::string(kMinimal) + " x"),
       ConverterError::Kind::Json},
      {"missing member", dir.write("nodigits.json", R"({"schemaVersion":1,"id":"i","symbol":"A"})"),
       ConverterError::Kind::Json},
      {"rule", dir.write("digits.json", R"({"schemaVersion":1,"id":"i","symbol":"A","digits":11})"),
       ConverterError::Kind::Argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = load_symbol_spec(c.path);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().kind(), c.kind) << spec.error().message();
    if (c.kind == ConverterError::Kind::Io) {
      EXPECT_EQ(spec.error().get<ConverterError::Io>()->path, c.path);
    }
  }
  auto no_digits = load_symbol_spec(dir.path() / "nodigits.json");
  EXPECT_EQ(no_digits.error().message(), "JSON error: missing field `digits` at line 1 column 41");
}

}  // namespace
}  // namespace mirok::core
