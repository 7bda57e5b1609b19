// Decoding the core's replies: strict types, absent is not empty or false,
// and equality that sees every field.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/client/records.h"

namespace tdx::app {
namespace {

using nlohmann::json;

// Checks how core replies in JSON become typed records, and how those records compare. Most tests
// start from one complete reply, alter a copy of it and pass it through a helper that converts the
// keys and turns a decoding failure into an error value. The results are then judged by their
// fields, by whether decoding failed at all, or by equality with another decoded snapshot. The
// last test instead calls the decoders of the smaller records directly, with keys that are single
// words and so need no conversion. No state is shared, since the starting reply is parsed anew on
// each call.
json base() {
  return json::parse(R"({
    "signed_in": true, "removed": false,
    "account": {"id": "acc", "provider": "email", "display": "a@example.com"},
    "device_id": "d1", "device_name": "Desk",
    "providers": [{"id": "google", "name": "Google"}],
    "service": {"connected": true},
    "folders": [{"id": "f1", "label": "Photos", "path": "/home/a/Photos", "status": "Up to date",
                 "files": 3, "bytes": 4096, "on_devices": ["Laptop"], "here_files": 3, "here_bytes": 4096,
                 "on_request": true, "source": true}],
    "available": [{"id": "f2", "label": "Music", "rel": "Music", "gen": 5, "bytes": 2048, "from": "Laptop",
                   "from_id": "d2", "reachable": true, "suggested_path": "/home/a/Music"}],
    "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
                {"id": "d2", "name": "Laptop", "state": "offline", "text": "Offline", "last_seen": 1700000000000,
                 "platform": "linux"}],
    "recovered": 2, "network": {"nat": "easy", "port_map": "upnp", "udp_port": 4000},
    "updates": "auto", "update": {"version": "2.0", "notes": "New", "files": []}})");
}

std::expected<Snapshot, std::string> decode(const json& j) {
  // Only DecodeError becomes an error value. Any other exception passes through and fails the
  // running test, so a bad value that made the JSON library throw would not count as a proper
  // rejection.
  try {
    return Snapshot::decode(camelKeys(j));
  } catch (const DecodeError& e) {
    return std::unexpected(e.what());
  }
}

TEST(Records, FullSnapshotDecodes) {
  auto s = decode(base());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->signedIn);
  EXPECT_EQ(s->account->display, "a@example.com");
  // The account in the reply has no umbrek key, so the field must stay unset rather than become
  // false.
  EXPECT_FALSE(s->account->umbrek.has_value());
  ASSERT_EQ(s->folderList().size(), 1u);
  EXPECT_EQ(s->folderList()[0].bytes, 4096);
  EXPECT_EQ(s->folderList()[0].onDevices, std::vector<std::string>{"Laptop"});
  EXPECT_EQ(s->offeredList()[0].fromId, "d2");
  EXPECT_EQ(s->offeredList()[0].suggestedPath, "/home/a/Music");
  // This value does not fit in 32 bits, so the field has to be wider than that.
  EXPECT_EQ(s->deviceList()[1].lastSeen, 1700000000000);
  EXPECT_TRUE(s->deviceList()[0].isThis());
  EXPECT_EQ(s->network.portMap, "upnp");
  EXPECT_EQ(s->network.udpPort, 4000);
  // The reply's network has a udp_port but no tcp_port; a missing port must not read as 0.
  EXPECT_FALSE(s->network.tcpPort.has_value());
  EXPECT_EQ(s->updateMode(), "auto");
  EXPECT_EQ(s->update->notes, "New");
}

// These replies are read from the source tree, so a change to the golden files that the decoder
// cannot take shows up here.
TEST(Records, TheCoresGoldenSnapshotsDecode) {
  for (const char* name : {"empty", "folder_and_peer"}) {
    std::ifstream in(std::string(TDX_SOURCE_DIR) + "/tests/golden/snapshot/" + name + ".json");
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    auto s = decode(json::parse(text.str()));
    // The streamed message is evaluated only when the check fails, which is what makes calling
    // error() right here: it may be read only when there is no value.
    EXPECT_TRUE(s) << name << ": " << s.error();
  }
}

// Each case breaks one thing in a fresh reply, so a rejection can be put down to that change.
// Counts must be JSON integers: 2.0 is refused as well as 2.5, because the parser's value type
// keeps it as a floating-point number. The "too large" case is 2^63, one more than a signed 64-bit
// integer can hold. A single bad folder row must fail the whole snapshot, not just drop that row.
TEST(Records, BadValuesFailTheWholeSnapshot) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  } cases[] = {
      {"fractional count", [](json& j) { j["recovered"] = 2.5; }},
      {"whole number written as a fraction", [](json& j) { j["recovered"] = 2.0; }},
      {"no network", [](json& j) { j.erase("network"); }},
      {"null required text", [](json& j) { j["device_name"] = nullptr; }},
      {"one bad folder row", [](json& j) { j["folders"][0]["files"] = "3"; }},
      {"flag as text", [](json& j) { j["signed_in"] = "true"; }},
      {"too large", [](json& j) { j["folders"][0]["bytes"] = uint64_t(1) << 63; }},
      {"list as object", [](json& j) { j["devices"] = json::object(); }},
      {"update without version", [](json& j) { j["update"].erase("version"); }},
  };
  for (const Case& c : cases) {
    json j = base();
    c.change(j);
    EXPECT_FALSE(decode(j)) << c.what;
  }
}

