/*
 * Parses absolute URLs in the manner of the WHATWG URL Standard and writes them back in normalised
 * form. parse_url cleans the input, cuts off scheme, fragment and query in that order, then splits
 * authority from path. The host goes through parse_host, which chooses between IPv6, an opaque
 * host, a domain and IPv4, and the path through parse_path, which resolves dot segments.
 * Components are stored already encoded, so serialize only joins them with separators. Inner
 * helpers report a UrlFault, whose text parse_url returns as its own error.
 */
#include "mirok/desktop/update_url.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>

#include "mirok/core/text.h"

namespace mirok::desktop {
namespace {

using UrlResult = core::Expected<ParsedUrl, std::string>;
// A fault inside the parser; parse_url turns it into its error text.
struct UrlFault {
  // Wrapped in a struct because the value of TextResult is a std::string as well, and the result
  // must tell the two apart.
  std::string text;
};
using TextResult = core::Expected<std::string, UrlFault>;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

// Having a default port also makes a scheme special; "file" has none and is therefore named
// separately in special_scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_ascii_hex; for other characters the result has no meaning.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return core::ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets of the Standard, from the smallest up.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and every byte of a non-ASCII character are encoded in all sets, so the
  // switch below sees only 0x20 to 0x7E.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// "%" belongs to none of the sets, so escapes already in the text are not encoded twice: with the
// Path set "a b%20c" becomes "a%20b%20c".
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      append_percent_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape such as "%4" or "%zz" is kept as typed. The result may
    // hold any byte, NUL included.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- Hosts ----------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  // "%" is refused because this runs after decoding: "%2541" has become "%41" by then, and a host
  // is not decoded a second time.
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One number of an IPv4 address: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" has nothing left at this point, and it counts as 0.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // A digit outside the radix fails the whole number: "08" is not read as decimal 8.
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is above any limit parse_ipv4 allows and small enough that the next multiplication
    // by 16 fits in 64 bits, so a long run of digits cannot wrap round to a valid address.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // large enough to fail
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The Standard's "ends in a number": the last label (a trailing dot aside) is all
// digits, or 0x followed by hexadecimal digits.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where they form no valid number: "a.09" is sent to parse_ipv4
  // and refused there instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

TextResult parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is tolerated, so "127.0.0.1." is the same address.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return UrlFault{std::string(kInvalidIpv4)};
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return UrlFault{std::string(kInvalidIpv4)};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return UrlFault{std::string(kInvalidIpv4)};
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // limit is 2^24 and the address is 127 * 2^24 + 1, written as 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return UrlFault{std::string(kInvalidIpv4)};
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the text between the brackets and returns the address with brackets, in lower-case
// hexadecimal and with its longest zero run shortened.
TextResult parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  // The index of the first piece after "::", unset while no "::" has been seen.
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives NUL, which is no digit, colon or dot, so the look-ahead below needs
  // no bounds checks.
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  const UrlFault invalid{std::string(kInvalidIpv6)};
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid;
    i += 2;
    // "::" stands for at least one zero piece, which is counted here. In "::1" the 1 is therefore
    // stored at index 1 and moved to index 7 later.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return invalid;
    if (at(i) == ':') {
      // A second "::" would leave the lengths of both gaps undecided.
      if (compress) return invalid;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_ascii_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return invalid;
      // The digits just read as hexadecimal are really the first decimal number of an embedded
      // IPv4 address, so they are read again.
      i -= length;
      // The IPv4 part takes two pieces, so at most six may come before it.
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return invalid;
          }
        }
        if (!is_ascii_digit(at(i))) return invalid;
        while (is_ascii_digit(at(i))) {
          const int number = at(i) - '0';
          if (ipv4_piece < 0) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that goes on after a 0 has a leading zero, which the embedded form does not
            // allow; a lone 0 is fine.
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++i;
        }
        // Two decimal numbers share one piece: 192 and 168 give 192 * 256 + 168, which is 0xc0a8.
        // The index moves on after the second and the fourth.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end is an error. For "1::" the second colon is still left here, and
      // the top of the loop reads it as the compression.
      if (i >= input.size()) return invalid;
    } else if (i < input.size()) {
      return invalid;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, and leaves zeros in the gap. For
    // "1::2:3" the 2 and 3 go from indexes 2 and 3 to 6 and 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t s = 0; s < 8;) {
    if (pieces[s] != 0) {
      ++s;
      continue;
    }
    std::size_t e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    // The strict comparison keeps the first of several equally long runs, and the starting length
    // of 1 leaves a single zero piece written as "0".
    if (e - s > best_length) {
      best_start = s;
      best_length = e - s;
    }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (k == best_start) {
      // At the start both colons are needed; further on, the piece before the run has already
      // written one of them.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, pieces[k], 16).ptr;
    out.append(buffer, end);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

TextResult domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // A name in plain ASCII needs only lower-casing; ICU is asked for the rest.
  if (ascii) return core::ascii_lowercase(domain);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return UrlFault{std::string(kInvalidIdn)};
  // If the buffer were too small, ICU would report an overflow in status and the name would be
  // refused as invalid.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the results are judged, so the error return below does not leak the handle.
  uidna_close(idna);
  // Length limits of DNS are not part of the Standard's check.
  const auto errors = info.errors & ~(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
  if (U_FAILURE(status) || errors != 0) return UrlFault{std::string(kInvalidIdn)};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TextResult parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return UrlFault{std::string(kInvalidIpv6)};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The host of a non-special scheme stays opaque: it is not decoded, lower-cased or read as an
  // IPv4 address.
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return UrlFault{std::string(kInvalidDomainCharacter)};
      }
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  // Decoding comes before the character check, so a "/" or "@" written as "%2F" or "%40" is still
  // found and refused.
  MIROK_TRY_ASSIGN(std::string ascii, domain_to_ascii(percent_decode(input)));
  if (ascii.empty()) return UrlFault{std::string(kEmptyHost)};
  for (char c : ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return UrlFault{std::string(kInvalidDomainCharacter)};
    }
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// --- Paths ----------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || core::equal_ignoring_ascii_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || core::equal_ignoring_ascii_case(s, ".%2e") ||
         core::equal_ignoring_ascii_case(s, "%2e.") || core::equal_ignoring_ascii_case(s, "%2e%2e");
}

// Splits a path that followed its leading separator into segments, resolving "." and "..".
void parse_path(std::string_view rest, bool special, std::vector<std::string>& path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < rest.size() && !(rest[end] == '/' || (special && rest[end] == '\\'))) ++end;
    const std::string_view segment = rest.substr(start, end - start);
    const bool last = end >= rest.size();
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above the root.
      if (!path.empty()) path.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the final slash: "a/b/.."
      // becomes "a" and "", written as "/a/".
      if (last) path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      path.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
}

bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

bool ParsedUrl::is_special() const { return special_scheme(scheme); }

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    // Without a host, a path that starts with an empty segment would be written as "//x" and read
    // back as an authority; the added "/." prevents that.
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  // A query that is present but empty still writes its "?", so it stays distinct from an absent
  // one.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A space becomes "+", so a real plus sign has to be escaped: "a b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '*' || ch == '-' || ch == '.' ||
        ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      append_percent_byte(out, c);
    }
  }
  return out;
}

void ParsedUrl::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
  if (!query) {
    query = std::move(pair);
  } else {
    // A URL ending in a bare "?" has an empty query, which takes the pair without a leading "&".
    if (!query->empty()) *query += "&";
    *query += pair;
  }
}

UrlResult parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  ParsedUrl url;
  std::size_t colon = 0;
  // There is no base URL to resolve against, so text without a scheme is refused.
  if (rest.empty() || !is_ascii_alpha(rest[0])) return std::string(kRelativeWithoutBase);
  while (colon < rest.size() && (is_ascii_alpha(rest[colon]) || is_ascii_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return std::string(kRelativeWithoutBase);
  // Lower-cased here because the scheme tests compare with lower-case names.
  url.scheme = core::ascii_lowercase(std::string(rest.substr(0, colon)));
  rest.remove_prefix(colon + 1);
  const bool special = url.is_special();

  // Fragment and query are cut off first; what stays is authority and path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes before the query is looked for, so a "?" after the "#" stays part of the
    // fragment.
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1),
                               special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  const bool file = url.scheme == "file";
  bool has_authority = false;
  if (special && !file) {
    while (!rest.empty() && is_separator(rest.front(), true)) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_separator(rest[0], special) && is_separator(rest[1], special)) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end], special)) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!file) {
      // The last "@" ends the user information, so in "a@b@host" the host is "host" and the user
      // name becomes "a%40b".
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        url.has_userinfo = true;
        const auto colon_at = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon_at), EncodeSet::Userinfo);
        if (colon_at != std::string_view::npos) {
          url.password = percent_encode(userinfo.substr(colon_at + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
      }
      std::string_view port_text;
      const auto bracket = authority.rfind(']');
      const auto port_colon = authority.rfind(':');
      // A colon before the closing bracket belongs to an IPv6 address: "[::1]" has no port,
      // "[::1]:8080" has one.
      if (port_colon != std::string_view::npos &&
          (bracket == std::string_view::npos || port_colon > bracket)) {
        port_text = authority.substr(port_colon + 1);
        authority = authority.substr(0, port_colon);
      }
      if (authority.empty() && (special || !port_text.empty() || !url.username.empty())) {
        return std::string(kEmptyHost);
      }
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_ascii_digit(c)) return std::string(kInvalidPort);
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so port cannot overflow however long the text is.
          if (port > 65535) return std::string(kInvalidPort);
        }
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    }
    // Special schemes other than "file" have already failed on an empty host, so this is reached
    // only for "file" and non-special schemes.
    if (authority.empty()) {
      url.host = std::string();
    } else {
      auto parsed_host = parse_host(authority, special);
      if (!parsed_host) return std::move(parsed_host).error().text;
      std::string host = std::move(parsed_host).value();
      // For "file" URLs, "localhost" means the same as no host name and is stored as an empty one.
      url.host = file && host == "localhost" ? std::string() : std::move(host);
    }
  }

  // With no authority and no leading slash, as in "mailto:a@b", the rest is kept as one opaque
  // text and its dot segments are not resolved.
  if (!special && !has_authority && (rest.empty() || rest.front() != '/')) {
    url.opaque_path = percent_encode(rest, EncodeSet::C0Control);
    return url;
  }
  // A URL like "foo://host" has an empty path; special URLs always have at least "/".
  if (!special && rest.empty()) return url;
  // parse_path expects the text after the first separator. If nothing remains it adds one empty
  // segment, which serialize writes as "/".
  if (!rest.empty() && is_separator(rest.front(), special)) rest.remove_prefix(1);
  parse_path(rest, special, url.path);
  return url;
}

}  // namespace mirok::desktop
