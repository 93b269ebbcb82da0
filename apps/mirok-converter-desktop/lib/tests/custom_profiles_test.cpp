// The custom profile store as the pages reach it: through the dispatcher, on a scratch
// application-data folder, with the 1200-tick EURUSD fixture as the real sample.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "profiles/custom_profiles.h"

namespace mirok::desktop {
namespace {

namespace fs = std::filesystem;
using core::testing_support::read_file;
using core::testing_support::write_file;
using testing_support::AppFixture;
using testing_support::call;
using testing_support::compact;
using testing_support::json;

// The fixture's profile layout (ticks-profile.json) under another id, as the pages send it.
core::JsonValue ticks_profile(const std::string& id,
                              std::string_view timestamp_format = "yyyy.MM.dd HH:mm:ss.SSS") {
  // Tests below change members by position, index 2 for the encoding and 12 for the notes, and
  // compare whole texts. Adding or moving a key here means changing those indexes and
  // stored_text() too.
  core::JsonValue profile = core::JsonValue::object();
  profile.add("profileVersion", 1);
  profile.add("id", id);
  profile.add("encoding", "UTF-8");
  profile.add("bom", false);
  profile.add("delimiter", ",");
  profile.add("header", json(R"(["Time","Bid","Ask","Volume"])"));
  // Each mapped name must be one of the header columns above, which are also the columns of the
  // sample.
  profile.add("mapping", json(R"({"timestamp":"Time","bid":"Bid","ask":"Ask","volume":"Volume"})"));
  profile.add("timestampFormat", timestamp_format);
  profile.add("sourceTimezone", "UTC");
  profile.add("daylightSavingTime", false);
  profile.add("ordering", "ascending");
  profile.add("decimalSeparator", ".");
  profile.add("notes", core::JsonValue::array());
  return profile;
}

// The stored text of ticks_profile(id): pretty, two spaces, one line feed at the end.
std::string stored_text(const std::string& id) {
  // Must list the same keys and values as ticks_profile(), in the same order. The id is inserted
  // without escaping, so it suits plain ids only. The empty notes stay on one line as [], while
  // the header puts each element on its own line.
  return "{\n"
         "  \"profileVersion\": 1,\n"
         "  \"id\": \"" +
         id +
         "\",\n"
         "  \"encoding\": \"UTF-8\",\n"
         "  \"bom\": false,\n"
         "  \"delimiter\": \",\",\n"
         "  \"header\": [\n    \"Time\",\n    \"Bid\",\n    \"Ask\",\n    \"Volume\"\n  ],\n"
         "  \"mapping\": {\n"
         "    \"timestamp\": \"Time\",\n    \"bid\": \"Bid\",\n    \"ask\": \"Ask\",\n"
         "    \"volume\": \"Volume\"\n  },\n"
         "  \"timestampFormat\": \"yyyy.MM.dd HH:mm:ss.SSS\",\n"
         "  \"sourceTimezone\": \"UTC\",\n"
         "  \"daylightSavingTime\": false,\n"
         "  \"ordering\": \"ascending\",\n"
         "  \"decimalSeparator\": \".\",\n"
         "  \"notes\": []\n"
         "}\n";
}

// Starts the application for each test and builds the arguments of the profile commands. Tests act
// through the dispatcher and then look straight into the store's folder, so they check both the
// answer and what was written.
class CustomProfilesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start_app();
    // Taken from the state, so it has to come after start_app().
    custom_ = state_->custom_profile_dir;
  }

