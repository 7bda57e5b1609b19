// One table of requests and the answers the application relies on, run
// against whichever core this program links: the fake or the real one. Both
// builds run it, so the fake cannot drift from the core.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/client/core.h"
#include "app/client/records.h"

namespace tdx::app {
namespace {

// One row sends params to method. A non-null problem means the call must succeed and its
// FolderCheck carry exactly that text, where "" stands for a folder without a problem. Only when
// problem is null does error decide: null expects success, a text expects failure with that
// sentence.
struct Request {
  const char* method;
  Params params;
  const char* error;           // the core's sentence, or null for success
  const char* problem = nullptr;  // check_folder only
};

// The unknown method gets "not started" too, so a closed core answers before it looks at the
// method's name. Needs a process in which no core is open.
TEST(Requests, BeforeOpenEveryMethodIsNotStarted) {
  for (const char* method : {"snapshot", "recovered", "add_folder", "no_such_method"}) {
    auto r = Core::call<Nothing>(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message, "not started") << method;
  }
}

TEST(Requests, TheTable) {
  QTemporaryDir tmp;
  std::string data = tmp.path().toStdString() + "/data";
  std::string folder = tmp.path().toStdString() + "/Photos";
  QDir().mkpath(QString::fromStdString(folder));
  // Set before Core::open and cleared after the last call, so the core's whole life in this test
  // runs with it.
  setenv("TDX_NO_LISTEN", "1", 1);
  ASSERT_TRUE(Core::open(data, std::nullopt));

  auto first = Core::call<Snapshot>("snapshot");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->signedIn);
  EXPECT_FALSE(first->folders.has_value());
  EXPECT_EQ(first->updateMode(), "tell");
  EXPECT_FALSE(first->deviceId.empty());

  // The rows share one open core and run in order, so their effects add up. Removing an unknown id
  // succeeds and leaves "Photos" in place, and "  Study  " is stored without its blanks; the
  // snapshot after the loop checks both.
  const Request table[] = {
      {"no_such_method", {}, "unknown method no_such_method"},
      {"check_folder", {{"path", ""}}, nullptr, "No folder was chosen."},
      {"check_folder", {{"path", "relative/dir"}}, nullptr, "The folder must be a full path."},
      {"check_folder", {{"path", "/"}}, nullptr, "A whole drive cannot be synced. Choose a folder inside it."},
      {"check_folder", {{"path", folder}}, nullptr, ""},
      {"add_folder", {{"path", "relative/dir"}}, "The folder must be a full path."},
      {"add_folder", {{"path", folder}}, nullptr},
      {"remove_folder", {{"id", "not-a-folder"}}, nullptr},
      {"rename_device", {{"name", "   "}}, "Use a name of 1 to 64 characters."},
      {"rename_device", {{"name", std::string(65, 'x')}}, "Use a name of 1 to 64 characters."},
      {"rename_device", {{"name", "  Study  "}}, nullptr},
      {"restore_recovered", {{"path", folder + "/nothing"}}, "That recovered file is no longer there."},
      {"delete_recovered", {{"path", "/etc/hostname"}}, "not a recovered file"},
      {"cancel_sign_in", {}, nullptr},
  };
  for (const Request& r : table) {
    std::string what = std::string(r.method) + " " + (r.params.empty() ? "" : r.params.begin()->second);
    // Tests the pointer, not the text: a row with "" still takes this branch.
    if (r.problem) {
      auto check = Core::call<FolderCheck>(r.method, r.params);
      ASSERT_TRUE(check) << what;
      EXPECT_EQ(check->problem, r.problem) << what;
      continue;
    }
    auto reply = Core::call<Nothing>(r.method, r.params);
    if (r.error) {
      ASSERT_FALSE(reply) << what;
      EXPECT_EQ(reply.error().message, r.error) << what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is never asked
      // of a successful reply.
      EXPECT_TRUE(reply) << what << ": " << reply.error().message;
    }
  }

  auto after = Core::call<Snapshot>("snapshot");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->deviceName, "Study");
  ASSERT_EQ(after->folderList().size(), 1u);
  EXPECT_EQ(after->folderList()[0].path, folder);
  EXPECT_EQ(after->folderList()[0].label, "Photos");
  auto recovered = Core::call<RecoveredList>("recovered");
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "Unexpected reply to recovered.");

  Core::close();
  Core::close();  // harmless
  // After closing, calls fail just as they did before the first open.
  auto closed = Core::call<Snapshot>("snapshot");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "not started");
  unsetenv("TDX_NO_LISTEN");
}

}  // namespace
}  // namespace tdx::app
