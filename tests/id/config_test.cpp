/*
 * Checks how config.json is loaded, repaired and saved, and how the ids, labels, paths and log
 * names around it are formed. The load cases write a file into a temporary directory, load it with
 * a chosen host name, compare the record, the log and the saved bytes, and then load the result
 * again to show that nothing is left to repair. The remaining tests call the record and name
 * functions directly, mostly over small tables. Environment variables and the log sink belong to
 * the whole process, so the helpers that change them set them back when they finish, and such
 * tests must not overlap in one process.
 */
#include "core/id/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/kit/log.h"
#include "tests/support/label_rule_cases.h"
#include "tests/support/testutil.h"
#include "core/kit/json.h"

using namespace tdx;
using tdx::test::TempDir;
using tdx::test::goldenPath;
using tdx::test::readText;
using tdx::test::writeText;
namespace fs = std::filesystem;

namespace {

// The id handed to LoadConfig. An input whose device_id differs from it is taken as another
// device's file.
const std::string kId = "k7qzxn2m4vb6w3rt";
// The UTF-8 byte order mark, which some editors put at the start of a file.
const std::string kBom = "\xEF\xBB\xBF";

// Compares a whole file with tests/golden/config/<name>. With
// TDX_UPDATE_GOLDEN=1 the golden is rewritten instead (review the diff).
void expectGolden(const std::string& file, const std::string& name) {
  std::string golden = goldenPath("config/" + name);
  std::string got = readText(file);
  const char* update = std::getenv("TDX_UPDATE_GOLDEN");
  // Rewriting comes before the comparison, so with the variable set the contents match by
  // construction and only the diff shows what changed.
  if (update && std::string(update) == "1") writeText(golden, got);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(fs::exists(golden)) << golden;
  EXPECT_EQ(got, readText(golden)) << "golden " << name;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to empty, and the tests need both. The old
  // value is copied before the change because setenv may invalidate what getenv returned. The name
  // is kept as a pointer, so it must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was set but empty holds an empty string here and is set again, not unset.
    // When two objects change the same variable, the later one is destroyed first, so the values
    // unwind in order.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The log lines written while f runs.
template <class F>
std::string captureLog(F f) {
  TempDir d;
  std::string file = d.sub("log");
  logsink::toFile(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  f();
  // The sink must leave the file before d goes out of scope and removes it.
  logsink::toStderr();
  return readText(file);
}

// Plain functions, since the case table holds the host name source as a function pointer.
std::string hostStudio() { return "Studio.local"; }
std::string hostEmpty() { return ""; }
std::string hostOnlySuffix() { return ".local"; }
std::string hostBox() { return "box"; }

// A macro rather than a constant, so that the length can be checked at compile time; sizeof counts
// the closing null byte, hence the - 1.
#define NAME70 "The living room computer, whose name is far too long: seventy bytes!!!"
static_assert(sizeof(NAME70) - 1 == 70);
const std::string kName70 = NAME70;

}  // namespace

// --- loading and repairing config.json ----------------------------------

struct RepairCase {
  const char* golden;                // config.json after the load, or after the next save
  std::optional<std::string> input;  // config.json before the load; none: missing
  // Supplies the name when the file gives none that can be used: missing, broken, or with a name
  // that is not a string.
  std::string (*host)();
  std::string wantName;  // in memory after the load
  bool savedAtLoad;      // else the load leaves the file byte for byte
  bool movedAside;       // the input ends up in config.json.broken
  std::string wantLog;   // a "config:" log line expected, or empty for none
};

class LoadConfigRepair : public testing::TestWithParam<RepairCase> {};

// One path for all cases: prepare the directory, load, check the record and what the load did to
// the files, save if the load did not, compare with the golden, and load once more.
TEST_P(LoadConfigRepair, LoadsRepairsAndSaves) {
  const RepairCase& c = GetParam();
  TempDir dir;
  std::string file = dir.sub("config.json"), broken = file + ".broken";
  if (c.input) writeText(file, *c.input);
  // An earlier broken file is already in place, so the case also shows that the newer one replaces
  // it.
  if (c.movedAside) writeText(broken, "an older broken file");

  Result<Config> cfg;
  std::string log = captureLog([&] { cfg = LoadConfig(dir.path(), kId, c.host); });
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->deviceId, kId);
  EXPECT_EQ(cfg->name, c.wantName);
  EXPECT_EQ(cfg->path, file);
  if (c.wantLog.empty()) EXPECT_EQ(log.find("config:"), std::string::npos) << log;
  else EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;

  if (c.movedAside) EXPECT_EQ(readText(broken), *c.input);
  else EXPECT_FALSE(fs::exists(broken));

  // Some repairs stay in memory until the next save. The file must still hold the input's exact
  // bytes before save() writes the repaired form that the golden shows.
  if (!c.savedAtLoad) {
    EXPECT_EQ(readText(file), *c.input);
    ASSERT_TRUE(cfg->save());
  }
  expectGolden(file, c.golden);
  // Readable and writable by the owner alone, mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  // What was written reads back as the same record, with nothing left to repair.
  std::string saved = readText(file);
  // With an empty host name, a name lost in saving would come back as "machine" and show up in the
  // comparison.
  auto again = LoadConfig(dir.path(), kId, hostEmpty);
  ASSERT_TRUE(again);
  EXPECT_EQ(dumpJson(again->toJson()), dumpJson(cfg->toJson()));
  // A clean file must not be written again by a load.
  EXPECT_EQ(readText(file), saved);
}

// A missing or broken file, another device's file and mistyped fields are saved at load; a
// shortened name, keys in other case and a dropped folder wait for the next save. Names are cut to
// 64 bytes, so the 70-byte one loses its last six. In the UTF-8 case the two-byte character would
// end at byte 65, so it goes whole and 63 bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigRepair,
    testing::Values(
        RepairCase{"missing.json", std::nullopt, hostStudio, "Studio", true, false, ""},
        RepairCase{"empty-host.json", std::nullopt, hostEmpty, "machine", true, false, ""},
        RepairCase{"suffix-only-host.json", std::nullopt, hostOnlySuffix, "machine", true, false, ""},
        RepairCase{"bom.json",
                   kBom + R"({"device_id":"k7qzxn2m4vb6w3rt","name":"Desk","folders":[)"
                          R"({"id":"0123456789abcdef","label":"Photos","path":"/home/u/Photos","rel":"Photos"}]})",
                   hostBox, "Desk", false, false, ""},
        RepairCase{"broken-brace.json", "{", hostStudio, "Studio", true, true, ""},
        RepairCase{"not-an-object.json", "[1,2]", hostBox, "box", true, true, ""},
        RepairCase{"long-name.json", R"({"device_id":"k7qzxn2m4vb6w3rt","name":")" + kName70 + R"("})", hostBox,
                   kName70.substr(0, 64), false, false, ""},
        // 63 bytes, then a two-byte character across the limit.
        RepairCase{"long-name-utf8.json",
                   R"({"device_id":"k7qzxn2m4vb6w3rt","name":")" + std::string(63, 'a') + "\xC3\xA9xyz\"}",
                   hostBox, std::string(63, 'a'), false, false, ""},
        RepairCase{"mixed-case.json",
                   R"({"DEVICE_ID":"k7qzxn2m4vb6w3rt","Name":"Desk","AutoStart":true,"future":{"x":[1]},)"
                   R"("Folders":[{"ID":"00000000000000aa","Label":"Docs","Path":"/home/u/Docs","REL":"Docs",)"
                   R"("On_Request":true,"colour":"red"}],)"
                   R"("Account":{"Id":"acc1","Provider":"email","Display":"a@b.example","Umbrek":true},)"
                   R"("Removed":true,"Service":"https://svc.example","Updates":"off"})",
                   hostBox, "Desk", false, false, ""},
        RepairCase{"other-device.json",
                   R"({"device_id":"aaaaaaaaaaaaaaaa","name":"Desk","autostart":true,"folders":[],)"
                   R"("account":{"id":"acc1","provider":"google"}})",
                   hostBox, "Desk", true, false, ""},
        RepairCase{"mistyped.json",
                   R"({"device_id":"k7qzxn2m4vb6w3rt","name":5,"autostart":"yes","folders":"none",)"
                   R"("account":"x","removed":1,"service":["a"],"updates":true})",
                   hostBox, "box", true, false, ""},
        RepairCase{"unsafe-folder-id.json",
                   R"({"device_id":"k7qzxn2m4vb6w3rt","name":"Desk","folders":[)"
                   R"({"id":"../../etc","label":"Evil","path":"/etc"},)"
                   R"({"id":"0123456789abcdef","label":"Photos","path":"/home/u/Photos","rel":"Photos"},)"
                   R"({"label":"No id","path":"/tmp"}]})",
                   hostBox, "Desk", false, false, R"(config: dropping folder with unsafe id "../../etc")"}),
    [](const testing::TestParamInfo<RepairCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, and the names must be
      // unique: "long-name-utf8.json" becomes "long_name_utf8". Two cases therefore cannot share a
      // golden's base name.
      std::string n = info.param.golden;
      n = n.substr(0, n.find('.'));
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(LoadConfig, UnreadableFileFailsTheLoadAndIsKept) {
  TempDir dir;
  // A directory under the file's name makes the read fail even for root, which permission bits
  // would not do.
  fs::create_directory(dir.sub("config.json"));
  auto cfg = LoadConfig(dir.path(), kId, hostBox);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "read config.json: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.sub("config.json")));
  // A file that could not be read is not known to be broken, so it must not be moved aside.
  EXPECT_FALSE(fs::exists(dir.sub("config.json.broken")));
}

TEST(LoadConfig, BrokenFileThatCannotBeMovedAsideFailsTheLoad) {
  TempDir dir;
  writeText(dir.sub("config.json"), "{");
  writeText(dir.sub("config.json.broken/keep"), "x");  // a non-empty directory: rename cannot replace it
  auto cfg = LoadConfig(dir.path(), kId, hostBox);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().text().starts_with("rename config.json: ")) << cfg.error().text();
  // The load gives up rather than write a fresh config over a file it could not keep.
  EXPECT_EQ(readText(dir.sub("config.json")), "{");
}