  // The save, import and duplicate commands take their fields under a single `request` key, unlike
  // the commands that get an id or a path directly.
  core::JsonValue request_args(core::JsonValue request) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("request", std::move(request));
    return args;
  }

  // An absent label is still sent, through optional_to_json(), while an absent `replace` leaves
  // its key out altogether. The defaults of 5 digits and the fixture's sample pass the preflight,
  // so a case needs to change just the part it is about.
  core::JsonValue save_args(core::JsonValue profile, std::optional<std::string> label = {},
                            std::optional<bool> replace = {}, std::uint32_t digits = 5,
                            std::optional<fs::path> input = {}) const {
    core::JsonValue request = core::JsonValue::object();
    request.add("input", (input ? *input : input_).native());
    request.add("digits", digits);
    request.add("profile", std::move(profile));
    request.add("label", core::optional_to_json(label));
    if (replace) request.add("replace", *replace);
    return request_args(std::move(request));
  }

  // `source` is the profile file to import and `input` the sample CSV it is tried against. Without
  // `options` the preflight runs with its own defaults.
  core::JsonValue import_args(const fs::path& source, std::optional<bool> replace = {},
                              std::optional<core::JsonValue> options = {}) const {
    core::JsonValue request = core::JsonValue::object();
    request.add("source", source.native());
    request.add("input", input_.native());
    request.add("digits", 5);
    if (replace) request.add("replace", *replace);
    if (options) request.add("preflightOptions", *options);
    return request_args(std::move(request));
  }

  // {"<key>": <text>} for the id and path commands.
  static core::JsonValue args_of(std::string_view key, const std::string& text) {
    core::JsonValue args = core::JsonValue::object();
    args.add(std::string(key), text);
    return args;
  }

  // `path` is the profile to read and `destination` the file to write.
  core::JsonValue export_args(const fs::path& path, const fs::path& destination) const {
    core::JsonValue args = core::JsonValue::object();
    args.add("path", path.native());
    args.add("destination", destination.native());
    return args;
  }

  // id and label of every listed entry, in answer order.
  std::vector<std::string> listed() {
    // Goes through the command rather than the folder, so it shows what the pages would see, in
    // the order they would get it.
    auto list = call(*dispatcher_, "list_custom_profiles");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The early return below covers a failed call.
    EXPECT_TRUE(list.ok()) << list.error();
    std::vector<std::string> out;
    if (!list) return out;
    for (const core::JsonValue& entry : list->as_array()) {
      // Dereferences both members, so an entry without an id or a label would break the test here.
      out.push_back(entry.find("id")->as_string() + " | " + entry.find("label")->as_string());
    }
    return out;
  }

  std::vector<std::string> custom_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(custom_)) {
      names.push_back(entry.path().filename().native());
    }
    // A directory iterator gives no fixed order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path custom_;
};

