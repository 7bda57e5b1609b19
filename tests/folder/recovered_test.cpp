// Recovered files: the trash listed with names, stamps, sizes and expiry;
// restoring under a free name without replacing anything (also when the
// move has to copy); deleting only inside the trash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"
#include "core/folder/recovered.h"
#include "core/folder/trash.h"
#include "tests/support/cabi_call.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// A helper moves files into a data directory's trash, and the tests then list, restore or delete
// them in two ways: by calling Recovered and RestoreRecovered on a bare data directory, or by
// sending JSON calls to an open core. Either way a row's path from the listing is the handle
// passed to the next step. The direct tests can use a fixed old stamp, while those with a core
// need a recent one, because the core prunes when it opens. Time zone, resource limit and signal
// handling belong to the whole process, so they are put back after use.
const std::string kStamp = "2025-03-01 14-05-09";
constexpr int64_t kStampMs = 1'740'827'109'000;  // that stamp read at UTC+3
// 30 * 86,400,000. The product is beyond a 32-bit int, whose largest value is 2,147,483,647.
constexpr int64_t kThirtyDaysMs = 2'592'000'000;

// Local time is UTC+3 for these tests, so stamps read to known instants.
std::optional<std::string> savedZone;
// The int exists so that the call runs while the program's static objects are set up. savedZone is
// declared above it because objects in one source file are initialised in order of declaration.
const int kZone = aroundTestsOf(
    __FILE__,
    [] {
      const char* tz = getenv("TZ");
      // An unset TZ and an empty one are different settings, so the old value is kept as an
      // optional and nullopt later leads to unsetenv.
      savedZone = tz ? std::optional<std::string>(tz) : std::nullopt;
      // POSIX writes the offset as what must be added to local time to get UTC, so -3 means three
      // hours ahead: 14:05:09 here is 11:05:09 UTC.
      setenv("TZ", "XYZ-3", 1);
      tzset();
    },
    [] {
      if (savedZone) setenv("TZ", savedZone->c_str(), 1);
      else unsetenv("TZ");
      tzset();
    });

// Moves a file with this content into dataDir's trash at <folderId>/<dir>,
// the way a replaced or deleted file gets there.
void trash(const std::string& dataDir, const std::string& folderId, const std::string& dir, const std::string& leaf,
           const std::string& content, const std::string& stamp = kStamp) {
  // The file is first written under its plain name in a scratch directory, because moveToTrash
  // works on a leaf between two open directories and puts the stamp into the name itself.
  TempDir scratch;
  writeText(scratch.sub(leaf), content);
  std::string to = joinPath(joinPath(dataDir + "/trash", folderId), dir);
  ASSERT_TRUE(mkdirAll(to));
  UniqueFd src(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed ASSERT returns from this helper alone. The calling test carries on, and would then
  // fail at its listing as well.
  ASSERT_TRUE(moveToTrash(src.get(), leaf, dst.get(), stamp));
}

// A stamp the open core's trash pruning keeps (it prunes at start).
std::string recentStamp() { return trashStamp(std::chrono::system_clock::now() - std::chrono::hours(1)); }

// An open core on dataDir whose configuration syncs these folders.
struct Core {
  // The first open makes config.json, and the core is closed again before the file is edited. The
  // second open then reads the folder list. EXPECT is used throughout because a fatal assertion
  // cannot return from a constructor.
  Core(const std::string& dataDir, const std::vector<Folder>& folders) {
    char* r = tdx_open(dataDir.c_str(), R"({"no_listen":true})");
    EXPECT_EQ(std::string(r ? r : ""), "");
    tdx_free(r);
    tdx_close();
    // The file is parsed and written back with just "folders" replaced, so the other settings from
    // the first open survive.
    auto cfg = parseJson(readText(dataDir + "/config.json"));
    EXPECT_TRUE(cfg);
    Json list = Json::array();
    for (const Folder& f : folders) list.push_back(f.toJson());
    (*cfg)["folders"] = list;
    writeText(dataDir + "/config.json", dumpJson(*cfg));
    r = tdx_open(dataDir.c_str(), R"({"no_listen":true})");
    EXPECT_EQ(std::string(r ? r : ""), "");
    tdx_free(r);
  }
  // The tests declare their Core after the TempDir, so it is destroyed first and the core is
  // closed before its data directory is removed.
  ~Core() { tdx_close(); }
};

// The listed file whose rel is this, or null.
Json rowFor(const std::string& rel) {
  // An empty trash gives null instead of an empty array, hence the check before the loop. Where
  // several rows share a rel, such as two versions of one file, the first one listed is returned.
  Json list = call("recovered")["result"];
  if (list.is_array())
    for (const Json& row : list)
      if (jstr(row, "rel") == rel) return row;
  return nullptr;
}

}  // namespace