TEST(LoadConfig, FailedSaveFailsTheLoad) {
  TempDir dir;
  // A directory at the temporary name blocks the write that comes before the file takes its final
  // name.
  fs::create_directory(dir.sub("config.json.tmp"));
  auto cfg = LoadConfig(dir.path(), kId, hostBox);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find("config.json.tmp: Is a directory"), std::string::npos) << cfg.error().text();
  EXPECT_FALSE(fs::exists(dir.sub("config.json")));
}

TEST(LoadConfig, MissingDataDirectoryIsCreated) {
  TempDir dir;
  auto cfg = LoadConfig(dir.sub("a/b"), kId, hostBox);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir.sub("a/b/config.json")));
}

TEST(LoadConfig, MachineHostNameIsTheDefaultSource) {
  TempDir dir;
  // No host function is passed, so the default argument is used.
  auto cfg = LoadConfig(dir.path(), kId);
  ASSERT_TRUE(cfg);
  std::string host = machineHostName();
  // Works out the expected name by the loader's rule: drop the six characters of ".local", so
  // "Studio.local" gives "Studio", then fall back to "machine" if nothing is left.
  if (host.size() >= 6 && host.ends_with(".local")) host.resize(host.size() - 6);
  if (host.empty()) host = "machine";
  EXPECT_EQ(cfg->name, host.substr(0, 64));
}

