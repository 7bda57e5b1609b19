// One table of requests and the answers the application relies on, run
// against whichever core this program links: the fake or the real one. Both
// builds run it, so the fake cannot drift from the core.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/client/core.h"
#include "app/client/records.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

// Sends a fixed list of requests through Core and compares each answer, down to the exact
// sentence, with the one the application expects. The two tests share one core and depend on their
// order: the first needs it not yet opened, while the second opens it, walks a table of Request
// rows, reads a snapshot to see what those rows left behind, and closes it. A row with `problem`
// set expects the call to succeed with the complaint inside its FolderCheck result. The other rows
// expect the sentence in `error`, or plain success when that is null.
struct Request {
  const char* method;
  Params params;
  const char* error;           // the core's sentence, or null for success
  const char* problem = nullptr;  // check_folder only
};

// Even no_such_method gets "not started" here, so the check for an open core comes before the
// method is looked up. Once the core is open, the table below gets "unknown method" for the same
// name.
TEST(Requests, BeforeOpenOnlyTheCrashRequestsAreAnswered) {
  for (const char* method : {"snapshot", "recovered", "add_folder", "no_such_method"}) {
    auto r = test::offMain([&] { return Core::call<Nothing>(method); });
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message, "not started") << method;
  }
  for (const char* method : {"crash_new", "crash_live"}) {
    auto r = test::offMain([&] { return Core::callJson(method, {}); });
    ASSERT_TRUE(r) << method << ": " << r.error().message;
    EXPECT_TRUE(r->contains("title") && r->contains("body")) << method;
  }
}

TEST(Requests, TheTable) {
  QTemporaryDir tmp;
  std::string data = tmp.path().toStdString() + "/data";
  std::string folder = tmp.path().toStdString() + "/Photos";
  QDir().mkpath(QString::fromStdString(folder));
  // Must be set before Core::open, which reads it and turns the value 1 into the no_listen option.
  setenv("TDX_NO_LISTEN", "1", 1);
  ASSERT_TRUE(test::offMain([&] { return Core::open(data, std::nullopt); }));

  auto first = test::offMain([&] { return Core::call<Snapshot>("snapshot"); });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->signedIn);
  // A fresh data directory gives no folder list at all, so the optional is empty instead of
  // holding an empty list.
  EXPECT_FALSE(first->folders.has_value());
  EXPECT_EQ(first->updateMode(), "tell");
  EXPECT_FALSE(first->deviceId.empty());

  // The rows run in order against one open core, and the checks after the loop depend on what they
  // change. A name of 65 characters is one past the limit, and one of blanks only counts as empty.
  // Removing an unknown folder, cancelling when no sign-in runs and signing out while signed out
  // all succeed.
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
      {"join_folder", {{"id", "not-offered"}, {"path", folder + "/Joined"}},
       "That folder is not offered by any device right now."},
      {"set_update_mode", {{"mode", "weekly"}}, "unknown update setting"},
      {"set_update_mode", {{"mode", "off"}}, nullptr},
      {"start_update_checks", {{"version", "0.1.0"}}, nullptr},
      {"sign_in", {{"provider", "nope"}}, "sign-in with nope is not set up in this build"},
      {"email_login", {{"email", "a@example.com"}, {"password", ""}}, "Enter your password."},
      {"email_reset", {{"email", "a@example.com"}, {"code", "123456"}, {"password", "short"}},
       "Use a password of at least 8 characters."},
      {"remove_device", {{"id", "another-device"}}, "Not signed in."},
      {"delete_account", {}, "Not signed in."},
      {"emails", {}, "Sign in to your Umbrek account first."},
      {"set_emails", {{"on", "true"}}, "Sign in to your Umbrek account first."},
      {"sign_out", {}, nullptr},
  };
  for (const Request& r : table) {
    std::string what = std::string(r.method) + " " + (r.params.empty() ? "" : r.params.begin()->second);
    // This tests the pointer, not the text: a row with "" still comes this way and expects a
    // folder without a problem.
    if (r.problem) {
      auto check = test::offMain([&] { return Core::call<FolderCheck>(r.method, r.params); });
      ASSERT_TRUE(check) << what;
      EXPECT_EQ(check->problem, r.problem) << what;
      continue;
    }
    // Nothing accepts whatever result comes with a success, so these rows check only that the
    // request was accepted.
    auto reply = test::offMain([&] { return Core::call<Nothing>(r.method, r.params); });
    if (r.error) {
      ASSERT_FALSE(reply) << what;
      EXPECT_EQ(reply.error().message, r.error) << what;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // reply that succeeded.
      EXPECT_TRUE(reply) << what << ": " << reply.error().message;
    }
  }

  auto nonce = test::offMain([&] { return Core::call<AppleNonce>("apple_nonce"); });
  ASSERT_TRUE(nonce) << nonce.error().message;
  EXPECT_EQ(nonce->nonce.size(), 43u);
  auto crash = test::offMain([&] { return Core::callJson("crash_new", {}); });
  ASSERT_TRUE(crash) << crash.error().message;
  for (const char* key : {"count", "title", "body", "folder"}) EXPECT_TRUE(crash->contains(key)) << key;

  // Each value below traces back to a row: "off" to the accepted update mode, "Study" to the name
  // sent with blanks around it, and the single folder to add_folder, with its label taken from the
  // last part of the path.
  auto after = test::offMain([&] { return Core::call<Snapshot>("snapshot"); });
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->signedIn);
  EXPECT_EQ(after->updateMode(), "off");
  EXPECT_EQ(after->deviceName, "Study");
  ASSERT_EQ(after->folderList().size(), 1u);
  EXPECT_EQ(after->folderList()[0].path, folder);
  EXPECT_EQ(after->folderList()[0].label, "Photos");
  auto recovered = test::offMain([&] { return Core::call<RecoveredList>("recovered"); });
  // With no recovered files the core sends no list, and the client reports that as an error
  // instead of giving an empty RecoveredList.
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "Unexpected reply to recovered.");

  // Closed while tmp is still in scope, because its destructor deletes the directory the core
  // keeps its data in.
  Core::close();
  Core::close();  // harmless
  auto closed = test::offMain([&] { return Core::call<Snapshot>("snapshot"); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "not started");
  // The environment belongs to the whole process, so the setting would otherwise reach tests that
  // run later.
  unsetenv("TDX_NO_LISTEN");
}

}  // namespace
}  // namespace tdx::app
