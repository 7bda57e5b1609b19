// Folder-choice safety: the refusals with HOME in a temporary folder, the
// size estimate's limits and the contents note.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/folder/safety.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// HOME pointed at a temporary folder for one test.
class HomeIn {
 public:
  // The old values are copied into strings because setenv may invalidate what getenv returned.
  // SNAP_REAL_HOME, which snap sets to the user's real home, is cleared so that it cannot compete
  // with the temporary one.
  explicit HomeIn(const std::string& home) {
    if (const char* h = getenv("HOME")) old_ = h;
    if (const char* s = getenv("SNAP_REAL_HOME")) snap_ = s;
    setenv("HOME", home.c_str(), 1);
    unsetenv("SNAP_REAL_HOME");
  }
  ~HomeIn() {
    setenv("HOME", old_.c_str(), 1);
    if (!snap_.empty()) setenv("SNAP_REAL_HOME", snap_.c_str(), 1);
  }

 private:
  std::string old_, snap_;
};

// A clock that moves one second each time it is read.
class SteppingClock : public Clock {
 public:
  // Time depends on the number of reads and not on real time: the first gives start + 1 s, the
  // tenth start + 10 s. A time limit is therefore reached after a fixed number of reads, however
  // fast the machine is.
  Mono mono() const override { return start_ + std::chrono::seconds(++reads_); }
  bool fake() const override { return true; }

 private:
  Mono start_ = std::chrono::steady_clock::now();
  // Mutable because mono() is const and still has to count.
  mutable int reads_ = 0;
};

}  // namespace

// Several rules can apply to one path, and the expected text shows which comes first. The home
// folder also holds the data directory and Library, yet it gets the message about the home folder.
TEST(CheckPath, RefusalsInOrder) {
  TempDir tmp;
  std::string home = tmp.sub("home");
  fs::create_directories(home + "/Documents");
  fs::create_directories(home + "/Library/Caches");
  writeText(home + "/notes.txt", "n");
  HomeIn env(home);
  // The data directory is never created here, so the refusals for it come from comparing paths.
  // Its place in Documents makes Documents itself a refused choice.
  std::string data = home + "/Documents/TandrelleData";
  const std::string drive = "A whole drive cannot be synced. Choose a folder inside it.";
  const std::string wholeHome =
      "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  const std::string ours = "That folder holds Tandrelle data and cannot be synced.";
  auto sys = [](const std::string& f) { return "System and application folders cannot be synced (" + f + ")."; };
  struct Case { std::string path; std::string want; };
  // Paths are cleaned first, so "/a/.." is the drive, and "/USR/local" is refused under the list's
  // own spelling, "/usr". A folder that does not exist yet, like Pictures, is accepted. The NUL
  // case gives its length, 7, because a string built from the bare literal would end at the NUL.
  for (const Case& c : std::vector<Case>{
           {"", "No folder was chosen."},
           {"Documents", "The folder must be a full path."},
           {"/", drive},
           {"//", drive},
           {"/a/..", drive},
           {home, wholeHome},
           {home + "/", wholeHome},
           {data, ours},
           {data + "/inside", ours},
           {home + "/Documents", ours},  // holds the data directory
           {home + "/Library", sys(home + "/Library")},
           {home + "/Library/Caches", sys(home + "/Library")},
           {"/usr/share", sys("/usr")},
           {"/USR/local", sys("/usr")},
           {"/etc", sys("/etc")},
           {"/proc/self", sys("/proc")},
           {"/Applications", sys("/Applications")},
           {home + "/notes.txt", "That is a file, not a folder."},
           {home + "/Pictures", ""},
           {"/Volumes/Drive/Photos", ""},
           {tmp.sub("elsewhere/new"), ""},
           // Every system call would stop at the NUL and act on what precedes it.
           {std::string("/etc\0/x", 7), "The folder must be a full path."},
           {data + std::string(1, '\0'), "The folder must be a full path."},
       })
    EXPECT_EQ(checkPath(CleanPath(c.path), data), c.want) << c.path;
  // The home folder in other case is no longer the home folder, but it holds
  // the home folder's Library.
  std::string upper = home;
  for (auto& ch : upper) ch = char(toupper(ch));
  EXPECT_EQ(checkPath(CleanPath(upper), ""), sys(home + "/Library"));
  auto list = systemFolders();
  // Fatal, since the next lines index into the list.
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[7], home + "/Library");
  EXPECT_EQ(list[8], "/etc");
}