// --- records -------------------------------------------------------------

TEST(ConfigJson, FoldersListIsNullOnlyWhileEmptyAndNeverFilled) {
  // A new record starts with foldersNull set, so its empty list is written as null.
  Config c;
  EXPECT_TRUE(c.toJson()["folders"].is_null());

  // Filling the list without clearing the flag must not lose the folder.
  c.folders.push_back(Folder{"0123456789abcdef", "Photos", "/p", "", false});
  // The flag counts only while the list is empty. An empty rel is still written, but the false
  // flag at the end of the folder is left out.
  EXPECT_EQ(dumpJson(c.toJson()["folders"]), R"([{"id":"0123456789abcdef","label":"Photos","path":"/p","rel":""}])");

  c.folders.clear();
  c.foldersNull = false;
  EXPECT_EQ(dumpJson(c.toJson()["folders"]), "[]");

  // The flag carries the difference between null and [] through a load, so that saving can write
  // back the form that was read.
  EXPECT_TRUE(Config::fromJson(parseJson(R"({"folders":null})").value()).foldersNull);
  EXPECT_FALSE(Config::fromJson(parseJson(R"({"folders":[]})").value()).foldersNull);
}

TEST(ConfigJson, RecordWithoutPathIsNotSaved) {
  TempDir dir;
  Config c;
  c.name = "x";
  // With an empty path, save() reports success and writes nothing, so a record can be used in
  // memory alone.
  ASSERT_TRUE(c.save());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  c.path = dir.sub("config.json");
  ASSERT_TRUE(c.save());
  std::string text = readText(c.path);
  EXPECT_FALSE(text.ends_with("\n"));
  // Fixes the layout as well as the content: two-space indentation, device_id first, then name,
  // and no newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"device_id\": \"\",\n  \"name\": \"x\",")) << text;
}