// Follows one profile through its whole life. The steps build on each other: the copy needs the
// saved profile, the import needs the exported file, and the last deletions need both ids back in
// the store.
TEST_F(CustomProfilesTest, ProfileGoesFromInspectionThroughStoreToDeletion) {
  // The wizard: inspect the sample, try the layout, then save it.
  core::JsonValue inspect_args = args_of("input", input_.native());
  auto inspected = call(*dispatcher_, "inspect_csv", inspect_args);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ(compact(*inspected->find("header")), R"(["Time","Bid","Ask","Volume"])");
  EXPECT_EQ(inspected->find("selectedDelimiter")->as_string(), ",");

  // preflight_profile takes its fields at the top level, without a `request` object, and stores
  // nothing.
  core::JsonValue preflight_args = core::JsonValue::object();
  preflight_args.add("input", input_.native());
  preflight_args.add("profile", ticks_profile("ticks-v1"));
  preflight_args.add("digits", 5);
  auto preflight = call(*dispatcher_, "preflight_profile", preflight_args);
  ASSERT_TRUE(preflight.ok()) << preflight.error();
  EXPECT_TRUE(preflight->find("passed")->as_bool());

  // The blanks around the label are there to be trimmed: both the answer and the label file hold
  // "Broker A ticks".
  auto saved = call(*dispatcher_, "save_custom_profile",
                    save_args(ticks_profile("ticks-v1"), "  Broker A ticks  "));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path stored = custom_ / "ticks-v1.json";
  // Comparing the compact text fixes the order of the answer's keys as well as their values.
  EXPECT_EQ(compact(*saved->find("template")),
            R"({"id":"ticks-v1","label":"Broker A ticks","path":")" + stored.native() +
                R"(","encoding":"UTF-8","builtIn":false})");
  EXPECT_TRUE(saved->find("preflight")->find("passed")->as_bool());
  // Saving runs the preflight again and hands back its result; the count is the whole sample.
  EXPECT_EQ(saved->find("preflight")->find("validRows")->as_uint(), 1200u);
  EXPECT_EQ(read_file(stored), stored_text("ticks-v1"));
  // The label lives in its own file beside the profile and ends without a line feed, unlike the
  // JSON.
  EXPECT_EQ(read_file(custom_ / "ticks-v1.label"), "Broker A ticks");
  EXPECT_EQ(listed(), std::vector<std::string>{"ticks-v1 | Broker A ticks"});

  // Duplicate without a label: the default label is written for the copy.
  auto copy = call(*dispatcher_, "duplicate_custom_profile",
                   request_args(json(R"({"sourceId":"ticks-v1","newId":"ticks-copy"})")));
  ASSERT_TRUE(copy.ok()) << copy.error();
  // The source has a label of its own, but the copy gets the default built from its new id.
  EXPECT_EQ(copy->find("label")->as_string(), "自定义 · ticks-copy");
  EXPECT_EQ(read_file(custom_ / "ticks-copy.json"), stored_text("ticks-copy"));
  EXPECT_EQ(read_file(custom_ / "ticks-copy.label"), "自定义 · ticks-copy");
  // The copy was saved later but comes first, as "ticks-copy" sorts before "ticks-v1". The labels
  // play no part in this: by its bytes "Broker" would come before the Chinese text.
  EXPECT_EQ(listed(), (std::vector<std::string>{"ticks-copy | 自定义 · ticks-copy",
                                                "ticks-v1 | Broker A ticks"}));

  // This command wraps the profile together with its template entry, whereas get_csv_profile below
  // takes a path and answers with the bare profile.
  auto got = call(*dispatcher_, "get_custom_profile", args_of("profileId", "ticks-copy"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(compact(*got->find("profile")), compact(ticks_profile("ticks-copy")));
  EXPECT_EQ(got->find("template")->find("path")->as_string(),
            (custom_ / "ticks-copy.json").native());
  auto any = call(*dispatcher_, "get_csv_profile", args_of("path", stored.native()));
  ASSERT_TRUE(any.ok()) << any.error();
  EXPECT_EQ(compact(*any), compact(ticks_profile("ticks-v1")));

  // Export the copy, delete it, bring it back by import.
  const fs::path exported = scratch_ / "exports" / "nested" / "ticks-copy.json";
  auto export_answer =
      call(*dispatcher_, "export_csv_profile", export_args(custom_ / "ticks-copy.json", exported));
  ASSERT_TRUE(export_answer.ok()) << export_answer.error();
  EXPECT_TRUE(export_answer->is_null());
  EXPECT_EQ(read_file(exported), stored_text("ticks-copy"));

  auto deleted = call(*dispatcher_, "delete_custom_profile", args_of("profileId", "ticks-copy"));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  // One deletion removes the profile and its label file together; a label left behind would show
  // up here.
  EXPECT_EQ(custom_files(), (std::vector<std::string>{"ticks-v1.json", "ticks-v1.label"}));

  auto imported = call(*dispatcher_, "import_custom_profile",
                       import_args(exported, std::nullopt, json(R"({"maxRows":10})")));
  ASSERT_TRUE(imported.ok()) << imported.error();
  // maxRows cuts the sample from 1200 rows to 10, which shows that the options given to the import
  // reach the preflight.
  EXPECT_EQ(imported->find("preflight")->find("sampledRows")->as_uint(), 10u);
  EXPECT_EQ(imported->find("template")->find("id")->as_string(), "ticks-copy");
  // The exported JSON carries no label, so the import falls back to the default one.
  EXPECT_EQ(imported->find("template")->find("label")->as_string(), "自定义 · ticks-copy");
  EXPECT_EQ(read_file(custom_ / "ticks-copy.json"), stored_text("ticks-copy"));

  for (const char* id : {"ticks-copy", "ticks-v1"}) {
    ASSERT_TRUE(call(*dispatcher_, "delete_custom_profile", args_of("profileId", id)).ok());
  }
  // Empty again, so no temporary file is left over from the saves, the copy or the import.
  EXPECT_TRUE(custom_files().empty());
  EXPECT_TRUE(listed().empty());
}

TEST_F(CustomProfilesTest, EveryRefusalAnswersItsTextAndWritesNothing) {
  // Later cases need this profile as the source of a copy, as an id already taken and as the
  // source of an export.
  ASSERT_TRUE(call(*dispatcher_, "save_custom_profile", save_args(ticks_profile("kept"))).ok());
  // Taken after the one save meant to succeed, so any name added or lost by a refused command
  // shows up at the end.
  const std::vector<std::string> before = custom_files();

  const fs::path header_only = scratch_.write("src/header-only.csv", "Time,Bid,Ask,Volume\n");
  // With 4 digits, four of the six prices do not fit: 1.09995, 1.10003, 1.09991 and 1.10007. The
  // other two, 1.09990 and 1.10000, end in a zero and do. This gives the count in
  // "price_precision=4"; the 4 there is not the number of digits.
  const fs::path five_digits = scratch_.write("src/five-digits.csv",
                                              "Time,Bid,Ask,Volume\n"
                                              "2024.01.02 10:00:00.000,1.09995,1.10003,1\n"
                                              "2024.01.02 10:00:01.000,1.09991,1.10007,1\n"
                                              "2024.01.02 10:00:02.000,1.09990,1.10000,1\n");
  const fs::path builtin_copy = scratch_ / "src" / "english.json";
  fs::copy_file(data_dir_ / "profiles" / "english-bid-ask-tick-v1.json", builtin_copy);
  const fs::path missing = scratch_ / "src" / "missing.json";
  // Wrong in two ways, a reserved id and an unknown encoding. The error expected for it names the
  // id, which proves that this check comes before validation.
  core::JsonValue invalid_reserved = ticks_profile("english-bid-ask-tick-v1");
  invalid_reserved.as_object()[2].value = "no-such-encoding";
  // The two sides of the length limit: 64 bytes pass the id rule and fail later as not existing,
  // 65 bytes break it.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  const std::string id_rule(kCustomIdRuleText);

  struct Case {
    std::string name;
    std::string command;
    core::JsonValue args;
    std::string error;
  };
  // Several cases fix the order of the checks. On saving, the 65-byte id fails in profile
  // validation, while get_custom_profile answers the same id with the id rule. The id "a.b" gets
  // past validation and is stopped by that rule. The export of the CSV sample has a wrong
  // extension as well, yet the JSON error wins, so the source is read before the destination is
  // judged. The duplicate request in array form gives source id, new id and label by position.
  const std::vector<Case> cases = {
      {"reserved id before validation", "save_custom_profile", save_args(invalid_reserved),
       "Profile id is reserved by a built-in template: english-bid-ask-tick-v1"},
      {"65-byte id fails validation first", "save_custom_profile", save_args(ticks_profile(id65)),
       "invalid profile: profile id must be 1..=64 characters"},
      {"dot in id", "save_custom_profile", save_args(ticks_profile("a.b")), id_rule},
      {"digits out of range", "save_custom_profile",
       save_args(ticks_profile("new"), std::nullopt, std::nullopt, 11),
       "invalid argument: digits must be 0..=10"},
      {"fewer digits than the prices", "save_custom_profile",
       save_args(ticks_profile("new"), std::nullopt, std::nullopt, 4, five_digits),
       "Profile quality preflight failed: price_precision=4"},
      {"header without rows", "save_custom_profile",
       save_args(ticks_profile("new"), std::nullopt, std::nullopt, 5, header_only),
       "Profile quality preflight failed: no valid sampled rows"},
      {"request of the wrong type", "save_custom_profile", request_args(5),
       "invalid args `request` for command `save_custom_profile`: invalid type: integer `5`, "
       "expected struct SaveCustomProfileRequest"},
      {"import of a missing file", "import_custom_profile", import_args(missing),
       "I/O error at " + missing.native() + ": No such file or directory (os error 2)"},
      {"import of a built-in template", "import_custom_profile", import_args(builtin_copy),
       "Profile id is reserved by a built-in template: english-bid-ask-tick-v1"},
      {"get: 65 bytes", "get_custom_profile", args_of("profileId", id65), id_rule},
      {"get: blank inside", "get_custom_profile", args_of("profileId", "a b"), id_rule},
      {"get: 64 bytes pass the rule", "get_custom_profile", args_of("profileId", id64),
       "custom Profile does not exist: " + id64},
      {"duplicate onto a reserved id", "duplicate_custom_profile",
       request_args(json(R"({"sourceId":"kept","newId":"chinese-bid-ask-tick-v1"})")),
       "Profile id is reserved by a built-in template: chinese-bid-ask-tick-v1"},
      {"duplicate of a bad source id", "duplicate_custom_profile",
       request_args(json(R"({"sourceId":"../kept","newId":"x"})")), id_rule},
      {"duplicate of a missing source", "duplicate_custom_profile",
       request_args(json(R"({"sourceId":"gone","newId":"x"})")),
       "custom Profile does not exist: gone"},
      {"duplicate onto an existing id", "duplicate_custom_profile",
       request_args(json(R"(["kept","kept",null])")), "custom Profile already exists: kept"},
      {"delete with a bad id", "delete_custom_profile", args_of("profileId", ""), id_rule},
      {"export to another extension", "export_csv_profile",
       export_args(custom_ / "kept.json", scratch_ / "profile.txt"),
       "Profile export destination must use .json extension"},
      {"export of a file that is no profile", "export_csv_profile",
       export_args(input_, scratch_ / "profile.txt"),
       "JSON error: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto answer = call(*dispatcher_, c.command, c.args);
    // The case name is printed because several cases share one command and one error text.
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Compares names, so a refused save or copy may not leave a profile, a label or a temporary file
  // behind.
  EXPECT_EQ(custom_files(), before);
  EXPECT_FALSE(fs::exists(scratch_ / "profile.txt"));

  // Deleting what is not there is no error.
  auto deleted = call(*dispatcher_, "delete_custom_profile", args_of("profileId", "never-saved"));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
}

TEST_F(CustomProfilesTest, AFileThatDoesNotLoadIsListedBesideTheGoodOnesAndCanBeDeleted) {
  // Saved in reverse order, so finding good-a first in the list shows that it is sorted.
  ASSERT_TRUE(call(*dispatcher_, "save_custom_profile", save_args(ticks_profile("good-b"))).ok());
  ASSERT_TRUE(call(*dispatcher_, "save_custom_profile", save_args(ticks_profile("good-a"))).ok());
  // Ends after the comma, which is character 21 of the text; the errors below name that column.
  write_file(custom_ / "broken.json", "{\"profileVersion\": 1,");
  // The extension is matched by case, so .JSON is passed over.
  write_file(custom_ / "notes.JSON", "not listed");
  write_file(custom_ / "readme.txt", "not listed");
  // A name made up of the extension alone leaves nothing to serve as an id.
  write_file(custom_ / ".json", "not listed");
  write_file(custom_ / "orphan.label", "a label without a profile");
  // The folder and the link both end in .json and must be left out, as just regular files count as
  // profiles. Following the link would list good-a a second time.
  fs::create_directories(custom_ / "folder.json");
  fs::create_symlink(custom_ / "good-a.json", custom_ / "link.json");

  auto list = call(*dispatcher_, "list_custom_profiles");
  ASSERT_TRUE(list.ok()) << list.error();
  // Stops the test before the fixed indexes below would reach past the end of a shorter list.
  ASSERT_EQ(list->as_array().size(), 3u) << compact(*list);
  EXPECT_EQ(list->as_array()[0].find("id")->as_string(), "good-a");
  EXPECT_EQ(list->as_array()[1].find("id")->as_string(), "good-b");
  // Entries that load lack the key entirely, so its presence is what marks a damaged file.
  EXPECT_EQ(list->as_array()[1].find("loadError"), nullptr);
  // "broken" would sort before "good-a", so files that do not load come after the good ones. The
  // id is taken from the file name, since the content cannot supply it, and the encoding stays
  // empty.
  EXPECT_EQ(
      compact(list->as_array()[2]),
      R"({"id":"broken","label":"无法读取 · broken.json","path":")" +
          (custom_ / "broken.json").native() +
          R"(","encoding":"","builtIn":false,"loadError":"JSON error: EOF while parsing a value at line 1 column 21"})");

  // The pages load its detail by path and delete it by id.
  auto detail =
      call(*dispatcher_, "get_csv_profile", args_of("path", (custom_ / "broken.json").native()));
  ASSERT_FALSE(detail.ok());
  EXPECT_EQ(detail.error(), "JSON error: EOF while parsing a value at line 1 column 21");
  // Deletion works from the id and does not need to parse the file; otherwise a damaged profile
  // could not be removed from the pages.
  ASSERT_TRUE(call(*dispatcher_, "delete_custom_profile", args_of("profileId", "broken")).ok());
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"good-a | 自定义 · good-a", "good-b | 自定义 · good-b"}));
}