TEST(CheckPath, RefusesSettingsKeysAndCachesOfTheUser) {
  TempDir tmp;
  std::string home = tmp.sub("home");
  HomeIn env(home);
  std::string elsewhere = tmp.sub("xdg");
  struct Var { const char* name; std::string value; };
  // Three variables point outside the home folder, to show that the places they name are refused
  // in addition to the usual ones: .config in the home folder stays refused while XDG_CONFIG_HOME
  // is set.
  std::vector<Var> vars = {{"XDG_CONFIG_HOME", elsewhere + "/config"},
                           {"XDG_DATA_HOME", elsewhere + "/data"},
                           {"XDG_STATE_HOME", elsewhere + "/state"},
                           {"XDG_CACHE_HOME", "relative/cache"}};  // not absolute: ignored
  // Keeps nullopt for a variable that was unset, so the loop at the end can remove it again
  // instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved;
  for (const Var& v : vars) {
    const char* old = getenv(v.name);
    saved[v.name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(v.name, v.value.c_str(), 1);
  }
  auto sys = [](const std::string& f) { return "System and application folders cannot be synced (" + f + ")."; };
  struct Case { std::string path; std::string want; };
  // A folder is refused when it is, lies in, or holds a protected one; "elsewhere" holds three and
  // the message names the config one. A longer name such as .sshkeys, or a .config below
  // Documents, does not match. The relative cache value protects nothing, while .cache in the home
  // folder is still refused.
  for (const Case& c : std::vector<Case>{
           {home + "/.ssh", sys(home + "/.ssh")},
           {home + "/.SSH/", sys(home + "/.ssh")},
           {home + "/.gnupg/private-keys-v1.d", sys(home + "/.gnupg")},
           {home + "/.config", sys(home + "/.config")},
           {home + "/.config/autostart", sys(home + "/.config")},
           {home + "/Documents/../.config/autostart", sys(home + "/.config")},
           {home + "/.local/share/applications", sys(home + "/.local")},
           {home + "/.local/state", sys(home + "/.local")},
           {home + "/.cache/thumbnails", sys(home + "/.cache")},
           {elsewhere + "/config/autostart", sys(elsewhere + "/config")},
           {elsewhere + "/data", sys(elsewhere + "/data")},
           {elsewhere + "/state/x", sys(elsewhere + "/state")},
           {elsewhere, sys(elsewhere + "/config")},  // holds one
           {home + "/relative/cache", ""},
           {home + "/.sshkeys", ""},
           {home + "/Documents/.config", ""},
           {home + "/config", ""},
           {elsewhere + "/configs", ""},
       })
    EXPECT_EQ(checkPath(CleanPath(c.path), ""), c.want) << c.path;
  // The checks above are EXPECTs, which do not return early, so this loop is reached even when a
  // case fails.
  for (const auto& [name, value] : saved)
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

TEST(CheckPath, SameOrInside) {
  EXPECT_TRUE(sameOrInside("/a/b", "/A/B/"));
  EXPECT_TRUE(sameOrInside("/a/b", "/a/b/c"));
  // A shared beginning is not enough: the match has to end at a path separator.
  EXPECT_FALSE(sameOrInside("/a/b", "/a/bc"));
  // The root already ends in a slash, so it needs its own case; appending another would match
  // nothing.
  EXPECT_TRUE(sameOrInside("/", "/anything"));
  EXPECT_TRUE(sameOrInside("/a/x/../b", "/a/b/c"));
  // The first path is the container, so the order of the arguments matters.
  EXPECT_FALSE(sameOrInside("/a/b/c", "/a/b"));
  // Deleting from the trash: case counts.
  EXPECT_TRUE(sameOrInsideExactly("/data/trash", "/data/trash/f1/x"));
  EXPECT_FALSE(sameOrInsideExactly("/data/trash", "/data/Trash/f1/x"));
  EXPECT_FALSE(sameOrInsideExactly("/data/trash", "/data/trash/../config.json"));
  EXPECT_TRUE(sameOrInsideExactly("/", "/x"));
}

TEST(SizeUp, LimitsAndSkippedDirectories) {
  TempDir tmp;
  SizeLimits ten;
  ten.maxFiles = 10;
  // Nine files count and the five in node_modules do not, which leaves the total one below the
  // limit of ten. Had they counted, fourteen would have brought the warning.
  for (int i = 0; i < 9; ++i) writeText(tmp.sub("d/f" + std::to_string(i)), "x");
  for (int i = 0; i < 5; ++i) writeText(tmp.sub("d/node_modules/m" + std::to_string(i)), "x");
  EXPECT_EQ(sizeUp(tmp.sub("d"), ten), "");
  // The tenth counted file. Reaching the limit is enough for the warning.
  writeText(tmp.sub("d/sub/f9"), "x");
  EXPECT_EQ(sizeUp(tmp.sub("d"), ten),
            "This folder has more than 10 files. Syncing it will take a long time and use a lot of space on every "
            "machine.");
  // 50 GiB in one sparse file, with the default limits.
  int fd = ::open(tmp.sub("big/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  // O_CREAT makes a file but not its directory, so if the first open fails the directory is made
  // and the open tried again.
  if (fd < 0) {
    fs::create_directories(tmp.sub("big"));
    fd = ::open(tmp.sub("big/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  }
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing data, so the test needs no 50 GiB of disk. One byte
  // below 50 << 30 gives no warning and exactly that size does. The int64_t keeps the shift from
  // overflowing an int.
  ASSERT_EQ(ftruncate(fd, (int64_t(50) << 30) - 1), 0);
  EXPECT_EQ(sizeUp(tmp.sub("big")), "");
  ASSERT_EQ(ftruncate(fd, int64_t(50) << 30), 0);
  ::close(fd);
  EXPECT_EQ(sizeUp(tmp.sub("big")),
            "This folder is over 50 GB. Syncing it will take a long time and use a lot of space on every machine.");
  SteppingClock slow;
  SizeLimits hurried;
  // The other limits keep their defaults, so the ten small files in d are stopped by the clock
  // alone.
  hurried.clock = &slow;
  EXPECT_EQ(sizeUp(tmp.sub("d"), hurried),
            "This folder is very large (it took too long to count). Syncing it will take a long time and use a lot "
            "of space on every machine.");
  EXPECT_EQ(sizeUp(tmp.sub("d/node_modules"), ten), "");  // the folder's own name counts too
  EXPECT_EQ(sizeUp(tmp.sub("missing")), "");
}

TEST(DescribeContents, CountsEveryEntryOnce) {
  TempDir tmp;
  fs::create_directories(tmp.sub("empty"));
  EXPECT_EQ(describeContents(tmp.sub("empty")), "");
  EXPECT_EQ(describeContents(tmp.sub("missing")), "");
  // A hidden file counts as an item, and one item takes the singular wording.
  writeText(tmp.sub("one/.hidden"), "h");
  EXPECT_EQ(describeContents(tmp.sub("one")), "It already contains 1 item. It will be copied to your other devices too.");
  writeText(tmp.sub("many/a"), "a");
  writeText(tmp.sub("many/sub/deep"), "d");
  // The two items are "a" and "sub"; the file inside sub is not counted.
  EXPECT_EQ(describeContents(tmp.sub("many")),
            "It already contains 2 items. They will be copied to your other devices too.");
}

// The note before an add comes from one walk: the size warning when a limit
// is reached, else the count of what lies directly in the folder.
TEST(FolderNote, OneWalkGivesTheWarningOrTheContents) {
  TempDir tmp;
  fs::create_directories(tmp.sub("empty"));
  writeText(tmp.sub("one/.hidden"), "h");
  writeText(tmp.sub("many/a"), "a");
  writeText(tmp.sub("many/sub/deep"), "d");
  writeText(tmp.sub("many/.git/objects/x"), "g");  // not counted for size, but an item all the same
  // Twelve files under a single subdirectory: the contents note would speak of 1 item, but the
  // size warning takes its place.
  for (int i = 0; i < 12; ++i) writeText(tmp.sub("full/sub/f" + std::to_string(i)), "x");
  SizeLimits ten;
  ten.maxFiles = 10;
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"empty", ""},
      {"missing", ""},
      {"one", "It already contains 1 item. It will be copied to your other devices too."},
      {"many", "It already contains 3 items. They will be copied to your other devices too."},
      {"full", "This folder has more than 10 files. Syncing it will take a long time and use a lot of space on every "
               "machine."},
  };
  for (const auto& c : cases) {
    // The added "/./" checks that an untidy path gives the same note once CleanPath has been
    // applied.
    EXPECT_EQ(folderNote(CleanPath(tmp.sub(c.dir) + "/./"), ten), c.want) << c.dir;
    // The same words as the two notes it stands for.
    std::string apart = sizeUp(tmp.sub(c.dir), ten);
    if (apart.empty()) apart = describeContents(tmp.sub(c.dir));
    EXPECT_EQ(folderNote(CleanPath(tmp.sub(c.dir)), ten), apart) << c.dir;
  }
}
