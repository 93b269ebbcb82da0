// Known-good FXT, HST and MT5 CSV outputs written byte by byte: the material the
// verification tests corrupt.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "production_writers/finished_output.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/hst_writer.h"
#include "production_writers/mt5_csv_writers.h"
#include "test_support.h"

namespace mirok::core::verification_testing {

namespace fs = std::filesystem;

// Copies the value's own bytes, in the machine's byte order, to `offset`. memcpy is needed because
// many fields here do not sit on an aligned address. The string must already reach `offset +
// sizeof value`: nothing is checked or grown. The width written is that of T, so callers passing
// literals name it, as in `put<std::int32_t>(h, 0, 405)`.
template <class T>
void put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// `text` must fit in `width`; a longer one would run over the next field.
inline void put_text(std::string& bytes, std::size_t offset, std::size_t width,
                     std::string_view text) {
  // The whole field is cleared first, so a shorter text leaves no old bytes behind it: "EUR" in 12
  // bytes is followed by nine zeros.
  std::memset(bytes.data() + offset, 0, width);
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// 2024-01-02 10:00:00 UTC, the start of an M1, M5 ... H1 bar.
inline constexpr std::int64_t kT0 = 1704189600;

// ---------------------------------------------------------------------------
// FXT: an M1 file of EURUSD / USD with 5 digits and four ticks in two bars:
//   1: 10:00:00 bid 1.1    (bar 10:00 opens)
//   2: 10:00:01 bid 1.1001
//   3: 10:00:01 bid 1.0999 (same second as the tick before)
//   4: 10:01:05 bid 1.1002 (bar 10:01 opens)

inline constexpr std::size_t kFxtRecord1 = 728;
// Each record is 56 bytes, so the offsets run 728, 784, 840, 896, and the file ends at 896 + 56 =
// 952.
inline constexpr std::size_t kFxtRecord2 = 784;
inline constexpr std::size_t kFxtRecord3 = 840;
inline constexpr std::size_t kFxtRecord4 = 896;
inline constexpr std::uint64_t kGoodFxtBytes = 952;

// `from` and `to` are the first and last tick in epoch seconds. The string starts as 728 zero
// bytes, so whatever is not put below reads as zero.
inline std::string fxt_header(std::int32_t bars, std::uint32_t from, std::uint32_t to) {
  std::string h(728, '\0');
  put<std::int32_t>(h, 0, 405);
  put_text(h, 4, 64, "Mirok Data Converter");
  put_text(h, 68, 128, "Mirok-Local");
  put_text(h, 196, 12, "EURUSD");
  put<std::int32_t>(h, 208, 1);
  put<std::int32_t>(h, 216, bars);
  put<std::uint32_t>(h, 220, from);
  put<std::uint32_t>(h, 224, to);
  put<double>(h, 232, 68.0);
  put_text(h, 240, 12, "USD");
  put<std::int32_t>(h, 252, 12);
  put<std::int32_t>(h, 256, 5);
  // One step of the fifth decimal, in keeping with the 5 digits stored at 256.
  put<double>(h, 264, 0.00001);
  put<std::int32_t>(h, 272, 1);       // lotMin 0.01
  put<std::int32_t>(h, 276, 100000);  // lotMax 1000
  put<std::int32_t>(h, 280, 1);       // lotStep 0.01
  put<double>(h, 296, 100000.0);
  put<double>(h, 304, 1.0);
  put<double>(h, 312, 0.00001);
  put<std::int32_t>(h, 324, 1);
  put<std::int32_t>(h, 352, 3);
  put<std::int32_t>(h, 356, 100);
  put<std::int32_t>(h, 360, 1);
  put<std::int32_t>(h, 368, 20);
  put<double>(h, 400, 1.0);
  put_text(h, 408, 12, "EUR");
  put<std::int32_t>(h, 432, 1);
  put<std::int32_t>(h, 448, 1);
  return h;
}

// Here `put` takes its width from each parameter's type, so changing a type also changes the
// layout: 8 bytes for the bar time, four doubles up to offset 40, then four 32-bit fields that end
// exactly at 56.
inline std::string fxt_record(std::int64_t bar, double open, double high, double low, double close,
                              std::int32_t volume, std::int32_t spread, std::int32_t tick,
                              std::int32_t flags = 4) {
  std::string r(56, '\0');
  put(r, 0, bar);
  put(r, 8, open);
  put(r, 16, high);
  put(r, 24, low);
  put(r, 32, close);
  put(r, 40, volume);
  put(r, 44, spread);
  put(r, 48, tick);
  put(r, 52, flags);
  return r;
}

// Each record shows its bar as it stood after that tick: the open stays, high and low widen, the
// close is the bid, and the volume counts the bar's ticks. It therefore runs 1, 2, 3 and starts
// again at 1 when bar 10:01 opens.
inline std::string good_fxt_bytes() {
  const auto t = static_cast<std::int32_t>(kT0);
  // The header has to agree with the records after it: two bars, and a last tick at 10:01:05,
  // which is kT0 + 65.
  return fxt_header(2, static_cast<std::uint32_t>(kT0), static_cast<std::uint32_t>(kT0 + 65)) +
         fxt_record(kT0, 1.1, 1.1, 1.1, 1.1, 1, 12, t) +
         fxt_record(kT0, 1.1, 1.1001, 1.1, 1.1001, 2, 13, t + 1) +
         fxt_record(kT0, 1.1, 1.1001, 1.0999, 1.0999, 3, 12, t + 1) +
         fxt_record(kT0 + 60, 1.1002, 1.1002, 1.1002, 1.1002, 1, 11, t + 65);
}

// The run's own account of good_fxt_bytes(). The two are built separately, so a test can change
// one and leave the other; a change to the good ticks must be made in both.
inline FxtSegmentState good_fxt_state() {
  FxtSegmentState s;
  s.timeframe = Timeframe::M1;
  s.record_count = 4;
  s.bar_count = 2;
  s.first_tick_sec = kT0;
  s.last_tick_sec = kT0 + 65;
  s.first_tick_epoch_millis = kT0 * 1000;
  s.last_tick_epoch_millis = (kT0 + 65) * 1000;
  return s;
}

// ---------------------------------------------------------------------------
// HST: an H1 file of EURUSD with 5 digits and three bars from 10:00.

inline constexpr std::size_t kHstRecord1 = 148;
// Records are 60 bytes after a 148-byte header: 148, 208, 268, and the end at 268 + 60 = 328.
inline constexpr std::size_t kHstRecord2 = 208;
inline constexpr std::size_t kHstRecord3 = 268;
inline constexpr std::uint64_t kGoodHstBytes = 328;

inline std::string hst_header() {
  std::string h(148, '\0');
  put<std::int32_t>(h, 0, 401);
  put_text(h, 4, 64, "Mirok Data Converter");
  put_text(h, 68, 12, "EURUSD");
  // The timeframe in minutes, 60 for H1.
  put<std::int32_t>(h, 80, 60);
  put<std::int32_t>(h, 84, 5);
  return h;
}

// The 32-bit spread at 48 puts the 64-bit real volume at 52, with no padding between them. A plain
// struct of the same fields would usually be padded and not match these 60 bytes.
inline std::string hst_record(std::int64_t time, double open, double high, double low, double close,
                              std::int64_t volume, std::int32_t spread, std::int64_t real_volume) {
  std::string r(60, '\0');
  put(r, 0, time);
  put(r, 8, open);
  put(r, 16, high);
  put(r, 24, low);
  put(r, 32, close);
  put(r, 40, volume);
  put(r, 48, spread);
  put(r, 52, real_volume);
  return r;
}

// The bars are an hour apart. The last one is flat, with volume 1 and spread 0, so these small
// values count as good data too.
inline std::string good_hst_bytes() {
  return hst_header() + hst_record(kT0, 1.1, 1.1005, 1.0995, 1.1002, 10, 12, 1000) +
         hst_record(kT0 + 3600, 1.1002, 1.101, 1.1, 1.1008, 20, 10, 0) +
         hst_record(kT0 + 7200, 1.1008, 1.1008, 1.1008, 1.1008, 1, 0, 5);
}

inline HstWriterState good_hst_state() {
  HstWriterState s;
  s.timeframe = Timeframe::H1;
  s.record_count = 3;
  return s;
}

// ---------------------------------------------------------------------------
// MT5 CSV: three tick lines of 40 bytes each and two M1 bar lines.

inline constexpr std::string_view kGoodTickCsv =
    "2024.01.02 10:30:15.250,1.10000,1.10012\n"
    "2024.01.02 10:30:15.250,1.10001,1.10013\n"
    "2024.01.02 10:30:16.000,1.10002,1.10014\n";
// 10:30:15.250 is 1815.25 seconds after kT0: 1704189600000 + 1815250. The first two lines share
// this time, so equal neighbouring times belong to the good file.
inline constexpr std::int64_t kTickCsvFirstMillis = 1704191415250;
inline constexpr std::int64_t kTickCsvLastMillis = 1704191416000;

inline constexpr std::string_view kGoodBarCsv =
    "2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,12\n"
    "2024.01.02,10:31,1.10010,1.10010,1.10010,1.10010,1,0,0\n";
// The bar times are minute starts: 10:30 is kT0 + 1800 seconds, and the second bar is 60000 ms
// later.
inline constexpr std::int64_t kBarCsvFirstMillis = 1704191400000;
inline constexpr std::int64_t kBarCsvLastMillis = 1704191460000;

// Count and times are given freely and not read from any CSV text, so a test can pass a state that
// disagrees with the file, or one without times.
inline Mt5TickCsvState tick_csv_state(std::uint64_t records, std::optional<std::int64_t> first,
                                      std::optional<std::int64_t> last) {
  Mt5TickCsvState s;
  s.record_count = records;
  s.first_epoch_millis = first;
  s.last_epoch_millis = last;
  return s;
}

inline Mt5BarCsvState bar_csv_state(std::uint64_t records, std::optional<std::int64_t> first,
                                    std::optional<std::int64_t> last) {
  Mt5BarCsvState s;
  s.record_count = records;
  s.first_epoch_millis = first;
  s.last_epoch_millis = last;
  return s;
}

// ---------------------------------------------------------------------------
// Outputs

// Writes `bytes` as the work file "<name>.work" and returns its FinishedOutput, published
// later as "out/<name>"; the writer's byte count is the file's size.
template <class State>
FinishedOutput finished_output(const testing_support::ScratchDir& dir, std::string_view name,
                               std::string_view bytes, State state) {
  FinishedOutput o;
  o.final_path = dir.path() / "out" / name;
  o.work_path = dir.path() / (std::string(name) + ".work");
  // Fixed from `bytes` at this point: a test that rewrites the work file afterwards leaves the
  // recorded size as it was.
  o.bytes = bytes.size();
  testing_support::write_file(o.work_path, bytes);
  // Chosen at compile time by the state's type; for an FXT or HST state `mt5_csv` is left
  // untouched.
  if constexpr (std::is_same_v<State, Mt5TickCsvState>) {
    o.mt5_csv = Mt5CsvFacts{kMt5TickCsvFormatName, state.record_count, std::nullopt};
  } else if constexpr (std::is_same_v<State, Mt5BarCsvState>) {
    o.mt5_csv = Mt5CsvFacts{kMt5BarCsvFormatName, state.record_count, Timeframe::M1};
  }
  // The move comes last because the branches above still read `state.record_count`. The stored
  // state is const, so a test that needs another one replaces the pointer.
  o.state = std::make_shared<const State>(std::move(state));
  return o;
}

// The digest of `bytes` by OpenSSL's one-shot SHA256, in lower-case hexadecimal: the
// reference for the verification's incremental hashing.
inline std::string openssl_sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0x3f gives "3f" and the 32-byte digest gives 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace mirok::core::verification_testing
