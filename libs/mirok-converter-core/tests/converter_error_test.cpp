/*
 * Checks the message, kind, cause and debug text of converter errors, and the text helpers that
 * quote, trim and repair UTF-8. Errors are built through the factory functions of ConverterError
 * and read back through its accessors, with whole strings compared, so a change of wording or
 * spacing fails here. Three small functions at the end pass a JSON error upwards through the try
 * macros, from a JsonResult to a Result and on to a Status.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

struct MessageCase {
  ConverterError error;
  const char* message;
};

// A JSON error without a position leaves out the line and column tail. An empty detail keeps its
// separator, so the text for row 7 ends in a colon and a space.
TEST(ConverterErrorTest, MessagesFollowTheirTemplates) {
  const MessageCase cases[] = {
      {ConverterError::csv("bad quote"), "CSV error: bad quote"},
      {ConverterError::json(JsonError{"missing field `id`", JsonPosition{3, 1}}),
       "JSON error: missing field `id` at line 3 column 1"},
      {ConverterError::json(JsonError{"missing field `id`", std::nullopt}),
       "JSON error: missing field `id`"},
      {ConverterError::profile("header cannot be empty"),
       "invalid profile: header cannot be empty"},
      {ConverterError::data(12, "bad_price", "bid is empty"), "row 12: bad_price: bid is empty"},
      {ConverterError::data(7, "time_order", ""), "row 7: time_order: "},
      {ConverterError::cancelled(), "conversion cancelled"},
      {ConverterError::output_exists("/out/EURUSD.fxt"), "output already exists: /out/EURUSD.fxt"},
      {ConverterError::fxt_limit("/o/a.fxt", 2000, 1000),
       "FXT output would exceed configured limit: /o/a.fxt (2000 > 1000)"},
      {ConverterError::disk_space("/o", 500, 20),
       "not enough disk space: required about 500 bytes, available 20 bytes at /o"},
      {ConverterError::overflow("tick count"), "numeric overflow: tick count"},
      {ConverterError::argument("digits must be 0..=10"),
       "invalid argument: digits must be 0..=10"},
      {ConverterError::commit("rename"), "commit failed: rename"},
      {ConverterError::resume("no checkpoint"), "resume/checkpoint error: no checkpoint"},
      {ConverterError::batch("gap"), "batch error: gap"},
      {ConverterError::injected_fault("before commit"), "injected fault: before commit"},
      {ConverterError::source_changed("/in.csv", "bytes 1 -> 2"),
       "source changed while the operation was running: /in.csv: bytes 1 -> 2"},
      {ConverterError::verification("/o/a.hst", "2 errors"),
       "output verification failed for /o/a.hst: 2 errors"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// The place of a kind in the enum is fixed as a number: a kind inserted before Cancelled would
// move its 5, and one inserted between Cancelled and Verification would move the 16.
TEST(ConverterErrorTest, KindsKeepTheirOrdinals) {
  EXPECT_EQ(static_cast<int>(ConverterError::io("/x", IoError::custom("x")).kind()), 0);
  EXPECT_EQ(static_cast<int>(ConverterError::cancelled().kind()), 5);
  EXPECT_EQ(static_cast<int>(ConverterError::verification("/x", "").kind()), 16);
  EXPECT_EQ(converter_error_kind_name(ConverterError::Kind::InjectedFault), "InjectedFault");
}

// The cause text is the message without its lead and path. Cancelled wraps no other error, so it
// has no cause.
TEST(ConverterErrorTest, IoCarriesTheSystemTextAndCode) {
  const auto e = ConverterError::io_errno("/no/such/dir", ENOENT);
  EXPECT_EQ(e.message(), "I/O error at /no/such/dir: No such file or directory (os error 2)");
  EXPECT_TRUE(e.get<ConverterError::Io>()->source.is_not_found());
  EXPECT_TRUE(e.has_cause());
  EXPECT_EQ(e.cause_message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(ConverterError::cancelled().has_cause());
}

// The byte FF occurs in no valid UTF-8 text; EF BF BD is U+FFFD, and the rest of the path stays as
// it was.
TEST(ConverterErrorTest, UnshowablePathBytesBecomeReplacementCharacters) {
  const auto e = ConverterError::output_exists(std::filesystem::path("/o/a\xff.fxt"));
  EXPECT_EQ(e.message(), "output already exists: /o/a\xEF\xBF\xBD.fxt");
}

// Named fields stand in braces, a single unnamed value in parentheses, and a kind without fields
// is its bare name. Strings are quoted and escaped, numbers are not.
TEST(ConverterErrorTest, DebugTextListsFieldsInDeclarationOrder) {
  EXPECT_EQ(ConverterError::disk_space("/o", 500, 20).debug(),
            "DiskSpace { path: \"/o\", required_bytes: 500, available_bytes: 20 }");
  EXPECT_EQ(ConverterError::cancelled().debug(), "Cancelled");
  EXPECT_EQ(ConverterError::profile("a \"b\"\n").debug(), "Profile(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(ConverterError::data(3, "bad_price", "x").debug(),
            "Data { row: 3, code: \"bad_price\", message: \"x\" }");
}

TEST(TextTest, QuoteEscapesControlsAndKeepsUnicode) {
  EXPECT_EQ(quote_text("a\"b\\c\td\x01\x7f"), "\"a\\\"b\\\\c\\td\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_text("时间"), "\"时间\"");
}

TEST(TextTest, LossyUtf8ReplacesMaximalSubparts) {
  // E0 80 is not a prefix of any valid sequence: two replacements; F0 9F 98 is a
  // truncated prefix: one replacement.
  EXPECT_EQ(utf8_lossy("a\xE0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // C0 can never start a valid sequence, so the valid prefix ends after the 3 bytes of abc.
  EXPECT_EQ(utf8_valid_prefix("abc\xC0\xAF"), 3u);
}

// E3 80 80 is U+3000, a three-byte space that a trim for ASCII blanks would leave in place. White
// space inside the text stays.
TEST(TextTest, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 id \t"), "id");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

// The try macros hand a narrower error to a function returning a wider one, and leave the
// value alone on success.
JsonResult<int> read_count(bool fails) {
  if (fails) return JsonError{"missing field `count`", JsonPosition{2, 5}};
  return 41;
}

Result<int> next_count(bool fails) {
  // The macro has to declare count in this scope, as the return below uses it. On failure the
  // function returns here, with the JsonError turned into a ConverterError.
  MIROK_TRY_ASSIGN(const int count, read_count(fails));
  MIROK_TRY(read_count(fails));  // a second temporary on another line of the same scope
  return count + 1;
}

Status check_count(bool fails) {
  MIROK_TRY(next_count(fails));
  return {};
}

// On success 41 comes up as 42. On failure the position 2:5 must survive both levels, and the
// second level passes on an error that is a ConverterError already.
TEST(ConverterErrorTest, TryLiftsAJsonErrorIntoTheJsonKind) {
  ASSERT_TRUE(next_count(false));
  EXPECT_EQ(*next_count(false), 42);
  EXPECT_TRUE(check_count(false));

  const Status failed = check_count(true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ConverterError::Kind::Json));
  EXPECT_EQ(failed.error().message(), "JSON error: missing field `count` at line 2 column 5");
}

}  // namespace
}  // namespace mirok::core