// Covers how a row is derived from a file's place and name in the trash. The first directory gives
// the folder, the path below it gives rel, and the stamp in the file name gives the time and is
// taken out of the shown name.
TEST(RecoveredList, NamesStampsSizesAndExpiry) {
  TempDir tmp;
  std::string data = tmp.sub("data");
  EXPECT_TRUE(Recovered(data, {}).empty());  // no trash directory at all
  EXPECT_TRUE(recoveredJson({}).is_null());

  trash(data, "f1", "docs", "report.pdf", "first");
  trash(data, "f1", "docs", "report.pdf", "second!");  // the same second: counter 2
  trash(data, "f1", "", ".profile", "p", "2025-03-01 14-05-10");
  trash(data, "f1", "", "Makefile", "m", "2025-03-01 14-05-08");
  trash(data, "gone", "", "old.txt", "o", "2025-02-01 00-00-00");
  writeText(data + "/trash/f1/docs/plain.txt", "by hand");  // no stamp: its own time
  // setMtime takes nanoseconds and rows carry milliseconds, so the expected time is this number
  // without its last six digits.
  setMtime(data + "/trash/f1/docs/plain.txt", 1'700'000'000'123'000'000);
  // The whole file name stays as the shown name here, yet the time is still read from the stamp,
  // as the expected row with kStampMs shows.
  writeText(data + "/trash/f1/ (2025-03-01 14-05-09)", "x");  // the stamp would leave no name
  writeText(data + "/trash/stray.txt", "not in a folder's trash");
  // The link points at the directory that holds the data directory itself, so a walk that followed
  // it would come back to the same trash.
  fs::create_directory_symlink(tmp.path(), data + "/trash/f1/link");  // never followed

  std::vector<RecoveredFile> rows = Recovered(data, {Folder{"f1", "Work", tmp.sub("Work"), "", false}});
  struct Want { std::string rel, name, folder; int64_t when, size; };
  // Newest first. The three rows at kStampMs are ordered by size, 1, 5, 7, to match the sort
  // below; 5 and 7 are the lengths of "first" and "second!".
  std::vector<Want> want = {
      {".profile", ".profile", "Work", kStampMs + 1000, 1},
      {" (2025-03-01 14-05-09)", " (2025-03-01 14-05-09)", "Work", kStampMs, 1},
      {"docs/report.pdf", "report.pdf", "Work", kStampMs, 5},
      {"docs/report.pdf", "report.pdf", "Work", kStampMs, 7},
      {"Makefile", "Makefile", "Work", kStampMs - 1000, 1},
      {"old.txt", "old.txt", "A folder no longer synced", 1'738'357'200'000, 1},
      {"docs/plain.txt", "plain.txt", "Work", 1'700'000'000'123, 7},
  };
  ASSERT_EQ(rows.size(), want.size() + 1);  // and the link itself, which is not a directory
  // The link's row has a time and size the test does not set, so it is counted above and then
  // dropped before the rows are compared by position.
  std::erase_if(rows, [](const RecoveredFile& r) { return r.rel == "link"; });
  // Equal times come in no fixed order: compare those as a set of sizes.
  std::sort(rows.begin(), rows.end(), [](const RecoveredFile& a, const RecoveredFile& b) {
    return a.when != b.when ? a.when > b.when : a.size < b.size;
  });
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].rel);
    EXPECT_EQ(rows[k].rel, want[k].rel);
    EXPECT_EQ(rows[k].name, want[k].name);
    EXPECT_EQ(rows[k].folder, want[k].folder);
    EXPECT_EQ(rows[k].when, want[k].when);
    EXPECT_EQ(rows[k].size, want[k].size);
    EXPECT_EQ(rows[k].expires, want[k].when + kThirtyDaysMs);
  }
  // Row 2 is the five-byte "first", which came before the second copy and so has no counter in its
  // path. Comparing the dumped text also fixes the order of the keys. Here expires is
  // 1740827109000 + 2592000000.
  EXPECT_EQ(dumpJson(rows[2].toJson()),
            R"({"path":")" + data + R"(/trash/f1/docs/report (2025-03-01 14-05-09).pdf","folder":"Work",)"
            R"("folder_id":"f1","rel":"docs/report.pdf","name":"report.pdf","when":1740827109000,"size":5,)"
            R"("expires":1743419109000})");
  EXPECT_EQ(rows[5].folderId, "gone");
}

