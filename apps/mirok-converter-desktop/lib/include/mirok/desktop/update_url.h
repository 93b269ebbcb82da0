// The URLs of the updater, read and written by the rules of the WHATWG URL Standard
// for the cases the updater meets: absolute URLs of special schemes (http, https, ws,
// wss, ftp, file) with domain, IPv4 and IPv6 hosts, and of other schemes with an
// opaque host or path. Relative references are refused: there is never a base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/result.h"

namespace mirok::desktop {

struct ParsedUrl {
  std::string scheme;                      // lower case, without ':'
  std::string username;                    // percent-encoded
  std::string password;                    // percent-encoded
  std::optional<std::string> host;         // serialized: domain, dotted IPv4, "[v6]"
  std::optional<std::uint16_t> port;       // absent when the scheme's default
  std::vector<std::string> path;           // segments of a hierarchical path, percent-encoded
  std::optional<std::string> opaque_path;  // for "mailto:x" and the like
  std::optional<std::string> query;        // without '?'
  std::optional<std::string> fragment;     // without '#'
  // An '@' before the host, even with nothing before it: the serialization drops an empty
  // user part, so `username` and `password` cannot tell that one was written.
  bool has_userinfo = false;

  bool is_special() const;
  // The whole URL as the Standard serializes it.
  std::string serialize() const;
  // Appends name=value to the query, both encoded as application/x-www-form-urlencoded,
  // after '&' when the query already holds something.
  void append_query_pair(std::string_view name, std::string_view value);
};

// Parses an absolute URL; the error is the parser's description of the fault.
core::Expected<ParsedUrl, std::string> parse_url(std::string_view text);

// application/x-www-form-urlencoded form of one name or value.
std::string form_urlencode(std::string_view text);

}  // namespace mirok::desktop