TEST_F(CustomProfilesTest, SavingOverAnExistingIdNeedsAnExplicitReplace) {
  ASSERT_TRUE(
      call(*dispatcher_, "save_custom_profile", save_args(ticks_profile("ticks"), "Broker A"))
          .ok());

  // Another layout under the same id: refused, the stored one stays.
  core::JsonValue other = ticks_profile("ticks");
  // Index 12 is the notes. The profile stays valid and passes the preflight, so the refusal can
  // only come from the id being taken.
  other.as_object()[12].value = json(R"(["broker B"])");
  // Leaving `replace` out means the same as sending false.
  for (std::optional<bool> replace : {std::optional<bool>(), std::optional<bool>(false)}) {
    auto refused = call(*dispatcher_, "save_custom_profile", save_args(other, "B", replace));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "custom Profile already exists: ticks");
  }
  // Both files are checked, since the refused call also brought a new label, "B".
  EXPECT_EQ(read_file(custom_ / "ticks.json"), stored_text("ticks"));
  EXPECT_EQ(read_file(custom_ / "ticks.label"), "Broker A");

  // Written by the core writer, so the file is a proper profile and the import gets as far as the
  // check for an existing id.
  const fs::path source = scratch_.write(
      "src/other.json", *core::write_csv_profile_json(*core::csv_profile_from_value(other)));
  auto import_refused = call(*dispatcher_, "import_custom_profile", import_args(source));
  ASSERT_FALSE(import_refused.ok());
  EXPECT_EQ(import_refused.error(), "custom Profile already exists: ticks");

  // Said explicitly: replaced; a blank label keeps the earlier label file.
  auto replaced = call(*dispatcher_, "save_custom_profile", save_args(other, "   ", true));
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  // The answer shows the label that was kept, not the default one and not the blanks that were
  // sent.
  EXPECT_EQ(replaced->find("template")->find("label")->as_string(), "Broker A");
  EXPECT_NE(read_file(custom_ / "ticks.json").find("broker B"), std::string::npos);
  EXPECT_EQ(read_file(custom_ / "ticks.label"), "Broker A");
  ASSERT_TRUE(call(*dispatcher_, "import_custom_profile", import_args(source, true)).ok());

  // A long label is stored whole and shown cut to 80 characters.
  std::string long_label;
  // Mixes a character of three UTF-8 bytes with one of a single byte, so counting bytes and
  // counting characters give different results. The 100 characters take 50 * 3 + 50 = 200 bytes.
  for (int i = 0; i < 100; ++i) long_label += (i % 2 == 0) ? "价" : "x";
  auto labelled = call(*dispatcher_, "save_custom_profile", save_args(other, long_label, true));
  ASSERT_TRUE(labelled.ok()) << labelled.error();
  // The cut applies to what is shown; the file keeps all 100 characters.
  EXPECT_EQ(read_file(custom_ / "ticks.label"), long_label);
  std::string cut;
  // The first 80 characters, which take 40 * 3 + 40 = 160 bytes. A cut at 80 bytes would keep just
  // 40 characters.
  for (int i = 0; i < 80; ++i) cut += (i % 2 == 0) ? "价" : "x";
  EXPECT_EQ(labelled->find("template")->find("label")->as_string(), cut);
}