// Goes through the core's calls. The trash and the current files are put in place before the core
// opens, with f1 configured and f2 left out so that its file has nowhere to go back to.
TEST(RecoveredRestore, FreeNamesNewDirectoriesAndRefusals) {
  TempDir tmp;
  std::string data = tmp.sub("data"), work = tmp.sub("Work");
  writeText(work + "/docs/report.pdf", "current");
  writeText(work + "/Makefile", "current make");
  for (int k = 0; k < 3; ++k) trash(data, "f1", "docs", "report.pdf", "old " + std::to_string(k), recentStamp());
  trash(data, "f1", "", "Makefile", "old make", recentStamp());
  trash(data, "f1", "gone/deeper", "notes.txt", "notes", recentStamp());
  trash(data, "f2", "", "elsewhere.txt", "e", recentStamp());
  Core core(data, {Folder{"f1", "Work", work, "", false}});

  Json empty = call("recovered");
  ASSERT_TRUE(empty["result"].is_array());
  std::vector<std::string> reports;
  // The three paths are gathered before anything is restored, so later steps do not depend on how
  // the listing changes.
  for (const Json& row : empty["result"])
    if (jstr(row, "rel") == "docs/report.pdf") reports.push_back(jstr(row, "path"));
  ASSERT_EQ(reports.size(), 3u);

  // Each restore of report.pdf takes the next free name; nothing is replaced.
  std::vector<std::string> names = {"report (recovered).pdf", "report (recovered 2).pdf", "report (recovered 3).pdf"};
  for (size_t k = 0; k < reports.size(); ++k) {
    Json r = call("restore_recovered", {{"path", reports[k]}});
    ASSERT_TRUE(jbool(r, "ok")) << dumpJson(r);
    EXPECT_EQ(r["result"], Json({{"path", work + "/docs/" + names[k]}}));
    EXPECT_FALSE(fs::exists(reports[k]));
  }
  EXPECT_EQ(readText(work + "/docs/report.pdf"), "current");
  // The three copies have nearly the same time and may be listed in any order, so which one got
  // which name is not known. The contents are joined and each old text is looked for in the whole.
  std::string restored;
  for (const std::string& n : names) restored += readText(work + "/docs/" + n) + ";";
  EXPECT_TRUE(restored.find("old 0") != std::string::npos && restored.find("old 1") != std::string::npos &&
              restored.find("old 2") != std::string::npos) << restored;

  // No extension: " (recovered)" goes at the end.
  Json make = call("restore_recovered", {{"path", jstr(rowFor("Makefile"), "path")}});
  EXPECT_EQ(make["result"]["path"], work + "/Makefile (recovered)");
  EXPECT_EQ(readText(work + "/Makefile (recovered)"), "old make");
  EXPECT_EQ(readText(work + "/Makefile"), "current make");

  // A directory deleted since is made again.
  Json notes = call("restore_recovered", {{"path", jstr(rowFor("gone/deeper/notes.txt"), "path")}});
  EXPECT_EQ(notes["result"]["path"], work + "/gone/deeper/notes.txt");
  EXPECT_EQ(readText(work + "/gone/deeper/notes.txt"), "notes");

  std::string other = jstr(rowFor("elsewhere.txt"), "path");
  struct Refusal { std::string path, error; };
  // One message covers an empty path, a file already taken out, a file outside the trash and a
  // trash spelled in other case. The last path is a real trash file, refused because f2 is not
  // configured, and it must stay where it is.
  for (const Refusal& c : {Refusal{"", "That recovered file is no longer there."},
                           Refusal{reports[0], "That recovered file is no longer there."},  // restored already
                           Refusal{work + "/docs/report.pdf", "That recovered file is no longer there."},
                           Refusal{data + "/Trash/f2/" + fs::path(other).filename().string(),
                                   "That recovered file is no longer there."},
                           Refusal{other, "Its folder is no longer synced on this device."}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorOf(call("restore_recovered", {{"path", c.path}})), c.error);
  }
  EXPECT_TRUE(fs::exists(other));
}