TEST(ConfigJson, AccountAndDeviceKeysAndOmissions) {
  // An empty display and a false umbrek are left out, not written as empty values.
  EXPECT_EQ(dumpJson(Account{"a1", "test", "", false}.toJson()), R"({"id":"a1","provider":"test"})");
  EXPECT_EQ(dumpJson(Account{"a1", "email", "me@x.example", true}.toJson()),
            R"({"id":"a1","provider":"email","display":"me@x.example","umbrek":true})");

  // Zero times, false flags and an empty platform are left out in the same way.
  EXPECT_EQ(dumpJson(Device{"d1", "Mac", "PUB", "", 0, 0, false, false}.toJson()),
            R"({"id":"d1","name":"Mac","pub":"PUB"})");
  // Every field is set, so the round trip below would show one that either direction forgets. The
  // last_seen value does not fit in 32 bits.
  Device full{"d1", "Mac", "PUB", "linux", 1700000000, 1700000000123, true, true};
  EXPECT_EQ(dumpJson(full.toJson()), R"({"id":"d1","name":"Mac","pub":"PUB","platform":"linux",)"
                                     R"("created":1700000000,"last_seen":1700000000123,"online":true,)"
                                     R"("same_network":true})");
  EXPECT_EQ(dumpJson(Device::fromJson(full.toJson()).toJson()), dumpJson(full.toJson()));

  // Keys match in any case and unknown ones are skipped. A value of the wrong type leaves its
  // field at the default, so "yes" gives false and 7 gives an empty string, without failing the
  // whole record.
  Device d = Device::fromJson(parseJson(R"({"ID":"d2","Last_Seen":42,"online":"yes","pub":7,"x":1})").value());
  EXPECT_EQ(d.id, "d2");
  EXPECT_EQ(d.lastSeen, 42);
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.pub, "");
}

// --- names and paths -----------------------------------------------------

