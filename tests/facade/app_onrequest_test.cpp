// The requests of files kept on request, source folders and the listing
// tree through the exported C functions of one open core.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/kit/json.h"
#include "tests/support/cabi_call.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

// Opens one core through the C functions and sends it a table of requests, then checks the disk,
// the listing and the snapshot for their combined effect. The rows share the core and its folder,
// so they build on each other.
TEST(OnRequestRequests, EachRequestReachesItsOperation) {
  TempDir tmp;
  std::string root = tmp.sub("folder"), tree = tmp.sub("tree");
  putAged(root, "docs/a.txt", "alpha");
  Json opts = {{"no_listen", true}, {"listings", tree}};
  char* r = tdx_open(tmp.sub("data").c_str(), dumpJson(opts).c_str());
  ASSERT_EQ(std::string(r ? r : ""), "");
  tdx_free(r);

  ASSERT_EQ(errorOf(call("add_folder", {{"path", root}})), "(ok)");
  std::string id = call("snapshot")["result"]["folders"][0]["id"];
  Json listed;
  // The listing fills once the folder has been scanned, so it is polled. The array test also
  // covers an error reply, which has no result.
  ASSERT_TRUE(eventually([&] {
    listed = call("list_files", {{"id", id}, {"dir", "docs"}});
    return listed["result"].is_array() && listed["result"].size() == 1;
  }));
  // Comparing the whole row as text fixes its fields and their order. The size is the five bytes
  // of "alpha"; mtime varies and is taken from the reply itself.
  EXPECT_EQ(listed["result"][0].dump(), R"({"name":"a.txt","rel":"docs/a.txt","size":5,"mtime":)" +
                                            std::to_string(jint(listed["result"][0], "mtime")) + R"(,"here":true})");

  struct Case {
    const char* method;
    Json params;
    std::string error;  // "(ok)" for success
  };
  // The order matters. remove_download is first refused because every file is kept, and after
  // set_on_request because no other device has the file. delete_file comes after the rows that
  // need a.txt.
  const std::vector<Case> cases = {
      {"fetch_file", {{"id", id}, {"rel", "docs/a.txt"}}, "(ok)"},
      {"fetch_file", {{"id", id}, {"rel", "docs/none.txt"}}, "That file isn't in this folder any more."},
      {"list_files", {{"id", "ffffffffffffffff"}, {"dir", ""}}, "That folder isn't synced on this device."},
      {"remove_download", {{"id", id}, {"rel", ""}},
       "Every file in this folder is kept on this device. Choose Files on Request for the folder first."},
      {"set_pinned", {{"id", id}, {"rel", "docs"}, {"on", "true"}}, "(ok)"},
      {"set_pinned", {{"id", id}, {"rel", "/"}, {"on", "true"}}, "bad path"},
      {"set_on_request", {{"id", id}, {"on", "true"}}, "(ok)"},
      {"remove_download", {{"id", id}, {"rel", "docs"}},
       "This file was changed on this device and isn't on another device that is on yet, so it stays here for now."},
      {"delete_file", {{"id", id}, {"rel", "docs/a.txt"}}, "(ok)"},
      {"add_camera_roll", Json::object(), "This folder can only be synced in the app that offers it."},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as all rows share one assertion.
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(errorOf(call(c.method, c.params)), c.error);
  }
  EXPECT_FALSE(fs::exists(root + "/docs/a.txt"));
  // The file is gone from disk at once, while the listing may follow a little later.
  EXPECT_TRUE(eventually([&] { 
    Json rows = call("list_files", {{"id", id}, {"dir", "docs"}})["result"];
    return rows.is_array() && rows.empty();
  }));
  Json folder = call("snapshot")["result"]["folders"][0];
  EXPECT_EQ(folder["on_request"], true);

  // The open option started the listing tree.
  ASSERT_TRUE(eventually([&] { return fs::exists(tree + "/" + id + "/da39a3ee5e6b4b0d3255bfef95601890afd80709.json"); }));
  EXPECT_TRUE(fs::exists(tree + "/version"));
  tdx_close();
}