TEST(RecoveredRestore, LinksInTheFolderAreNotFollowed) {
  TempDir tmp;
  std::string data = tmp.sub("data"), work = tmp.sub("Work"), outside = tmp.sub("outside");
  fs::create_directories(outside);
  fs::create_directories(work);
  // The trashed file belongs in docs, which is now a link out of the folder. Following it would
  // write to a place that is not synced, so the restore has to fail with ELOOP and leave the file
  // in the trash.
  fs::create_directory_symlink(outside, work + "/docs");
  trash(data, "f1", "docs", "report.pdf", "old");
  std::vector<Folder> folders = {Folder{"f1", "Work", work, "", false}};
  std::string path = Recovered(data, folders).at(0).path;
  auto r = RestoreRecovered(data, folders, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ELOOP) << r.error().text();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(path));

  // A folder whose own root is gone is not made again for one file.
  fs::remove_all(work);
  EXPECT_FALSE(RestoreRecovered(data, folders, path));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(path));
}

// The folder lies on another file system than the trash, so the rename fails
// and the file is copied.
class CopyRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat shm{}, tmpSt{};
    // A rename works within one file system, which st_dev identifies. If both directories are on
    // the same one, the copy would never be reached and the tests would prove nothing, so they are
    // skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(fs::temp_directory_path().c_str(), &tmpSt) != 0 ||
        shm.st_dev == tmpSt.st_dev)
      GTEST_SKIP() << "needs /dev/shm and the temporary folder on two file systems";
    work_ = "/dev/shm/tdxrecovered-XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so the folder list is built after it,
    // from the final name.
    ASSERT_TRUE(mkdtemp(work_.data()));
    folders_ = {Folder{"f1", "Work", work_, "", false}};
  }
  void TearDown() override {
    // TearDown also runs after a skip, when work_ has not been set.
    if (!work_.empty()) fs::remove_all(work_);
  }
  // Declared before data_, whose initialiser uses it.
  TempDir tmp_;
  std::string data_ = tmp_.sub("data");
  std::string work_;
  std::vector<Folder> folders_;
};

TEST_F(CopyRestore, CopiesUnderAFreeNameAndEmptiesTheTrash) {
  writeText(work_ + "/docs/report.pdf", "current");
  writeText(work_ + "/docs/report (recovered).pdf", "restored before");
  std::string big(300'000, 'b');
  trash(data_, "f1", "docs", "report.pdf", big);
  std::string path = Recovered(data_, folders_).at(0).path;
  auto r = RestoreRecovered(data_, folders_, path);
  ASSERT_TRUE(r) << r.error().text();
  // The plain name and "(recovered)" are both taken, so the counter starts at 2.
  EXPECT_EQ(*r, work_ + "/docs/report (recovered 2).pdf");
  EXPECT_EQ(readText(*r), big);
  EXPECT_EQ(readText(work_ + "/docs/report.pdf"), "current");
  EXPECT_EQ(readText(work_ + "/docs/report (recovered).pdf"), "restored before");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Recovered(data_, folders_).empty());
}