TEST(Names, RandomIdIsSixteenLowerHexAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // A fresh id must pass the check that loading applies to folder ids, or the folder would be
    // dropped at the next load.
    EXPECT_TRUE(validFolderId(id));
    seen.insert(id);
  }
  // Sixteen hex digits are 64 bits, so a repeat among 20 random ids is not to be expected by
  // chance.
  EXPECT_EQ(seen.size(), 20u);
}

// Folder ids serve as directory names under the data folder. Up to 64 letters, digits, hyphens and
// underscores pass; refusing every dot and slash also rules out "." and "..".
TEST(Names, ValidFolderId) {
  for (const char* ok : {"0123456789abcdef", "A-b_9", "x"}) EXPECT_TRUE(validFolderId(ok)) << ok;
  EXPECT_TRUE(validFolderId(std::string(64, 'a')));
  EXPECT_FALSE(validFolderId(std::string(65, 'a')));
  for (const char* bad : {"", ".", "..", "a/b", "a.b", "a b", "a\\b", "é"}) EXPECT_FALSE(validFolderId(bad)) << bad;
}

struct LabelCase {
  std::string in, want;
};

TEST(Names, CleanLabel) {
  // Each of the nine reserved characters becomes an underscore, control characters vanish, and a
  // bad byte becomes U+FFFD. White space and dots are trimmed from both ends together, Unicode
  // spaces included, and an empty result becomes "Shared folder". The limit is 120 bytes without
  // splitting a character: 119 letters and a two-byte one make 121, so 119 remain. The literal
  // "a\xFF" "b" is in two parts because the hex escape would otherwise take in the b.
  const LabelCase cases[] = {
      {"a/b:c", "a_b_c"},
      {" . Photos . ", "Photos"},
      {"...", "Shared folder"},
      {"", "Shared folder"},
      {"a\tb", "ab"},
      {"\"*/:<>?\\|", "_________"},
      {"  Photos\n", "Photos"},
      {"\xC2\xA0 .x. \xC2\xA0", "x"},
      // Dots hidden inside white space must not survive as "..".
      {"\xE3\x80\x80..\xE3\x80\x80", "Shared folder"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"Caf\xC3\xA9 \xE2\x80\x94 notes", "Caf\xC3\xA9 \xE2\x80\x94 notes"},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + "\xC3\xA9", std::string(119, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << "label " << testing::PrintToString(c.in);
}

TEST(Names, CleanLabelFollowsTheOneLabelRule) {
  for (const auto& c : test::labelRuleCases()) EXPECT_EQ(cleanLabel(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Paths, HomeDirPrefersSnapRealHome) {
  {
    ScopedEnv snap("SNAP_REAL_HOME", "/snap/real"), home("HOME", "/home/u");
    EXPECT_EQ(HomeDir().value(), "/snap/real");
  }
  {
    // An empty variable counts as unset, so HOME is used.
    ScopedEnv snap("SNAP_REAL_HOME", ""), home("HOME", "/home/u");
    EXPECT_EQ(HomeDir().value(), "/home/u");
  }
  {
    ScopedEnv snap("SNAP_REAL_HOME", nullptr), home("HOME", "");
    // With neither variable usable the call fails instead of returning an empty path.
    EXPECT_FALSE(HomeDir());
  }
}

struct RelCase {
  std::string path, want;
};

// The result is empty for the home folder itself, for anything outside it, and for paths that are
// not absolute. Paths are normalised first, so "/home/u/../u/Music" still lies inside, and
// "..notes" is an ordinary name, not a step upwards.
TEST(Paths, HomeRel) {
  ScopedEnv snap("SNAP_REAL_HOME", nullptr), home("HOME", "/home/u");
  const RelCase cases[] = {
      {"/home/u", ""},
      {"/home/u/", ""},
      {"/home/other", ""},
      {"/home", ""},
      {"/", ""},
      {"/home/u/Documents/Work", "Documents/Work"},
      {"/home/u/./Documents//Work/", "Documents/Work"},
      {"/home/u/../u/Music", "Music"},
      {"/home/u/..notes", "..notes"},
      {"relative/path", ""},
      {"source:Photos", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(homeRel(c.path), c.want) << "path " << c.path;

  // Shadows the HOME set above until the end of the test.
  ScopedEnv noHome("HOME", "");
  EXPECT_EQ(homeRel("/home/u/Documents"), "");
}

struct JoinCase {
  std::string label, rel, want;
};

// The other device's relative path is used under the home folder only if it is plain. When it is
// empty, absolute, has "." or ".." parts, or has a part starting with a dot, the cleaned label is
// used instead, so "a/b" with "a/./b" gives "a_b". A dot inside a name, as in "Work.old", is fine.
TEST(Paths, DefaultJoinPath) {
  ScopedEnv snap("SNAP_REAL_HOME", nullptr), home("HOME", "/home/u");
  const JoinCase cases[] = {
      {"Photos", "Pictures/Photos", "/home/u/Pictures/Photos"},
      {"Photos", "", "/home/u/Photos"},
      {"Photos", "../etc", "/home/u/Photos"},
      {"Photos", "a/../../b", "/home/u/Photos"},
      {"Photos", "/etc", "/home/u/Photos"},
      {"a/b", "a/./b", "/home/u/a_b"},
      {"...", "", "/home/u/Shared folder"},
      // Settings, keys and start-up entries: never where another device says.
      {"Keys", ".ssh", "/home/u/Keys"},
      {"Start", ".config/autostart", "/home/u/Start"},
      {"Rings", "Documents/.gnupg", "/home/u/Rings"},
      {"Local", ".local/share/applications", "/home/u/Local"},
      {"Dots", "..notes", "/home/u/Dots"},
      {".ssh", ".ssh", "/home/u/ssh"},
      {"Work", "Documents/Work.old", "/home/u/Documents/Work.old"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultJoinPath(c.label, c.rel), c.want) << c.label << " / " << c.rel;

  ScopedEnv noHome("HOME", "");
  // Without a home folder only the cleaned label is left, as a relative path.
  EXPECT_EQ(defaultJoinPath("Photos", ""), "Photos");
}

// Both maps give a directory's whole content, file name to text.
struct MigrateCase {
  const char* name;
  std::map<std::string, std::string> before, after;
};

// The bare name, ".1" and ".old" are each moved on their own, and only when the new name is free,
// so no existing log is overwritten.
TEST(Logs, MigrateLog) {
  const MigrateCase cases[] = {
      {"all three move",
       {{"tandex.log", "a"}, {"tandex.log.1", "b"}, {"tandex.log.old", "c"}},
       {{"tandrelle.log", "a"}, {"tandrelle.log.1", "b"}, {"tandrelle.log.old", "c"}}},
      {"both present: both stay",
       {{"tandex.log", "old"}, {"tandrelle.log", "new"}},
       {{"tandex.log", "old"}, {"tandrelle.log", "new"}}},
      {"each suffix on its own",
       {{"tandex.log", "a"}, {"tandex.log.old", "c"}, {"tandrelle.log.old", "n"}},
       {{"tandrelle.log", "a"}, {"tandex.log.old", "c"}, {"tandrelle.log.old", "n"}}},
      {"other suffixes stay", {{"tandex.log.2", "x"}}, {{"tandex.log.2", "x"}}},
      {"nothing to move", {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.before) writeText(dir.sub(name), text);
    MigrateLog(dir.path());
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(dir.path()))
      got[e.path().filename().string()] = readText(e.path().string());
    // Comparing the whole directory also catches files that were lost or added.
    EXPECT_EQ(got, c.after) << c.name;
  }
  TempDir dir;
  MigrateLog(dir.sub("missing"));  // no data directory: nothing happens
  // Moving logs must not create the data directory as a side effect.
  EXPECT_FALSE(fs::exists(dir.sub("missing")));
}
