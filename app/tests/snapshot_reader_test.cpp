// Reading snapshots one after another by their parts gives what reading
// each whole gives, errors included, and follows a folder that changed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/snapshot_reader.h"

namespace tdx::app {
namespace {

using nlohmann::ordered_json;

ordered_json result() {
  return ordered_json::parse(R"({
    "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
    "service": {"connected": true},
    "folders": [{"id": "f1", "label": "Photos", "path": "/p", "status": "Up to date", "files": 3, "bytes": 9},
                {"id": "f2", "label": "Work", "path": "/w", "status": "Syncing 2 files", "files": 1, "bytes": 2,
                 "on_devices": ["Laptop"]}],
    "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
                {"id": "d2", "name": "Laptop", "state": "offline", "text": "Offline", "last_seen": 17}],
    "recovered": 0, "network": {"nat": "easy"}})");
}

std::string reply(const ordered_json& r) { return ordered_json{{"ok", true}, {"result", r}}.dump(2); }

// The same outcome as a whole reading: the same snapshot or the same sentence.
void expectSame(const CoreResult<Snapshot>& got, const std::string& text, const std::string& what) {
  auto whole = Core::decodeReply<Snapshot>("snapshot", text);
  ASSERT_EQ(got.has_value(), whole.has_value()) << what;
  if (whole)
    EXPECT_TRUE(*got == *whole) << what;
  else
    EXPECT_EQ(got.error().message, whole.error().message) << what;
}

TEST(SnapshotReader, ReadsWhatAWholeReadingReads) {
  auto withResult = [](auto change) {
    ordered_json r = result();
    change(r);
    return reply(r);
  };
  // The compact reply with one piece of its text replaced.
  auto edited = [](const std::string& from, const std::string& to) {
    std::string text = ordered_json{{"ok", true}, {"result", result()}}.dump();
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", reply(result())},
      {"compact", ordered_json{{"ok", true}, {"result", result()}}.dump()},
      {"computers first", withResult([](ordered_json& r) {
         ordered_json folders = r["folders"];
         r.erase("folders");
         r["folders"] = folders;
       })},
      {"empty lists", withResult([](ordered_json& r) { r["folders"] = r["devices"] = ordered_json::array(); })},
      {"no lists", withResult([](ordered_json& r) { r["folders"] = r["devices"] = nullptr; })},
      {"a folder is not an object", withResult([](ordered_json& r) { r["folders"][1] = "f2"; })},
      {"a folder misses a field", withResult([](ordered_json& r) { r["folders"][1].erase("label"); })},
      {"a computer's field has the wrong type", withResult([](ordered_json& r) { r["devices"][0]["name"] = 4; })},
      {"a nested list in the list", withResult([](ordered_json& r) { r["devices"][1] = ordered_json::array(); })},
      {"an error besides a bad folder",
       withResult([](ordered_json& r) {
         r["folders"][0].erase("id");
         r.erase("device_id");
       })},
      {"text with brackets and escapes",
       withResult([](ordered_json& r) { r["folders"][0]["label"] = "a \"[x]\" {y} \\ ]}"; })},
      {"the core's error", R"({"ok": false, "error": "The core stopped."})"},
      {"not JSON", R"({"ok": true, "result": {"folders": [{"id": "f1",)"},
      {"a list not closed", R"({"ok": true, "result": {"folders": [{"id": "f1"}})"},
      // Repeated and escaped keys: the later one counts in a whole reading.
      {"repeated list", R"({"ok": true, "result": {"folders": [], "folders": null}})"},
      {"repeated result", R"({"ok": true, "result": {"folders": []}, "result": {}})"},
      {"escaped key", R"({"ok": true, "result": {"fold\u0065rs": null, "folders": []}})"},
      // Commas between a list's elements: each missing or extra one is the
      // fault a whole reading names.
      {"a missing comma", edited(R"(},{"id":"f2")", R"(}{"id":"f2")")},
      {"a leading comma", edited(R"([{"id":"d1")", R"([,{"id":"d1")")},
      {"a doubled comma", edited(R"(},{"id":"d2")", R"(},,{"id":"d2")")},
      {"a trailing comma", edited(R"("last_seen":17}])", R"("last_seen":17},])")},
      {"a lone comma", edited(R"("folders":[{)", R"("folders":[,],"x":[{)")},
  };
  for (const auto& [what, text] : cases) {
    SnapshotReader fresh;
    expectSame(fresh.read(text), text, what);
    // And after a first snapshot read by its parts.
    SnapshotReader used;
    ASSERT_TRUE(used.read(reply(result())));
    expectSame(used.read(text), text, what + ", read second");
  }
}

TEST(SnapshotReader, FollowsEachChangeAcrossReadings) {
  SnapshotReader reader;
  ordered_json r = result();
  for (const char* status : {"Syncing 2 files", "Syncing 1 file", "Up to date", "Syncing 2 files"}) {
    r["folders"][1]["status"] = status;
    std::string text = reply(r);
    auto got = reader.read(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->folderList()[1].status, status);
    expectSame(got, text, status);
  }
  // A folder goes, one comes, two trade places; a computer changes its name.
  r["folders"].erase(0);
  r["folders"].push_back({{"id", "f3"}, {"label", "New"}, {"path", "/n"}, {"status", "Up to date"}, {"files", 0},
                          {"bytes", 0}});
  std::swap(r["folders"][0], r["folders"][1]);
  r["devices"][1]["name"] = "Old Laptop";
  std::string text = reply(r);
  auto got = reader.read(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->folderList()[0].id, "f3");
  EXPECT_EQ(got->deviceList()[1].name, "Old Laptop");
  expectSame(got, text, "moved");
  // Two folders with the same text stay two.
  r["folders"][1] = r["folders"][0];
  text = reply(r);
  got = reader.read(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->folderList().size(), 2u);
  expectSame(got, text, "twice");
}

}  // namespace
}  // namespace tdx::app