TEST_F(CopyRestore, AFailedCopyLeavesNothingBehind) {
  trash(data_, "f1", "", "big.bin", std::string(300'000, 'b'));
  std::string path = Recovered(data_, folders_).at(0).path;
  // Writes beyond 64 KiB fail with EFBIG (also for root); the signal that
  // would end the process is ignored for the call.
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  // Copied from the old limits so that the hard limit is unchanged. Lowering that as well would
  // keep an unprivileged process from raising the soft limit again.
  struct rlimit small = old;
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = RestoreRecovered(data_, folders_, path);
  // Limit and signal are put back before the first assertion, since a failing ASSERT returns at
  // once and would leave later tests unable to write large files.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), EFBIG) << r.error().text();
  // The part already copied must be gone under any name, and the trash must still have the full
  // 300,000 bytes.
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_EQ(fs::file_size(path), 300'000u);
}

TEST(RecoveredDelete, OnlyInsideTheTrashExactly) {
  TempDir tmp;
  std::string data = tmp.sub("data"), work = tmp.sub("Work");
  trash(data, "f1", "docs", "report.pdf", "old", recentStamp());
  trash(data, "f1", "", "keep.txt", "keep", recentStamp());
  writeText(data + "/Trash/f1/keep.txt", "a trash in other case is another place");
  writeText(tmp.sub("outside/victim.txt"), "v");
  fs::create_directory_symlink(tmp.sub("outside"), data + "/trash/f1/link");
  Core core(data, {Folder{"f1", "Work", work, "", false}});
  // Takes up whatever opening the core announced, until a wait returns something other than 1.
  // Otherwise the wait after the delete could be answered by an earlier event.
  while (tdx_wait(100) == 1) {
  }

  std::string report = jstr(rowFor("docs/report.pdf"), "path");
  ASSERT_FALSE(report.empty());
  ASSERT_TRUE(jbool(call("delete_recovered", {{"path", report}}), "ok"));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(rowFor("docs/report.pdf").is_null());
  EXPECT_EQ(tdx_wait(2000), 1);  // the host hears of it

  struct Refusal { std::string path, error; };
  // The ".." path begins with the trash's name but leads to config.json. The path through the link
  // is inside the trash as text, so it gets past that check and is stopped when the link is
  // opened.
  for (const Refusal& c : {Refusal{data + "/Trash/f1/keep.txt", "not a recovered file"},
                           Refusal{data + "/trash/../config.json", "not a recovered file"},
                           Refusal{tmp.sub("outside/victim.txt"), "not a recovered file"},
                           Refusal{"", "not a recovered file"},
                           Refusal{data + "/trash/f1/link/victim.txt",
                                   "open " + data + "/trash/f1/link: Too many levels of symbolic links"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorOf(call("delete_recovered", {{"path", c.path}})), c.error);
  }
  EXPECT_TRUE(fs::exists(data + "/Trash/f1/keep.txt"));
  EXPECT_TRUE(fs::exists(data + "/config.json"));
  EXPECT_TRUE(fs::exists(tmp.sub("outside/victim.txt")));
  EXPECT_FALSE(rowFor("keep.txt").is_null());

  // A directory goes only when empty.
  EXPECT_NE(errorOf(call("delete_recovered", {{"path", data + "/trash/f1"}})).find("Directory not empty"),
            std::string::npos);
  // docs has been empty since the report was deleted above, whereas f1 still holds keep.txt and
  // the link.
  ASSERT_TRUE(jbool(call("delete_recovered", {{"path", data + "/trash/f1/docs"}}), "ok"));
  EXPECT_FALSE(fs::exists(data + "/trash/f1/docs"));
}

// The snapshot's count may lag behind changes made directly on disk, so the test lists again
// before it reads the count: 1 at the start, 10 after ten files come and one goes, 0 once the rest
// are removed.
TEST(RecoveredCount, FollowsTheTrashAtEachListing) {
  TempDir tmp;
  std::string data = tmp.sub("data"), work = tmp.sub("Work");
  trash(data, "f1", "docs", "a.txt", "a", recentStamp());
  Core core(data, {Folder{"f1", "Work", work, "", false}});
  auto shown = [] { return jint(call("snapshot")["result"], "recovered"); };
  EXPECT_EQ(shown(), 1);

  // Files put into the trash and taken out of it by anything but the core.
  for (int i = 0; i < 10; ++i) trash(data, "f1", "more", "n" + std::to_string(i) + ".txt", "n", recentStamp());
  // rowFor makes a listing of its own while the trash holds eleven files. The one after the
  // removal must bring the count down to ten.
  std::string first = jstr(rowFor("docs/a.txt"), "path");
  ASSERT_FALSE(first.empty());
  fs::remove(first);
  Json list = call("recovered")["result"];
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(shown(), 10);

  fs::remove_all(data + "/trash/f1/more");
  EXPECT_TRUE(call("recovered")["result"].is_null());
  EXPECT_EQ(shown(), 0);
}
