/*
 * Runs check_for_update against a loopback server and compares the query it sends, the package it
 * picks and the error texts it returns. The fixture's check() stores a manifest body, points the
 * request at the server and waits for the result, while reply() chooses the answer on the server's
 * thread. That choice goes by path first, then to a custom reply, then to the stored body. These
 * members have no lock, so a test sets them before it sends a request and leaves them alone until
 * the result is back.
 */
#include <gtest/gtest.h>

#include <map>

#include "mirok/core/json.h"
#include "support/loopback_http_server.h"
#include "support/update_test_support.h"
#include "test_support.h"
#include "updater/update_check.h"

namespace mirok::desktop {
namespace {

using core::testing_support::ScratchDir;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::test_environment;
using testing_support::test_key;

// The version is signed exactly as written, so "v0.12.0" and "0.12.0" give different signatures
// and an entry has to be signed with the spelling its manifest uses.
std::string signature_for(const std::string& version, const std::string& sha) {
  return test_key().sign_package(version, sha);
}

// Has the length and alphabet of a SHA-256 in hex; no package is downloaded here, so it need not
// match any content.
const std::string kSha = std::string(64, 'c');

// A manifest whose version is newer than the running one, with one package per entry.
std::string manifest_with_packages(const std::string& version, const std::string& packages) {
  // The packages text goes in as raw JSON, so the caller decides between an array and an object.
  return R"({"version":")" + version + R"(","packages":)" + packages + "}";
}

// An empty platform and an arch of "-" leave their keys out altogether. Entries of a map use the
// empty platform because the map's key names it. For example, entry("linux", "-", u) begins
// {"platform":"linux","downloadUrl":.
std::string entry(const std::string& platform, const std::string& arch, const std::string& url,
                  const std::string& version = "0.12.0") {
  std::string e = "{";
  if (!platform.empty()) e += R"("platform":")" + platform + R"(",)";
  if (arch != "-") e += R"("arch":")" + arch + R"(",)";
  e += R"("downloadUrl":")" + url + R"(","sha256":")" + kSha + R"(","signature":")" +
       signature_for(version, kSha) + R"("})";
  return e;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateResult<UpdateCheckResult> check(std::string manifest_body,
                                        std::optional<std::string> channel = std::nullopt,
                                        std::string query = "") {
    // Set before the request starts, because the server's thread reads it while check_for_update
    // waits.
    body_ = std::move(manifest_body);
    UpdateCheckRequest request;
    request.manifest_url = server_.url("/latest.json" + query);
    request.channel = std::move(channel);
    return check_for_update(request, env_);
  }
  HttpReply reply(const std::string& target) {
    // The client adds its own parameters to the target, so only the part before '?' is looked up;
    // without a '?' the whole target is the path.
    if (const auto found = routes_.find(target.substr(0, target.find('?')));
        found != routes_.end()) {
      return found->second;
    }
    // Once set, it hides body_ until the test replaces it, which is why tests using it pass an
    // empty body to check().
    if (custom_) return *custom_;
    return HttpReply::body(body_);
  }

  ScratchDir dir_{"mirok-update-check"};
  // Built from dir_'s path, so it has to stay declared after dir_.
  UpdateEnvironment env_ = test_environment(dir_.path());
  std::string body_;
  std::optional<HttpReply> custom_;
  std::map<std::string, HttpReply> routes_;  // by path, before any route above
  // Declared last so that it is destroyed first: its destructor joins the thread that calls
  // reply(), and the members reply() reads are still alive then.
  LoopbackHttpServer server_{[this](const std::string& t) { return reply(t); }};
};

TEST_F(UpdateCheckTest, SendsVersionPlatformArchAndTrimmedChannelAfterTheExistingQuery) {
  auto result = check(R"({"version":"0.11.9"})", "  beta ", "?key=1");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(server_.targets().size(), 1u);
  // The expected text holds for a Linux x86_64 build of version 0.11.9; the manifest's own query
  // stays in front and the new parameters join it with '&'.
  EXPECT_EQ(server_.targets()[0],
            "/latest.json?key=1&version=0.11.9&platform=linux&arch=x86_64&channel=beta");
  EXPECT_EQ(result->channel, "beta");

  // A blank channel is trimmed to nothing but still sent as an empty parameter. Targets accumulate
  // over the test, so this request is the one at index 1.
  ASSERT_TRUE(check(R"({"version":"0.11.9"})", "   "));
  EXPECT_EQ(server_.targets()[1],
            "/latest.json?version=0.11.9&platform=linux&arch=x86_64&channel=");
}

TEST_F(UpdateCheckTest, SameVersionAnswersNoUpdateWithoutLookingAtPackages) {
  // The body opens with a UTF-8 byte order mark and pads the version and notes with blanks; all of
  // that has to be removed, while publishedAt passes through although it is no date. The empty
  // package list would be an error for a newer version.
  auto result = check(
      "\xEF\xBB\xBF"
      R"({"version":" 0.11.9 ","mandatory":true,"notes":" n ",
                        "publishedAt":"yesterday","packages":[]})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(core::write_json(update_check_result_to_json(*result), {core::JsonStyle::Compact}),
            R"({"currentVersion":"0.11.9","latestVersion":"0.11.9","updateAvailable":false,)"
            R"("channel":"stable","releaseNotes":"n","publishedAt":"yesterday","mandatory":true,)"
            R"("package":null})");
}