TEST(Records, AbsentIsNotEmptyAndNotFalse) {
  json nullFolders = base(), noFolders = base(), emptyFolders = base();
  nullFolders["folders"] = nullptr;
  noFolders.erase("folders");
  emptyFolders["folders"] = json::array();
  // folderList() gives an empty list for all three, so it cannot tell absent from empty. Equality
  // can: null and a missing key decode to the same value, while [] decodes to a different one.
  auto a = decode(nullFolders), b = decode(noFolders), c = decode(emptyFolders);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->folderList().empty());
  EXPECT_TRUE(c->folderList().empty());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);

  json umbrekFalse = base(), umbrekTrue = base();
  umbrekFalse["account"]["umbrek"] = false;
  umbrekTrue["account"]["umbrek"] = true;
  // An unset flag and an explicit false must compare as different.
  EXPECT_NE(*decode(base()), *decode(umbrekFalse));
  EXPECT_EQ(decode(umbrekTrue)->account->umbrek, true);

  json emptyNetwork = base();
  emptyNetwork["network"] = json::object();
  // An empty network object is accepted and leaves the defaults, whereas a reply with no network
  // key at all is refused above.
  EXPECT_EQ(decode(emptyNetwork)->network, Snapshot::Network{});

  json noUpdates = base(), off = base();
  noUpdates.erase("updates");
  off["updates"] = "off";
  // Without an updates key the mode falls back to "tell", and a default-constructed Snapshot
  // answers the same.
  EXPECT_EQ(decode(noUpdates)->updateMode(), "tell");
  EXPECT_EQ(decode(off)->updateMode(), "off");
  EXPECT_EQ(Snapshot().updateMode(), "tell");
}

// The equal column says whether the changed reply must still match the reference. Keys that are
// not decoded, such as here_files or gen, may change freely; a decoded field must break equality
// even when it goes from absent to false, as nat64 does.
TEST(Records, EqualitySeesEveryChangeAndIgnoresUnreadKeys) {
  struct Case {
    const char* what;
    bool equal;
    std::function<void(json&)> change;
  } cases[] = {
      {"nothing", true, [](json&) {}},
      {"unread folder keys", true,
       [](json& j) {
         j["folders"][0]["here_files"] = 9;
         j["folders"][0].erase("source");
       }},
      {"unread available keys", true, [](json& j) { j["available"][0]["gen"] = 6; }},
      {"unknown top-level key", true, [](json& j) { j["later"] = 1; }},
      {"one device last seen", false, [](json& j) { j["devices"][1]["last_seen"] = 1700000000001; }},
      {"a device detail", false, [](json& j) { j["devices"][1]["detail"] = "timed out"; }},
      {"folder order", false,
       [](json& j) {
         json second = j["folders"][0];
         second["id"] = "f0";
         j["folders"].push_back(second);
         json swapped = json::array({j["folders"][1], j["folders"][0]});
         j["folders"] = swapped;
       }},
      {"a byte count", false, [](json& j) { j["folders"][0]["bytes"] = 4097; }},
      {"recovered count", false, [](json& j) { j["recovered"] = 3; }},
      {"update notes", false, [](json& j) { j["update"].erase("notes"); }},
      {"network nat64 false", false, [](json& j) { j["network"]["nat64"] = false; }},
  };
  Snapshot ref = *decode(base());
  for (const Case& c : cases) {
    json j = base();
    c.change(j);
    auto s = decode(j);
    // Every change here must still decode. Update notes, for instance, may be missing although the
    // version may not. The check also has to stop the test before the value is dereferenced.
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(*s == ref, c.equal) << c.what;
  }
}

TEST(Records, DeviceIdentityAndAnswers) {
  // States are matched exactly; one this version does not know is Other.
  for (auto [text, state] : {std::pair{"this", DeviceState::This}, {"This", DeviceState::Other},
                             {"relay", DeviceState::Relay}, {"teleport", DeviceState::Other}}) {
    Device d = Device::decode(json{{"id", "x"}, {"name", "n"}, {"state", text}, {"text", "t"}});
    EXPECT_EQ(d.state, state) << text;
    // isThis() follows the decoded state, so "This" with a capital becomes Other and is not this
    // computer.
    EXPECT_EQ(d.isThis(), state == DeviceState::This) << text;
  }

  for (const char* level : {R"({})", R"({"level":null})", R"({"level":""})"})
    EXPECT_FALSE(EmailsChoice::decode(json::parse(level)).on()) << level;
  EXPECT_TRUE(EmailsChoice::decode(json::parse(R"({"level":"major","address":"a@b"})")).on());
  EXPECT_EQ(RestoreResult::decode(json::parse(R"({"path":"/a"})")).path, "/a");
  // The decoder is called without the helper, so the exception itself reaches the check.
  EXPECT_THROW(FolderCheck::decode(json::parse(R"({"problem":""})")), DecodeError);
}

}  // namespace
}  // namespace tdx::app