TEST_F(CustomProfilesTest, ExportRefusesTheApplicationDataFolderAndWorkAreas) {
  ASSERT_TRUE(call(*dispatcher_, "save_custom_profile", save_args(ticks_profile("ticks"))).ok());
  const fs::path source = custom_ / "ticks.json";
  const fs::path link = scratch_ / "looks-elsewhere";
  // Gives the data folder a second name outside itself, so comparing the path text alone would
  // miss it.
  fs::create_directory_symlink(data_dir_, link);
  // Four ways into the folder: a file directly in it, one in the store, a path that leads back
  // through `..` to a folder that does not exist yet, and a path through the link. The third means
  // that the check must also resolve destinations whose parents are still missing.
  const std::vector<fs::path> inside_app_data = {
      data_dir_ / "csv-split-runtime.json",
      data_dir_ / "profiles" / "custom" / "other.json",
      scratch_ / "src" / ".." / "data" / "new" / "x.json",
      link / "profiles" / "english-bid-ask-tick-v1.json",
  };
  for (const fs::path& destination : inside_app_data) {
    auto refused = call(*dispatcher_, "export_csv_profile", export_args(source, destination));
    ASSERT_FALSE(refused.ok()) << destination;
    // The message repeats the destination as it was given, with its `..` or link, and not the
    // resolved path.
    EXPECT_EQ(refused.error(),
              "Profile export destination must not be inside the application data folder: " +
                  destination.native());
  }
  // A folder with a work area's name anywhere above the file is enough: the first path has a
  // further folder in between, the second does not.
  for (const fs::path& destination : {scratch_ / "out" / ".mirok-jobs" / "job-1" / "x.json",
                                      scratch_ / "out" / ".mirok-split" / "checkpoint.json"}) {
    auto refused = call(*dispatcher_, "export_csv_profile", export_args(source, destination));
    ASSERT_FALSE(refused.ok()) << destination;
    EXPECT_EQ(refused.error(),
              "Profile export destination must not be inside a .mirok-* work area: " +
                  destination.native());
    // The refusal must come before the parent folders are made, or an empty work area would be
    // left behind.
    EXPECT_FALSE(fs::exists(destination.parent_path()));
  }
  // The last destination above leads through the link to this built-in profile. Had that export
  // gone through, the file would now contain the id "ticks".
  EXPECT_EQ(read_file(data_dir_ / "profiles" / "english-bid-ask-tick-v1.json").find("\"ticks\""),
            std::string::npos);
  // A file merely named like a work area is fine.
  auto allowed =
      call(*dispatcher_, "export_csv_profile", export_args(source, scratch_ / ".mirok-ticks.json"));
  ASSERT_TRUE(allowed.ok()) << allowed.error();
}