TEST_F(UpdateCheckTest, NewerVersionOffersTheCheckedPackageOfThisPlatform) {
  const std::string url = "https://cdn.example/dl/mirok-0.12.0.run";
  // The entry without an arch comes first and would do on its own, yet the exact arch wins over
  // it. "LINUX" shows that the platform is compared without regard to case.
  auto result = check(manifest_with_packages(
      "v0.12.0", "[" + entry("linux", "-", "https://cdn.example/noarch.run", "v0.12.0") + "," +
                     entry("LINUX", "x86_64", url, "v0.12.0") + "," +
                     entry("linux", "aarch64", "https://cdn.example/arm.run", "v0.12.0") + "]"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->update_available);
  // The leading "v" does not stop the comparison with 0.11.9, and it is kept in what the caller
  // gets.
  EXPECT_EQ(result->latest_version, "v0.12.0");
  ASSERT_TRUE(result->package);
  EXPECT_EQ(result->package->version, "v0.12.0");
  EXPECT_EQ(result->package->download_url, url);
  EXPECT_EQ(result->package->file_name, "mirok-0.12.0.run");
}

TEST_F(UpdateCheckTest, PicksPackagesByPlatformRules) {
  struct Case {
    const char* name;
    std::string packages;
    const char* expected_url;  // null: PLATFORM_UNAVAILABLE
  };
  // An entry without an arch serves any arch, but a wrong arch is refused even where the map's key
  // fits the platform. Case is ignored, whereas padding is not: " linux" matches nothing.
  const Case cases[] = {
      {"list: only the entry without arch", "[" + entry("linux", "-", "https://a/1") + "]",
       "https://a/1"},
      {"list: other arch never", "[" + entry("linux", "aarch64", "https://a/1") + "]", nullptr},
      {"list: padded platform never", "[" + entry(" linux", "x86_64", "https://a/1") + "]",
       nullptr},
      {"map: upper-case key", R"({"LINUX-X86_64":)" + entry("", "-", "https://a/2") + "}",
       "https://a/2"},
      {"map: platform key with the wrong arch",
       R"({"linux":)" + entry("", "aarch64", "https://a/3") + "}", nullptr},
      {"map: empty", "{}", nullptr},
  };
  for (const auto& c : cases) {
    auto result = check(manifest_with_packages("0.12.0", c.packages));
    if (c.expected_url == nullptr) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), "UPDATE.PLATFORM_UNAVAILABLE: no update package for linux-x86_64")
          << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->package->download_url, c.expected_url) << c.name;
    }
  }
}

TEST_F(UpdateCheckTest, TopLevelPackageFallsBackToTheDefaultNameAndNeedsASignature) {
  // The URL ends in a slash and so offers no file name, which leaves the name to be made from the
  // version and platform.
  auto result = check(R"({"version":"0.12.0","url":"https://cdn.example/","sha256":")" + kSha +
                      R"(","signature":")" + signature_for("0.12.0", kSha) + R"("})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->package->file_name, "mirok-data-converter-0.12.0-linux-x64-setup.run");

  auto unsigned_result =
      check(R"({"version":"0.12.0","url":"https://cdn.example/a","sha256":")" + kSha + R"("})");
  ASSERT_FALSE(unsigned_result);
  EXPECT_EQ(unsigned_result.error(),
            "UPDATE.SIGNATURE_REQUIRED: update package is missing a signature");
}

TEST_F(UpdateCheckTest, FailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    std::string body;
    const char* error_prefix;
  };
  // Only the start of each text is given, so the parser's exact columns stay out of the test. A
  // bad package is named by its index in a list and by its key in a map. The "mandatory null" case
  // has a version older than the running one, which shows that a malformed field fails even when
  // no update would be offered.
  const Case cases[] = {
      {"no version", R"({"channel":"x"})", "UPDATE.CHECK_PARSE: missing field `version`"},
      {"blank version", R"({"version":"  "})", "UPDATE.MANIFEST_INVALID: version is required"},
      {"bad version", R"({"version":"next"})", "UPDATE.VERSION_INVALID: next: "},
      {"package without sha256", R"({"version":"0.12.0","packages":[{"platform":"linux"}]})",
       "UPDATE.CHECK_PARSE: invalid update package #0 in `packages`: missing field `sha256` at "
       "line "
       "1"},
      {"bad package fileSize",
       R"({"version":"0.12.0","packages":{"linux-x86_64":{"fileSize":-1,"sha256":"x"}}})",
       "UPDATE.CHECK_PARSE: invalid update package `linux-x86_64` in `packages`: field `fileSize`: "
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {"packages of another type", R"({"version":"0.12.0","packages":7})",
       "UPDATE.CHECK_PARSE: `packages` must be an object or an array of update packages at line "
       "1"},
      {"mandatory null", R"({"version":"0.11.0","mandatory":null})",
       "UPDATE.CHECK_PARSE: invalid type: null"},
      {"no url", R"({"version":"0.12.0","sha256":"x"})",
       "UPDATE.MANIFEST_INVALID: downloadUrl is required"},
  };
  for (const auto& c : cases) {
    auto result = check(c.body);
    ASSERT_FALSE(result) << c.name;
    // rfind with position 0 can match only at the very start, so 0 means "begins with".
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.error();
  }
}

