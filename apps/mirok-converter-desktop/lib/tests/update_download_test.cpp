/*
 * Runs the update download against a loopback HTTP server and checks the result, the files left in
 * the update directory and the progress events. A fixture test shapes the server's reply and a
 * signed package, then calls `download`, which passes the environment and the update state to the
 * downloader. The server's handler reads `reply_` and `routes_` at request time, so a test sets
 * them before it downloads. A successful run saves the package under a name built from the
 * version, while a failed one leaves what was there before. The last test needs no server and
 * covers the JSON form of the download record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "mirok/core/json.h"
#include "mirok/desktop/update_download.h"
#include "support/loopback_http_server.h"
#include "support/update_test_support.h"
#include "test_support.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::read_file;
using core::testing_support::ScratchDir;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::RecordingEvents;
using testing_support::signed_package;
using testing_support::test_environment;

// The text is 32 bytes long, and its first line with the newline takes 10; sizes in the tests
// below follow from this.
const std::string kInstaller = "#!/bin/sh\necho installed\nexit 0\n";
// The name a download of version 0.12.0 is saved under.
const std::string kSaved = "mirok-data-converter-0.12.0-linux-x64-setup.run";

// Members are initialised in the order they are declared, and later ones use earlier ones: the
// update path comes from `dir_`, the environment from that path and the event recorder. Keep that
// order when adding members.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  // A plain, correct answer is the default, so a test changes just the part it is about.
  UpdateDownloadTest() { reply_ = HttpReply::body(kInstaller); }

  // Every call passes the same `env_` and `state_`, so downloads within one test meet each other
  // as they would in one application.
  UpdateResult<DownloadedUpdate> download(const UpdatePackage& package) {
    return download_update_package(env_, state_, package);
  }
  // The package is made from `kInstaller`, whatever `reply_` will send, so a changed body no
  // longer fits it.
  UpdatePackage package() const { return signed_package(server_.url("/setup.run"), kInstaller); }
  // Files left in the update directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A directory iterator would throw on a missing path, so an update directory that was never
    // created counts as holding no files.
    if (!fs::exists(updates_)) return names;
    for (const auto& e : fs::directory_iterator(updates_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string last_event() const {
    auto all = events_->events();
    return all.empty() ? std::string() : all.back();
  }

  ScratchDir dir_{"mirok-update-download"};
  fs::path updates_ = dir_.path() / "state" / "updates";
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  UpdateEnvironment env_ = test_environment(updates_, events_);
  UpdateState state_;
  HttpReply reply_;
  // Paths under /r/ answer from `routes_`; every other path answers `reply_`.
  std::map<std::string, HttpReply> routes_;
  // Declared last, so it is destroyed first, before the members its handler reads through `this`.
  LoopbackHttpServer server_{[this](const std::string& target) {
    // The match is on the exact target, so a path such as `/missing` can have an entry too.
    const auto found = routes_.find(target);
    return found != routes_.end() ? found->second : reply_;
  }};
};

TEST_F(UpdateDownloadTest, StreamsVerifiesAndPublishesWithProgressEvents) {
  // The split gives chunks of 10 and 22 bytes. The pause between them lets each show up in its own
  // progress event.
  reply_.chunks = {kInstaller.substr(0, 10), kInstaller.substr(10)};
  reply_.delay_between_chunks = std::chrono::milliseconds(200);
  reply_.declare_length = false;
  UpdatePackage p = package();
  // An upper-case digest matches; the answer's is lower case.
  for (char& c : p.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With no length from the server and none in the package, the total stays unknown, which is why
  // `totalBytes` is null until the closing event.
  p.file_size.reset();
  auto done = download(p);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(done->path, (updates_ / kSaved).string());
  EXPECT_EQ(done->sha256, core::sha256_hex(kInstaller));
  EXPECT_EQ(done->file_size, kInstaller.size());
  EXPECT_EQ(read_file(updates_ / kSaved), kInstaller);
  // The exact list also shows that no partly written file was left beside the installer.
  EXPECT_EQ(files(), std::vector<std::string>{kSaved});
  struct stat st {};
  ASSERT_EQ(::stat(done->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string n = std::to_string(kInstaller.size());
  // Four events for 32 bytes: the start at 0, the first chunk at 10, the second at 32, then the
  // closing one, which fills in the total and 100 percent. The start has percent 0.0 although the
  // total is unknown; the two in between have null.
  EXPECT_EQ(
      events_->events(),
      (std::vector<std::string>{
          R"(mirok-converter-update-progress {"version":"0.12.0","downloadedBytes":0,"totalBytes":null,"percent":0.0,"done":false,"error":null})",
          R"(mirok-converter-update-progress {"version":"0.12.0","downloadedBytes":10,"totalBytes":null,"percent":null,"done":false,"error":null})",
          R"(mirok-converter-update-progress {"version":"0.12.0","downloadedBytes":)" + n +
              R"(,"totalBytes":null,"percent":null,"done":false,"error":null})",
          R"(mirok-converter-update-progress {"version":"0.12.0","downloadedBytes":)" + n +
              R"(,"totalBytes":)" + n + R"(,"percent":100.0,"done":true,"error":null})",
      }));
}

TEST_F(UpdateDownloadTest, TheManifestsFileNameNeverNamesTheSavedFile) {
  // Names of the updater's own files, and a way out of the folder: each already there
  // stays as it is, and the download lands under the name composed from the version.
  const std::string planted[] = {
      "update-handoff-x.json",
      "mirok-converter-update-helper-x",
      "a.123-456.download",
      "mirok-data-converter-0.12.0-linux-x64-setup.run.1-2.download",
      ".update-handoff-x.json.tmp-1-2-3",
  };
  fs::create_directories(updates_);
  for (const auto& name : planted) core::testing_support::write_file(updates_ / name, "mine");
  std::vector<std::string> given(std::begin(planted), std::end(planted));
  // From `state/updates`, two steps up is the scratch directory itself, so a name that was
  // followed would create `escaped.run` there.
  given.push_back("../../escaped.run");
  // Six downloads in a row save to the same path, so from the second on each replaces the
  // installer of the one before.
  for (const auto& name : given) {
    UpdatePackage p = package();
    p.file_name = name;
    auto done = download(p);
    ASSERT_TRUE(done) << name << ": " << done.error();
    EXPECT_EQ(done->path, (updates_ / kSaved).string()) << name;
    EXPECT_EQ(done->file_name, kSaved) << name;
  }
  for (const auto& name : planted) EXPECT_EQ(read_file(updates_ / name), "mine") << name;
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.run"));
  // Five planted files plus one installer.
  EXPECT_EQ(files().size(), std::size(planted) + 1);

  // A version is kept to the characters of a file name.
  UpdatePackage odd = signed_package(server_.url("/setup.run"), kInstaller, "0.12.0-rc.1+b.7");
  // The `+` is dropped, not replaced: `rc.1+b.7` becomes `rc.1b.7`, while the dots and the hyphen
  // stay.
  auto done = download(odd);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->file_name, "mirok-data-converter-0.12.0-rc.1b.7-linux-x64-setup.run");
}

TEST_F(UpdateDownloadTest, ALinkAtTheUpdateFolderIsRefusedAndNothingLandsWhereItLeads) {
  const fs::path elsewhere = dir_.path() / "downloads";
  fs::create_directories(elsewhere);
  // This file has the very name the download would use, so writing through the link would
  // overwrite it.
  core::testing_support::write_file(elsewhere / kSaved, "mine");
  fs::create_directories(updates_.parent_path());
  fs::create_symlink(elsewhere, updates_);
  auto result = download(package());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATE.DIR_CREATE: " + updates_.string() +
                                ": is a symbolic link, which is not followed");
  EXPECT_EQ(core::testing_support::names_in(elsewhere), std::vector<std::string>{kSaved});
  EXPECT_EQ(read_file(elsewhere / kSaved), "mine");
  // The folder is checked before the network is used, so no request reached the server.
  EXPECT_TRUE(server_.targets().empty());
}

TEST_F(UpdateDownloadTest, VerificationFailuresLeaveNothingAndKeepTheOldInstaller) {
  fs::create_directories(updates_);
  const auto old_installer = updates_ / kSaved;
  // An earlier installer sits under the name of the new one, so each case can show that a failed
  // download does not replace it.
  core::testing_support::write_file(old_installer, "old");
  struct Case {
    const char* name;
    std::function<void(UpdatePackage&, HttpReply&)> change;
    std::string error_prefix;
  };
  const std::string sha = core::sha256_hex(kInstaller);
  const Case cases[] = {
      {"wrong hash", [](UpdatePackage&, HttpReply& r) { r.chunks = {kInstaller + "x"}; },
       "UPDATE.CHECKSUM_MISMATCH: expected " + sha + ", got "},
      {"wrong size: length differs from fileSize",
       [](UpdatePackage& p, HttpReply&) { p.file_size = *p.file_size + 1; },
       "UPDATE.SIZE_MISMATCH: expected " + std::to_string(kInstaller.size() + 1) + ", got " +
           std::to_string(kInstaller.size())},
      {"bad signature",
       [](UpdatePackage& p, HttpReply&) { p.signature = testing_support::test_key().sign("x"); },
       "UPDATE.SIGNATURE_INVALID: update signature does not match a trusted key"},
      {"declared length 0",
       [](UpdatePackage&, HttpReply& r) {
         r.declared_length = 0;
         r.chunks.clear();
       },
       "UPDATE.DOWNLOAD_SIZE: file size is out of range"},
      {"declared length above the cap",
       [](UpdatePackage&, HttpReply& r) {
         // One byte over 256 MiB (268435456). No body is set, so the refusal has to come from the
         // declared length alone.
         r.declared_length = 268435457;
         r.chunks.clear();
       },
       "UPDATE.DOWNLOAD_SIZE: file size is out of range"},
      {"http status", [](UpdatePackage&, HttpReply& r) { r.status = 500; },
       "UPDATE.DOWNLOAD_HTTP: unexpected response from 127.0.0.1: HTTP status 500"},
      {"http to a remote host",
       [](UpdatePackage& p, HttpReply&) { p.download_url = "http://cdn.example/setup.run"; },
       std::string(kUrlForbiddenText)},
      {"not newer",
       [](UpdatePackage& p, HttpReply&) {
         // Signed again for 0.11.9, so the signature fits and the version is the one thing to
         // refuse. It equals the current version, and equal does not count as newer.
         p = signed_package(p.download_url, kInstaller, "0.11.9");
       },
       "UPDATE.VERSION_NOT_NEWER: target version 0.11.9 must be newer than current version 0.11.9"},
  };
  for (const auto& c : cases) {
    UpdatePackage p = package();
    // The change of one case must not carry over into the next, so package and reply are built
    // anew.
    reply_ = HttpReply::body(kInstaller);
    c.change(p, reply_);
    auto result = download(p);
    ASSERT_FALSE(result) << c.name;
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The checksum
    // message, for one, ends in a digest that its case does not spell out.
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.error();
    EXPECT_EQ(files(), std::vector<std::string>{kSaved}) << c.name;
    EXPECT_EQ(read_file(old_installer), "old") << c.name;
  }
  // Failures after the request began end with one failure event.
  EXPECT_NE(last_event().find(R"("downloadedBytes":0,"totalBytes":)"), std::string::npos);
}

TEST_F(UpdateDownloadTest, BodyOverTheCapFailsWithoutAnnouncedSize) {
  reply_.chunks.clear();
  // One byte too many, with no length announced by server or package, so the limit can be noticed
  // only by counting the bytes as they arrive.
  reply_.filler_bytes = kMaxUpdatePackageBytes + 1;
  reply_.declare_length = false;
  UpdatePackage p = package();
  p.file_size.reset();
  auto result = download(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATE.DOWNLOAD_SIZE: file exceeds maximum size");
  EXPECT_TRUE(files().empty());
  // The failure event reports 0 bytes although data had arrived, and `done` is true because the
  // download is over.
  EXPECT_EQ(
      last_event(),
      R"(mirok-converter-update-progress {"version":"0.12.0","downloadedBytes":0,"totalBytes":null,"percent":null,"done":true,"error":"UPDATE.DOWNLOAD_SIZE: file exceeds maximum size"})");
}

TEST_F(UpdateDownloadTest, SlowBodyPastTheWholeRequestLimitSucceedsAndAStalledOneFails) {
  // Arrives over about 2.4 s, longer than the 1.5 s manifest limit, never stalling 1 s.
  reply_.chunks.clear();
  for (char c : kInstaller) reply_.chunks.emplace_back(1, c);
  // One byte per chunk: 32 chunks at 2400 / 32 = 75 ms each.
  reply_.delay_between_chunks = std::chrono::milliseconds(2400 / kInstaller.size());
  auto slow = download(package());
  ASSERT_TRUE(slow) << slow.error();

  // A new reply drops the delay used above. The 4 s pause after 5 bytes is far longer than the 1 s
  // stall limit.
  reply_ = HttpReply();
  reply_.chunks = {kInstaller.substr(0, 5), kInstaller.substr(5)};
  reply_.stall_after_first_chunk = std::chrono::milliseconds(4000);
  auto stalled = download(package());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "UPDATE.DOWNLOAD_STREAM: timeout while contacting 127.0.0.1");
  EXPECT_EQ(files(), std::vector<std::string>{kSaved});
}

TEST_F(UpdateDownloadTest, ASecondConcurrentDownloadIsRefused) {
  reply_.chunks = {kInstaller.substr(0, 5), kInstaller.substr(5)};
  // Long enough for the second call to arrive while the first is waiting, yet under the 1 s stall
  // limit, so the first still succeeds.
  reply_.stall_after_first_chunk = std::chrono::milliseconds(700);
  std::optional<UpdateResult<DownloadedUpdate>> first;
  std::thread running([&] { first = download(package()); });
  // The first is under way once its first progress event is out.
  for (int i = 0; i < 200 && events_->events().empty(); ++i) {
    // 200 rounds of 10 ms bound the wait at about 2 s, so the loop ends even if no event comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = download(package());
  // The join comes before the checks because a failed `ASSERT` returns at once, and destroying a
  // thread that is still joinable ends the process. It also makes `first` ready to read.
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kDownloadBusyText);
  ASSERT_TRUE(*first) << first->error();
  // The slot is free again once the first has ended.
  EXPECT_TRUE(download(package()));
}

TEST_F(UpdateDownloadTest, RedirectsAreFollowedUnderTheUrlRuleAndTheFinalResponseIsJudged) {
  // A redirect that has a body of its own and leads to a 404: the body must be ignored and the
  // last response reported.
  HttpReply moved_with_body = HttpReply::redirect("/missing");
  moved_with_body.chunks = {"<html>moved</html>"};
  // A relative target with 301, then an absolute one with 307, so both forms are followed in one
  // chain.
  routes_["/r/package"] = HttpReply::redirect("/r/package-2", 301);
  routes_["/r/package-2"] = HttpReply::redirect(server_.url("/setup.run"), 307);
  routes_["/r/loop"] = HttpReply::redirect("/r/loop");
  routes_["/r/ftp"] = HttpReply::redirect("ftp://127.0.0.1/setup.run");
  routes_["/r/remote"] = HttpReply::redirect("http://cdn.example/setup.run");
  const std::string with_credentials = server_.url("/setup.run").insert(7, "user:pw@");
  routes_["/r/credentials"] = HttpReply::redirect(with_credentials);
  // Here the user part is empty and only the `@` remains, which is refused too.
  const std::string with_empty_userinfo = server_.url("/setup.run").insert(7, "@");
  routes_["/r/empty-userinfo"] = HttpReply::redirect(with_empty_userinfo);
  routes_["/r/404"] = moved_with_body;
  routes_["/missing"] = HttpReply::body("not found");
  routes_["/missing"].status = 404;
  // A 302 without a target cannot be followed, so it counts as the final response and its status
  // becomes the error.
  routes_["/r/no-target"] = HttpReply::body("");
  routes_["/r/no-target"].status = 302;

  auto followed = download(signed_package(server_.url("/r/package"), kInstaller));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(read_file(updates_ / kSaved), kInstaller);
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{"/r/package", "/r/package-2", "/setup.run"}));

  struct Case {
    std::string path;
    std::string error;
  };
  const auto url = [this](const char* path) { return server_.url(path); };
  const auto refused = [&](const std::string& target, const char* from) {
    return "UPDATE.DOWNLOAD_NETWORK: 127.0.0.1: redirect to (" + target +
           ") refused: update URLs must use HTTPS for url (" + url(from) + ")";
  };
  // For a status error the address is the one where the chain ended: `/r/404` reports `/missing`.
  const auto status = [&](int code, const char* at) {
    return "UPDATE.DOWNLOAD_HTTP: unexpected response from 127.0.0.1: HTTP status " +
           std::to_string(code) + " for url (" + url(at) + ")";
  };
  const Case cases[] = {
      {"/r/loop", "UPDATE.DOWNLOAD_NETWORK: 127.0.0.1: too many redirects (more than 5) for url (" +
                      url("/r/loop") + ")"},
      {"/r/ftp", refused("ftp://127.0.0.1/setup.run", "/r/ftp")},
      {"/r/remote", refused("http://cdn.example/setup.run", "/r/remote")},
      {"/r/credentials", refused(with_credentials, "/r/credentials")},
      {"/r/empty-userinfo", refused(with_empty_userinfo, "/r/empty-userinfo")},
      {"/r/404", status(404, "/missing")},
      {"/r/no-target", status(302, "/r/no-target")},
  };
  for (const auto& c : cases) {
    auto result = download(signed_package(server_.url(c.path), kInstaller));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
    EXPECT_EQ(files(), std::vector<std::string>{kSaved}) << c.path;
  }
  // The loop was cut after five redirects; the refused targets were never asked for.
  const auto targets = server_.targets();
  // The first request plus five followed redirects make six.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/r/loop"), 6);
  // The two targets with a user part point at this very server, so following them would have
  // raised the count above the one request of the successful chain.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/setup.run"), 1);
}

TEST_F(UpdateDownloadTest, EndlessBodyEndsAsSoonAsItPassesTheExpectedSize) {
  reply_.chunks = {"x"};
  // 2 to the power 40 bytes. The operand is 64 bits wide because a 32-bit `int` cannot be shifted
  // that far.
  reply_.filler_bytes = std::uint64_t{1} << 40;  // ends only when the client hangs up
  reply_.declare_length = false;
  UpdatePackage p = package();
  // The package's own size is far below the general cap, so it is the limit that stops this body.
  p.file_size = 17;
  auto result = download(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATE.DOWNLOAD_SIZE: file exceeds the expected size of 17 bytes");
  EXPECT_TRUE(files().empty());
  // Few events show that the transfer was cut early; the exact number depends on timing.
  EXPECT_LE(events_->events().size(), 3u);
}

TEST_F(UpdateDownloadTest, ATrickleUnderTheMinimumRateTimesOutThoughItNeverStalls) {
  UpdateHttpLimits limits = testing_support::short_limits();
  // Over the 800 ms window this rate asks for about 819 bytes, while one byte every 50 ms brings
  // about 16.
  limits.min_rate_bytes_per_second = 1024;
  limits.min_rate_window = std::chrono::milliseconds(800);
  auto client = UpdateHttpClient::create(limits);
  env_.http_client = [client] { return client; };
  reply_.chunks.assign(200, "x");  // 10 s at a byte every 50 ms, stalling never
  reply_.delay_between_chunks = std::chrono::milliseconds(50);
  // The package fits the 200 bytes, so a download allowed to run to its end would succeed, and the
  // test would notice.
  UpdatePackage p = signed_package(server_.url("/setup.run"), std::string(200, 'x'));
  const auto began = std::chrono::steady_clock::now();
  auto result = download(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATE.DOWNLOAD_STREAM: timeout while contacting 127.0.0.1");
  // 5 s is half the time the full body needs, so the end cannot have come from the last byte.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(files().empty());
}

TEST_F(UpdateDownloadTest, ProgressEventsAreThrottledButTheLastOneAlwaysGoesOut) {
  // 5120 bytes, cut below into 80 equal pieces of 64.
  const std::string body(80 * 64, 'p');
  reply_.chunks.clear();
  for (std::size_t i = 0; i < body.size(); i += 64) reply_.chunks.push_back(body.substr(i, 64));
  reply_.delay_between_chunks = std::chrono::milliseconds(10);
  auto done = download(signed_package(server_.url("/setup.run"), body));
  ASSERT_TRUE(done) << done.error();
  // About 0.8 s of chunks: a handful of events rather than one for each of 80 chunks.
  const auto events = events_->events();
  EXPECT_LT(events.size(), 20u);
  // If the closing event could be throttled away, a listener might be left below 100 percent for
  // good.
  EXPECT_NE(events.back().find(R"("percent":100.0,"done":true)"), std::string::npos);
}

TEST(DownloadedUpdateRecord, ReadsBackWhatTheDownloadAnswers) {
  DownloadedUpdate d{"0.12.0", "/u/setup.run", "setup.run", 10, std::string(64, 'a'),
                     5,        std::nullopt};
  auto back = read_downloaded_update(downloaded_update_to_json(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, d.path);
  // A signature that was not set comes back as not set, and not as an empty string.
  EXPECT_FALSE(back->signature);
  // `signature` is absent as well, but it is optional, so `downloadedAtMs` is the field named.
  // Column 67 is the closing brace, where the object ends without it.
  auto parsed =
      core::parse_json(R"({"version":"1","path":"p","fileName":"f","fileSize":1,"sha256":"s"})");
  EXPECT_EQ(read_downloaded_update(*parsed).error().message(),
            "missing field `downloadedAtMs` at line 1 column 67");
}

}  // namespace
}  // namespace mirok::desktop