TEST_F(CustomProfilesTest, AFifoGivenAsProfileIsRefusedWithoutBlocking) {
  const fs::path fifo = scratch_ / "src" / "profile.json";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The commands
  // must look at the file type before they read, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* command : {"get_csv_profile", "infer_market_contract"}) {
    // One set of arguments serves both commands: `path` for get_csv_profile, `input` and `profile`
    // for infer_market_contract.
    core::JsonValue args = core::JsonValue::object();
    args.add("path", fifo.native());
    args.add("input", input_.native());
    args.add("profile", fifo.native());
    auto answer = call(*dispatcher_, command, args);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error(), "I/O error at " + fifo.native() + ": not a regular file") << command;
  }
}

TEST(PreflightFailureDetail, NamesAtMostSixCodesInTheirOrder) {
  std::vector<core::IssueCount> counts;
  for (const char* code : {"bad_number", "bad_price", "bad_timestamp", "bad_volume", "column_count",
                           "duplicate_tick", "price_precision", "time_order"}) {
    // The count is the size before the push plus one, so the codes get 1 to 8 in order.
    counts.push_back({code, counts.size() + 1});
  }
  // The two left out, price_precision=7 and time_order=8, have the highest counts. The six are
  // therefore taken by position and not by how often they occur.
  EXPECT_EQ(preflight_failure_detail(counts),
            "bad_number=1, bad_price=2, bad_timestamp=3, bad_volume=4, column_count=5, "
            "duplicate_tick=6");
  // With no issue counted, the detail says that no row was valid, the text a sample with only a
  // header line gets when it is saved.
  EXPECT_EQ(preflight_failure_detail({}), "no valid sampled rows");
}

}  // namespace
}  // namespace mirok::desktop
