/*
 * Pins down how an update is accepted or refused: version parsing and precedence, URL
 * normalisation and the HTTPS rule, package validation, the signature check, and the wording of
 * network errors. The tests call free functions with literal input and share no mutable state, so
 * they can run in any order. Error texts are compared exactly or by prefix, which makes their
 * wording part of the contract. The package and signature tests sign with test_key and verify
 * against its public half, so acceptance rests on a real signature rather than a stub.
 */
#include <gtest/gtest.h>

#include <compare>

#include "mirok/desktop/update_rules.h"
#include "mirok/desktop/update_url.h"
#include "support/update_test_support.h"

namespace mirok::desktop {
namespace {

using testing_support::signed_package;
using testing_support::test_key;

TEST(UpdateVersion, AcceptsOneLowerCaseVAndSurroundingBlanks) {
  // The three inputs must give the same numbers: tabs and newlines are trimmed like spaces, and
  // the build suffix does not disturb the patch number.
  for (const char* text : {"v1.2.3", " 1.2.3 ", "\t1.2.3+build.5\n"}) {
    auto v = parse_update_version(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 3u);
  }
}

TEST(UpdateVersion, RefusesWhatIsNotStrictSemver) {
  // Each text breaks one thing: an upper-case V, a doubled v, a missing patch, a leading zero in
  // the core, a leading zero in a numeric pre-release part, an empty pre-release, a fourth number,
  // or no text at all.
  for (const char* text :
       {"V1.2.3", "vv1.2.3", "1.2", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3.4", ""}) {
    auto v = parse_update_version(text);
    ASSERT_FALSE(v) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The refused
    // text is echoed as given, and the detail after it is left open.
    EXPECT_EQ(v.error().rfind(std::string("UPDATE.VERSION_INVALID: ") + text + ": ", 0), 0u)
        << v.error();
  }
}

TEST(UpdateVersion, OrdersBySemverPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  // Numeric pre-release parts compare as numbers, so alpha.2 is below alpha.10 although "2" sorts
  // after "10" as text. A number ranks below a word, a longer list above its own prefix, and build
  // metadata does not count. The last row uses 2^64 - 1, the largest value an unsigned 64-bit
  // field can hold, so a signed or narrower type would misorder it.
  const Case cases[] = {
      {"1.0.0-alpha", "1.0.0", std::strong_ordering::less},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0+build.1", "1.0.0", std::strong_ordering::equal},
      {"v1.2.3", "1.2.3", std::strong_ordering::equal},
      {"0.12.0-beta.1", "0.11.9", std::strong_ordering::greater},
      {"1.10.0", "1.9.9", std::strong_ordering::greater},
      {"18446744073709551615.0.0", "9.0.0", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    auto order = compare_update_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " " << c.b;
    EXPECT_TRUE(*order == c.order) << c.a << " vs " << c.b;
  }
  // Both arguments are invalid here, and the error must name the left one.
  EXPECT_EQ(compare_update_versions("x", "y").error().rfind("UPDATE.VERSION_INVALID: x: ", 0), 0u);
}

TEST(UpdateUrl, SerializesByTheUrlStandard) {
  struct Case {
    const char* input;
    const char* serialized;
  };
  // Rows cover dropping the default port 443, resolving dot segments, expanding short and
  // hexadecimal IPv4, and compressing IPv6. In 2001:db8:0:0:1:0:0:1 both zero runs have length
  // two, and the first is the one shortened. The ü literal is split in two because a hex escape
  // takes as many hex digits as follow, so the c of "cher" would otherwise join \xBC.
  const Case cases[] = {
      {"  HTTPS://Example.COM:443/a/./b/../c?q=1#f ", "https://example.com/a/c?q=1#f"},
      {"http://127.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:9/", "http://[::1]:9/"},
      {"https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://h/a b\"c", "https://h/a%20b%22c"},
      {"https://h", "https://h/"},
      {"https://user:pw@h/", "https://user:pw@h/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
  }
  // In order: no scheme, an empty host, a port above 65535, an IPv4 part above 255, an unclosed
  // IPv6 bracket, and a space in the host.
  for (const char* bad : {"setup.exe", "https://", "http://h:99999/", "http://1.2.3.256/",
                          "http://[::1/", "https://a b/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(UpdateUrl, AppendsFormEncodedPairsAfterAnExistingQuery) {
  auto url = parse_url("https://h/latest.json?key=1");
  ASSERT_TRUE(url);
  // Form encoding turns the space into + and escapes & and =, so the value cannot start a second
  // pair. The é becomes its two UTF-8 bytes, %C3%A9, and the existing key=1 stays first.
  url->append_query_pair("channel", " beta&x=é");
  EXPECT_EQ(url->serialize(), "https://h/latest.json?key=1&channel=+beta%26x%3D%C3%A9");
}

TEST(UpdateUrlRule, AllowsHttpsAndPlainHttpToLoopbackOnly) {
  for (const char* ok :
       {"https://updates.example/x", "http://localhost:8080/m.json", "http://127.0.0.1/",
        "http://127.1/", "http://2130706433/", "http://%6c%6fcalhost/", "http://[::1]:9000/x?y"}) {
    EXPECT_TRUE(require_https_update_url(ok)) << ok;
  }
  for (const char* forbidden :
       {"http://updates.example/", "http://127.0.0.2/", "ftp://localhost/x", "file:///tmp/setup",
        "http://localhost.evil.example/",
        // Userinfo, a backslash and a fragment must not smuggle a loopback host past the rule.
        "http://127.0.0.1@evil.example/", "http://evil.example\\@127.0.0.1/",
        "http://evil.example#@127.0.0.1/",
        // Credentials would be sent with the request, even to a loopback host.
        "https://user@updates.example/", "https://user:pw@updates.example/",
        "https://@updates.example/", "https://:@updates.example/", "http://user:pw@127.0.0.1/"}) {
    auto r = require_https_update_url(forbidden);
    ASSERT_FALSE(r) << forbidden;
    EXPECT_EQ(r.error(), kUrlForbiddenText);
  }
  // Text that does not parse keeps the parser's own error instead of the forbidden text, so
  // callers can tell a malformed URL from a disallowed one.
  auto bare = require_https_update_url("setup.exe");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "UPDATE.URL_INVALID: relative URL without a base");
}

TEST(UpdatePackageRules, RunInOrderAndNameTheFirstFailure) {
  const std::string key = test_key().public_base64();
  const UpdatePackage good = signed_package("https://h/setup.run", "installer bytes");
  EXPECT_TRUE(validate_update_package(good, key));

  struct Case {
    const char* name;
    std::function<void(UpdatePackage&)> change;
    const char* error;
  };
  // The first row breaks five fields at once to prove that the version is checked first. The later
  // rows change one field each, so the expected error can come from that field alone. A blank
  // signature counts as missing, and 64 Base64 characters decode to 64 * 3 / 4 = 48 bytes, which
  // tests the length check.
  const Case cases[] = {
      {"blank version wins over every other fault",
       [](UpdatePackage& p) {
         p.version = "  ";
         p.download_url = "ftp://x";
         p.sha256 = "z";
         p.file_size = 0;
         p.signature.reset();
       },
       "UPDATE.PACKAGE_INVALID: version is required"},
      {"http to a remote host", [](UpdatePackage& p) { p.download_url = "http://h/setup.run"; },
       "UPDATE.URL_FORBIDDEN: update URLs must use HTTPS"},
      {"63 hex digits", [](UpdatePackage& p) { p.sha256.pop_back(); }, kSha256InvalidText.data()},
      {"a non-hex digit", [](UpdatePackage& p) { p.sha256[0] = 'g'; }, kSha256InvalidText.data()},
      {"size 0", [](UpdatePackage& p) { p.file_size = 0; },
       "UPDATE.PACKAGE_INVALID: fileSize is out of range"},
      {"size above 256 MiB", [](UpdatePackage& p) { p.file_size = 268435457; },
       "UPDATE.PACKAGE_INVALID: fileSize is out of range"},
      {"no signature", [](UpdatePackage& p) { p.signature = " "; },
       "UPDATE.SIGNATURE_REQUIRED: update package is missing a signature"},
      {"signed over another version", [](UpdatePackage& p) { p.version = "0.12.1"; },
       "UPDATE.SIGNATURE_INVALID: update signature does not match a trusted key"},
      {"signature of 48 bytes", [](UpdatePackage& p) { p.signature = std::string(64, 'A'); },
       "UPDATE.SIGNATURE_INVALID: signature must be 64 bytes"},
  };
  for (const auto& c : cases) {
    // Work on a fresh copy, or the damage from one row would leak into the next.
    UpdatePackage p = good;
    c.change(p);
    auto r = validate_update_package(p, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  UpdatePackage edge = good;
  // 268435456 is 256 * 1024 * 1024, the largest size allowed. An absent size passes too, and the
  // old signature still holds in both cases, so the size is not part of what is signed.
  edge.file_size = 268435456;
  EXPECT_TRUE(validate_update_package(edge, key));
  edge.file_size.reset();
  EXPECT_TRUE(validate_update_package(edge, key));
}

TEST(UpdateSignature, IsMadeOverTheLowerCaseDigestAndChecksTheSignatureBeforeTheKey) {
  const std::string key = test_key().public_base64();
  EXPECT_EQ(key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");  // RFC 8032, test 1
  const std::string digest(64, 'a');
  const std::string upper(64, 'A');
  const auto sig = test_key().sign_package("v0.12.0", digest);
  // Blanks around the version are trimmed and the digest is lower-cased before checking. The
  // leading v is kept, so 0.12.0 fails below even though it compares equal to v0.12.0 as a
  // version.
  EXPECT_TRUE(verify_update_signature(" v0.12.0 ", upper, sig, key));
  EXPECT_FALSE(verify_update_signature("0.12.0", digest, sig, key));

  // 64 bytes encode to 88 Base64 characters ending in two padding signs. Cutting those two loses
  // no data, yet the decoder must still insist on them.
  auto unpadded = verify_update_signature("v0.12.0", digest, sig.substr(0, sig.size() - 2), key);
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().rfind("UPDATE.SIGNATURE_INVALID: invalid Base64", 0), 0u);

  // A faulty key setting is only read once the signature itself is well formed.
  EXPECT_EQ(verify_update_signature("v0.12.0", digest, std::nullopt, "bad").error(),
            "UPDATE.SIGNATURE_REQUIRED: update package is missing a signature");
  EXPECT_EQ(verify_update_signature("v0.12.0", digest, sig, "").error(),
            "UPDATE.SIGNATURE_PUBLIC_KEY: key must be 32 bytes");
  // The star is outside the Base64 alphabet, so this key fails in decoding, before its length
  // matters.
  EXPECT_EQ(verify_update_signature("v0.12.0", digest, sig, "a*==")
                .error()
                .rfind("UPDATE.SIGNATURE_PUBLIC_KEY: invalid Base64", 0),
            0u);
}

TEST(UpdateNetworkError, NamesTheHostOrUnknownHost) {
  const UpdateRequestFailure timeout{UpdateRequestFailure::Kind::Timeout, "t"};
  const UpdateRequestFailure status{UpdateRequestFailure::Kind::Status, "HTTP status 404"};
  const UpdateRequestFailure other{UpdateRequestFailure::Kind::Other, "refused"};
  // The host comes from the parsed URL: lower-cased, without the port, and with brackets kept for
  // IPv6. A timeout leaves out the failure's own text, here "t", while the other two kinds append
  // it.
  EXPECT_EQ(
      describe_update_network_error("UPDATE.CHECK_NETWORK", "https://H.example:8443/x", timeout),
      "UPDATE.CHECK_NETWORK: timeout while contacting h.example");
  EXPECT_EQ(describe_update_network_error("UPDATE.CHECK_HTTP", "http://[::1]:9/x", status),
            "UPDATE.CHECK_HTTP: unexpected response from [::1]: HTTP status 404");
  EXPECT_EQ(describe_update_network_error("UPDATE.CHECK_NETWORK", "not a url", other),
            "UPDATE.CHECK_NETWORK: unknown-host: refused");
}

}  // namespace
}  // namespace mirok::desktop