TEST_F(UpdateCheckTest, ManifestSizeLimitHoldsWithOrWithoutDeclaredLength) {
  // Exactly 1 MiB of valid JSON is read.
  std::string exact = R"({"version":"0.11.9","notes":")";
  // The 2 leaves room for the closing quote and brace: 29 characters of opening, 1048545 of 'n'
  // and 2 of ending make 1048576.
  exact += std::string(kManifestMaxBytes - exact.size() - 2, 'n') + "\"}";
  ASSERT_EQ(exact.size(), kManifestMaxBytes);
  EXPECT_TRUE(check(exact));

  for (bool declared : {true, false}) {
    HttpReply big;
    // The halves add up to one byte over the limit, 524288 + 524289 = 1048577. With a declared
    // length the header already tells; without one only the bytes received can. Blanks are no
    // valid manifest either, so the size error has to come before any parse error.
    big.chunks = {std::string(kManifestMaxBytes / 2, ' '),
                  std::string(kManifestMaxBytes / 2 + 1, ' ')};
    big.declare_length = declared;
    custom_ = big;
    auto result = check("");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kManifestTooLargeText) << declared;
  }
}

TEST_F(UpdateCheckTest, HttpStatusTimeoutAndRemoteHttpAreRefused) {
  HttpReply not_found = HttpReply::body("gone");
  not_found.status = 404;
  custom_ = not_found;
  auto result = check("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind(
                "UPDATE.CHECK_HTTP: unexpected response from 127.0.0.1: HTTP status 404", 0),
            0u)
      << result.error();

  // A manifest body that keeps coming past the whole-request limit.
  HttpReply slow;
  slow.chunks = {"{", R"("version")", ":", R"("0.11.9")", "}"};
  // Four pauses of 500 ms make 2 s, past the 1.5 s for the whole request, while each gap stays
  // under the 1 s stall limit. The pieces join into a valid manifest, so only the time can fail
  // it.
  slow.delay_between_chunks = std::chrono::milliseconds(500);
  custom_ = slow;
  result = check("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATE.CHECK_READ: timeout while contacting 127.0.0.1");

  UpdateCheckRequest remote;
  remote.manifest_url = "http://updates.example/latest.json";
  EXPECT_EQ(check_for_update(remote, env_).error(), kUrlForbiddenText);
  const std::string with_credentials = server_.url("/latest.json").insert(7, "user:pw@");
  remote.manifest_url = with_credentials;
  EXPECT_EQ(check_for_update(remote, env_).error(), kUrlForbiddenText) << with_credentials;
}

TEST_F(UpdateCheckTest, ManifestRedirectsAreFollowedAndAFailureNamesTheFinalUrl) {
  // The target /latest.json has no route of its own and falls through to body_. The requests are
  // built by hand because check() asks for /latest.json only.
  routes_["/moved.json"] = HttpReply::redirect("/latest.json", 302);
  routes_["/moved-away.json"] = HttpReply::redirect("/gone.json", 302);
  routes_["/gone.json"] = HttpReply::body("gone");
  routes_["/gone.json"].status = 404;
  body_ = R"({"version":"0.11.9"})";
  UpdateCheckRequest request;
  request.manifest_url = server_.url("/moved.json");
  auto followed = check_for_update(request, env_);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->latest_version, "0.11.9");

  request.manifest_url = server_.url("/moved-away.json");
  // The error names the address the redirect led to, not the one asked for, and without the
  // version parameters since the Location had none.
  EXPECT_EQ(check_for_update(request, env_).error(),
            "UPDATE.CHECK_HTTP: unexpected response from 127.0.0.1: HTTP status 404 for url (" +
                server_.url("/gone.json") + ")");
}

TEST(UpdateCheckClient, AFailedClientBuildIsAnsweredAgain) {
  ScratchDir dir("mirok-update-client");
  UpdateEnvironment env = test_environment(dir.path());
  int builds = 0;
  // The factory's error has to come back from the check unchanged. The manifest URL is https, so
  // the request gives no cause for the forbidden-URL error.
  env.http_client = [&]() -> UpdateResult<std::shared_ptr<UpdateHttpClient>> {
    ++builds;
    return std::string("UPDATE.CLIENT_INIT: no TLS");
  };
  UpdateCheckRequest request;
  request.manifest_url = "https://updates.example/latest.json";
  EXPECT_EQ(check_for_update(request, env).error(), "UPDATE.CLIENT_INIT: no TLS");
  // The process's own client is built once and shared.
  auto first = update_http_client();
  auto second = update_http_client();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace mirok::desktop
