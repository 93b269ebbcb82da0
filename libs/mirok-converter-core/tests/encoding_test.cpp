/*
 * Pins how bytes from a CSV become UTF-8 text and how failures are reported. A label from the
 * profile is resolved to an Encoding, which then drives either strict decoding, giving text or an
 * error, or decoding with replacement, giving text with U+FFFD and a count of errors. Strict
 * decoding borrows the input where nothing needs converting, so such a result depends on the input
 * staying alive. One failure is worded by its entry point: whole-text errors speak of the profile,
 * field errors carry row and role. The record helpers go field by field and either stop at a bad
 * one or show it as hex.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "encoding/encoding.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

using namespace std::string_view_literals;

// The other settings keep their defaults, since the calls below turn on the encoding.
CsvProfile profile_with_encoding(std::string encoding) {
  CsvProfile profile;
  profile.encoding = std::move(encoding);
  return profile;
}

// Decodes a field that is expected to be good. On failure it records the error and returns an
// empty string, so no value is read from a failed result. ASSERT_TRUE would not compile here, as
// it returns without a value. The message is streamed on failure alone, so error() is not called
// on a good result.
std::string strict(Encoding encoding, std::string_view bytes) {
  Result<MaybeOwnedText> text = decode_field_text(encoding, bytes, 1, "bid");
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? std::move(text).value().into_string() : std::string();
}

// Trimming takes Unicode space as well: the U+3000 in front of GB18030 goes along with the tab
// behind it. GB2312 resolves to GBK, so the name of the resolved encoding can differ from the
// label that was written.
TEST(EncodingLabelTest, AcceptedLabelsResolveAfterTrimmingAndAsciiLowerCasing) {
  struct Case {
    const char* label;
    Encoding encoding;
  };
  const Case cases[] = {
      {" utf8 ", Encoding::utf8()},
      {"Utf-8", Encoding::utf8()},
      {"GB2312", Encoding::gbk()},
      {"gbk", Encoding::gbk()},
      {"\u3000GB18030\t", Encoding::gb18030()},
      {"CP1252", Encoding::windows1252()},
      {"windows-1252", Encoding::windows1252()},
  };
  for (const Case& c : cases) {
    Result<Encoding> resolved = resolve_profile_encoding(profile_with_encoding(c.label));
    ASSERT_TRUE(resolved.ok()) << c.label;
    EXPECT_EQ(*resolved, c.encoding) << c.label;
  }
  EXPECT_EQ(Encoding::utf8().name(), "UTF-8");
  EXPECT_EQ(Encoding::gbk().name(), "GBK");
  EXPECT_EQ(Encoding::gb18030().name(), "gb18030");
  EXPECT_EQ(Encoding::windows1252().name(), "windows-1252");
}

// The message quotes the raw label, so " Latin1 " keeps its spaces and capital. A blank label is
// refused like any unknown one and does not fall back to UTF-8.
TEST(EncodingLabelTest, OtherLabelsAreRefusedQuotingTheLabelAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf_8",
       "invalid profile: unsupported encoding \"utf_8\"; supported: UTF-8, GBK/GB18030, "
       "Windows-1252"},
      {" Latin1 ",
       "invalid profile: unsupported encoding \" Latin1 \"; supported: UTF-8, "
       "GBK/GB18030, Windows-1252"},
      {"x-gbk",
       "invalid profile: unsupported encoding \"x-gbk\"; supported: UTF-8, GBK/GB18030, "
       "Windows-1252"},
      {"   ",
       "invalid profile: unsupported encoding \"   \"; supported: UTF-8, GBK/GB18030, "
       "Windows-1252"},
      {"",
       "invalid profile: unsupported encoding \"\"; supported: UTF-8, GBK/GB18030, "
       "Windows-1252"},
  };
  for (const auto& [label, message] : cases) {
    Result<Encoding> resolved = resolve_profile_encoding(profile_with_encoding(label));
    ASSERT_FALSE(resolved.ok()) << label;
    EXPECT_EQ(resolved.error().kind(), ConverterError::Kind::Profile);
    EXPECT_EQ(resolved.error().message(), message);
  }
}

TEST(StrictDecodeTest, EmptyInputIsEmptyTextInEveryEncoding) {
  // No bytes means no unfinished sequence, so empty input must not be taken for a truncated one.
  for (const char* label : {"utf-8", "gbk", "gb18030", "windows-1252"}) {
    Result<MaybeOwnedText> text = decode_text(profile_with_encoding(label), "");
    ASSERT_TRUE(text.ok()) << label;
    EXPECT_EQ(*text, "") << label;
  }
}

// The detail names the maximal ill-formed subpart and where it starts.
TEST(StrictDecodeTest, Utf8FailureDetailNamesTheIllFormedSubpart) {
  // The length tells how many bytes could still begin a character. In F0 9F 98 41 the first three
  // could, so it is 3; in E0 80 80 the second byte is already impossible after E0, so it is 1. A
  // sequence cut off by the end of input is called incomplete and has no length. Indexes count
  // bytes from 0: E4 BD A0 is one good character, so the FF after it is at 3.
  const std::pair<std::string_view, const char*> cases[] = {
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"1.5\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 3"},   // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE4\xBD\xA0\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"0123456789abcdef0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 32"},
  };
  const CsvProfile profile = profile_with_encoding("utf-8");
  for (const auto& [bytes, detail] : cases) {
    // This route has no row to report, so its error blames the profile.
    Result<MaybeOwnedText> text = decode_text(profile, bytes);
    ASSERT_FALSE(text.ok()) << detail;
    EXPECT_EQ(text.error().message(),
              std::string("invalid profile: invalid UTF-8 input: ") + detail);

    // The field route puts the same detail into a Data error that keeps row, code and message
    // apart, so they can be read without taking the full text to pieces.
    Result<MaybeOwnedText> field = decode_field_text(Encoding::utf8(), bytes, 41, "volume");
    ASSERT_FALSE(field.ok()) << detail;
    const auto* data = field.error().get<ConverterError::Data>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->row, 41u);
    EXPECT_EQ(data->code, "encoding");
    EXPECT_EQ(data->message, std::string("volume: invalid UTF-8 input: ") + detail);
  }
}

// The word-at-a-time ASCII skip must stop exactly at the first non-ASCII byte.
TEST(StrictDecodeTest, Utf8CheckFindsTheBadByteAtEveryOffset) {
  // Offsets 0 to 39 meet each position within an eight-byte word five times, and the 48 bytes
  // leave more ASCII after the bad one.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string bytes(48, 'x');
    bytes[at] = '\xFF';
    const Utf8Check check = check_utf8(bytes);
    EXPECT_EQ(check.valid_up_to, at);
    EXPECT_EQ(check.error_length, 1u);
    bytes[at] = '\xC3';
    // The text is now 49 bytes long. At offset 7 the pair lies across the first two eight-byte
    // words, so a skip that stopped late or went on from the wrong place would refuse valid text.
    bytes.insert(at + 1, 1, '\xA9');  // a valid two-byte sequence in its place
    EXPECT_TRUE(is_valid_utf8(bytes)) << at;
  }
}

TEST(StrictDecodeTest, Utf8KeepsALeadingByteOrderMarkAndBorrowsTheInput) {
  // The digit 1 is written as \x31 because a hex escape takes in all hex digits that follow it:
  // \xBF1 would be one escape, too large for a char.
  const std::string_view bytes = "\xEF\xBB\xBF\x31.5";  // BOM, "1.5"
  Result<MaybeOwnedText> text = decode_field_text(Encoding::utf8(), bytes, 1, "bid");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "\uFEFF\x31.5");
  EXPECT_TRUE(text->is_borrowed());
  // Equal pointers prove that nothing was copied, so the text stays valid only as long as the
  // bytes do.
  EXPECT_EQ(text->view().data(), bytes.data());
}

// ASCII bytes are the same in GBK and UTF-8 and can be handed on as they are. The two Chinese
// characters grow from two bytes each to three, which needs storage of its own.
TEST(StrictDecodeTest, LegacyEncodingsBorrowAsciiAndConvertTheRest) {
  const std::string_view ascii = "2024.01.02 10:00:00";
  Result<MaybeOwnedText> text = decode_field_text(Encoding::gbk(), ascii, 1, "timestamp");
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->is_borrowed());
  EXPECT_EQ(text->view().data(), ascii.data());

  Result<MaybeOwnedText> chinese = decode_field_text(Encoding::gbk(), "\xC2\xF2\xBC\xDB", 1, "bid");
  ASSERT_TRUE(chinese.ok());
  EXPECT_FALSE(chinese->is_borrowed());
  EXPECT_EQ(*chinese, "买价");
}

// GBK labels use the gb18030 decoder: the Standard gives the two labels one decoder.
TEST(StrictDecodeTest, Gb18030DecodesOneTwoAndFourByteSequences) {
  // Four-byte codes are counted in a row, the last byte running through 10 values and the third
  // through 126. 81 30 89 37 is 8 * 10 + 7 = 87 places after 81 30 81 30, yet gives U+00DE and not
  // U+00D7, because characters that have a shorter code are left out of the count. 90 30 81 30
  // opens a separate stretch for U+10000 and up, which ends at E3 32 9A 35.
  const std::pair<std::string_view, const char*> cases[] = {
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\x80", "€"},
      {"\xA3\xA0", "\u3000"},  // mapped like A1A1 for deployed content
      {"\xAA\xA1", "\uE000"},  // user-defined area
      {"\xA8\xBC", "\u1E3F"},
      {"\xA6\xD9", "\uFE10"},  // mapped to the standard character since 2022
      {"\xFE\x59", "\u9FB4"},
      {"\x81\x30\x81\x30", "\u0080"},
      {"\x81\x30\x89\x37", "\u00DE"},
      {"\x81\x35\xF4\x37", "\uE7C7"},  // the one four-byte exception
      {"\x84\x31\xA4\x39", "\uFFFF"},
      {"\x90\x30\x81\x30", "\U00010000"},
      {"\xE3\x32\x9A\x35", "\U0010FFFF"},
      {"A\xC2\xF2;1", "A买;1"},
  };
  for (const Encoding encoding : {Encoding::gbk(), Encoding::gb18030()}) {
    for (const auto& [bytes, text] : cases) {
      EXPECT_EQ(strict(encoding, bytes), text) << encoding.name();
    }
  }
}

TEST(StrictDecodeTest, Gb18030RefusesTruncatedAndUnmappedSequences) {
  // Three sorts of fault share one message without a position: input that ends too early, bytes
  // that cannot stand where they do (FF as a lead, 7F as a second byte, 41 as a third), and
  // well-formed four-byte codes with no character behind them.
  const std::string_view refused[] = {
      "\xC4",  // ends after a lead byte
      "\xC4\xE3\xBA",
      "\x81\x30",  // ends inside a four-byte sequence
      "\x81\x30\x81",
      "\xFF",
      "\x81\x7F",
      "\x81\x30\x41\x30",
      "\x84\x31\xA5\x30",  // after U+FFFF: no code point
      "\xE3\x32\x9A\x36",  // after U+10FFFF
      "\xFE\x39\xFE\x39",
  };
  for (const std::string_view bytes : refused) {
    Result<MaybeOwnedText> field = decode_field_text(Encoding::gb18030(), bytes, 9, "ask");
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().message(), "row 9: encoding: ask: input cannot be decoded as gb18030");
  }
  // The completing bytes make the truncated field decode.
  EXPECT_EQ(strict(Encoding::gbk(), "\x81\x30\x81\x30"), "\u0080");
}

// A mark switches the decoder, but errors still name the profile's encoding.
TEST(StrictDecodeTest, ByteOrderMarkSelectsUtf8OrUtf16ForLegacyEncodings) {
  // The mark is taken off here, whereas a UTF-8 profile keeps it in the text. FF FE means
  // little-endian, so 3D D8 00 DE reads as D83D DE00, the pair for U+1F600; after FE FF the same
  // units come high byte first. The sv suffix keeps the zero bytes, at which a plain literal would
  // be cut off.
  EXPECT_EQ(strict(Encoding::gbk(), "\xEF\xBB\xBF\xE4\xBB\xB7"), "价");
  EXPECT_EQ(strict(Encoding::gb18030(), "\xFF\xFE\x41\x00\x3D\xD8\x00\xDE"sv), "A\U0001F600");
  EXPECT_EQ(strict(Encoding::windows1252(), "\xFE\xFF\x00\x41\xD8\x3D\xDE\x00"sv), "A\U0001F600");

  // FF FE and an odd byte: not UTF-16 either.
  Result<MaybeOwnedText> field = decode_field_text(Encoding::gbk(), "\xFF\xFE\x41", 3, "bid");
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error().message(), "row 3: encoding: bid: input cannot be decoded as GBK");

  // This route quotes the label as the profile has it, gb2312, while the field route above is
  // given just the resolved encoding and says GBK.
  Result<MaybeOwnedText> text = decode_text(profile_with_encoding("gb2312"), "\xFF\xFE\x41");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "invalid profile: input cannot be decoded as gb2312");

  // Without the mark, FF would be a good windows-1252 byte. The mark hands the rest to UTF-8,
  // where FF is refused.
  Result<MaybeOwnedText> bad_utf8 =
      decode_field_text(Encoding::windows1252(), "\xEF\xBB\xBF\xFF", 3, "bid");
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message(),
            "row 3: encoding: bid: input cannot be decoded as windows-1252");
}

// 81, 8D, 8F, 90 and 9D come out as the control code points of the same number and are not errors.
TEST(StrictDecodeTest, Windows1252DecodesEveryByteIncludingTheUndefinedFive) {
  EXPECT_EQ(strict(Encoding::windows1252(), "\x80\x81\x8D\x8F\x90\x9D\x9F\xE9\xFF"),
            "€\u0081\u008D\u008F\u0090\u009D\u0178\u00E9\u00FF");
  // The 256 bytes begin with 00 01, so no mark switches the decoder; the FE FF at the very end has
  // no such effect.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_TRUE(decode_field_text(Encoding::windows1252(), all, 1, "bid").ok());
}

TEST(RecordDecodeTest, DecodeRecordFieldsStopsAtTheFirstBadField) {
  CsvRecordArena arena;
  const CsvProfile profile = profile_with_encoding("UTF-8");
  Result<std::vector<std::string>> ok =
      decode_record_fields(profile, arena.append_fields({"Time", "买价", ""}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"Time", "买价", ""}));

  // The second and third fields are bad in different ways. The message has the second one's
  // detail, so decoding stopped there. Its index 1 counts within that field and not within the
  // record.
  Result<std::vector<std::string>> bad =
      decode_record_fields(profile, arena.append_fields({"Time", "a\xFF", "\xE2\x82"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid profile: invalid UTF-8 input: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(RecordDecodeTest, DisplayShowsUndecodableFieldsAsHex) {
  CsvRecordArena arena;
  // An undecodable field is shown whole as hex, its good bytes included, and its neighbours are
  // still decoded. EF BB BF FF gets there even under windows-1252, because the mark selects UTF-8
  // and FF then fails.
  EXPECT_EQ(display_record_fields(profile_with_encoding("utf-8"),
                                  arena.append_fields({"1.5", "\xFF\xFE", ""})),
            (std::vector<std::string>{"1.5", "0xfffe", ""}));
  EXPECT_EQ(display_record_fields(profile_with_encoding("windows-1252"),
                                  arena.append_fields({"\xE9t\xE9", "\xEF\xBB\xBF\xFF", "\x80"})),
            (std::vector<std::string>{"été", "0xefbbbfff", "€"}));
}

// The inspection counts decoder errors; recovery must match the Standard byte for byte.
TEST(ReplacementDecodeTest, RecoversExactlyAsTheStandardSays) {
  struct Case {
    Encoding encoding;
    std::string_view bytes;
    const char* text;
    // Counts decoder errors and not the U+FFFD in the result: one that is already in the input
    // adds 0.
    std::uint64_t replacements;
  };
  // What is given back decides the text after the U+FFFD. For 81 30 81 41 the bytes 30 81 41 are
  // read again: 30 is the digit 0, and 81 41 is a two-byte code for U+4E04. In the longer UTF-16
  // case 00 DC is a lone trail surrogate, 41 00 is A, and the single 42 left at the end is the
  // second error.
  const Case cases[] = {
      // UTF-8: one U+FFFD per maximal ill-formed subpart; no mark handling.
      {Encoding::utf8(), "a\xE0\x80z", "a\uFFFD\uFFFDz", 2},
      {Encoding::utf8(), "a\xF0\x9F\x98z", "a\uFFFDz", 1},
      {Encoding::utf8(), "\xEF\xBB\xBF\uFFFD", "\uFEFF\uFFFD", 0},
      // gb18030: an ASCII trail byte is read again; other bytes are consumed. (\x41 is 'A'.)
      {Encoding::gb18030(), "\x81\x7F\x41", "\uFFFD\x7F\x41", 1},
      {Encoding::gb18030(), "\x81\xFF\x41", "\uFFFDA", 1},
      // A failed four-byte sequence gives back every byte after the first ...
      {Encoding::gb18030(), "\x81\x30\x41\x42", "\uFFFD0AB", 1},
      {Encoding::gb18030(), "\x81\x30\x81\x41", "\uFFFD0\u4E04", 1},
      // ... except when the pointer has no code point: nothing is given back.
      {Encoding::gbk(), "\x84\x31\xA5\x30\x41", "\uFFFDA", 1},
      // The end of input inside a sequence is one error; the pending digit is lost.
      {Encoding::gbk(), "A\x81\x30", "A\uFFFD", 1},
      {Encoding::gbk(), "\xFF\x80\xFF", "\uFFFD€\uFFFD", 2},
      // UTF-16 after a mark: a lone lead surrogate gives back the unit after it.
      {Encoding::gbk(), "\xFF\xFE\x3D\xD8\x41\x00"sv, "\uFFFDA", 1},
      {Encoding::gbk(), "\xFF\xFE\x00\xDC\x41\x00\x42"sv, "\uFFFDA\uFFFD", 2},
      {Encoding::windows1252(), "\xFE\xFF\xD8\x3D", "\uFFFD", 1},
      {Encoding::windows1252(), "\xEF\xBB\xBF\xC3\x28", "\uFFFD(", 1},
      {Encoding::windows1252(), "caf\xE9", "caf\u00E9", 0},
  };
  for (const Case& c : cases) {
    // There is no error to return on this route, so text and count are both checked: one could be
    // right while the other is off.
    const ReplacementDecode decoded = decode_with_replacement(c.encoding, c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.encoding.name() << " " << quote_text(c.bytes);
    EXPECT_EQ(decoded.replacements, c.replacements) << quote_text(c.bytes);
  }
}

}  // namespace
}  // namespace mirok::core
