// The core client over the fake core: the envelope, the open reply, the
// options sent, and every text returned freed exactly once.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/client/core.h"
#include "app/client/records.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

// Scripts replies into the fake core and checks what Core turns them into: a typed result, the
// core's own sentence, or one of the client's own errors. The fixture resets the fake before each
// test and afterwards requires that no text is outstanding and none was freed wrongly, so each of
// its tests also checks the ownership of returned texts. A test that asks the fake for a text
// itself must therefore free it, which test::take does. Tests that open the core close it again
// before they end. The key conversion at the end needs neither the fixture nor a core.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { tdxfake_reset(); }
  void TearDown() override {
    EXPECT_EQ(tdxfake_outstanding(), 0);
    EXPECT_EQ(tdxfake_bad_frees(), 0);
  }
};

// The scripted replies are answered without opening the core. The same {"ok":true} passes when
// Nothing is wanted and fails when a Snapshot is, and a failure with an absent or null error falls
// back to a general sentence.
TEST_F(ClientTest, EnvelopeCases) {
  struct Case {
    const char* reply;
    bool wantNothing;
    const char* error;  // null: succeeds
  } cases[] = {
      {R"({"ok":true,"result":null})", true, nullptr},
      {R"({"ok":true})", true, nullptr},
      {R"({"ok":true,"result":{"x":1}})", true, nullptr},
      {R"({"ok":true,"result":null})", false, "Unexpected reply to snapshot."},
      {R"({"ok":true})", false, "Unexpected reply to snapshot."},
      {R"({"ok":false})", true, "That didn't work."},
      {R"({"ok":false,"error":null})", true, "That didn't work."},
      {R"({"error":"not started","ok":false})", true, "not started"},
      {R"({"error":"not started","ok":false})", false, "not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    tdxfake_set_raw("snapshot", c.reply);
    std::optional<std::string> err;
    if (c.wantNothing) {
      auto r = test::offMain([&] { return Core::call<Nothing>("snapshot"); });
      if (!r) err = r.error().message;
    } else {
      auto r = test::offMain([&] { return Core::call<Snapshot>("snapshot"); });
      if (!r) err = r.error().message;
    }
    // An empty optional equals no string, so a call that succeeds where an error was expected
    // fails this comparison too.
    if (c.error)
      EXPECT_EQ(err, c.error);
    else
      EXPECT_FALSE(err) << *err;
  }
}

// The replies break at successive depths: not JSON, not an object, no ok, an ok that is not a
// boolean, an error that is not text, and a result without the fields a Snapshot needs. A null
// error is still readable, as the cases above show, but the number 5 is not.
TEST_F(ClientTest, UnreadableRepliesFailWithADecodeError) {
  for (const char* reply : {"not json", "[1]", R"({"result":null})", R"({"ok":"yes"})", R"({"ok":false,"error":5})",
                            R"({"ok":true,"result":{"signed_in":true}})"}) {
    SCOPED_TRACE(reply);
    tdxfake_set_raw("snapshot", reply);
    auto r = test::offMain([&] { return Core::call<Snapshot>("snapshot"); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("could not be read"), std::string::npos) << r.error().message;
  }
}

TEST_F(ClientTest, NoTextFromTheCore) {
  // The fake takes this marker as an order to return no text. Handed over as a reply, it would
  // give the decode error of the test above. The hex escape ends before the n, which is not a hex
  // digit.
  tdxfake_set_raw("snapshot", "\x01none");
  auto r = test::offMain([&] { return Core::call<Nothing>("snapshot"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No reply from the Tandrelle core.");
}

TEST_F(ClientTest, RecoveredNullIsAnUnexpectedReply) {
  ASSERT_TRUE(test::offMain([&] { return Core::open("/tmp/unused", std::nullopt); }));
  auto r = test::offMain([&] { return Core::call<RecoveredList>("recovered"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unexpected reply to recovered.");
  // The result is a bare array, which becomes `files`, and its folder_id key arrives as folderId.
  tdxfake_set_recovered(R"([{"path":"/t/a","folder":"F","folder_id":"f","rel":"a","name":"a",
                           "when":5,"size":1,"expires":9}])");
  auto list = test::offMain([&] { return Core::call<RecoveredList>("recovered"); });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->files.size(), 1u);
  EXPECT_EQ(list->files[0].folderId, "f");
  Core::close();
}

TEST_F(ClientTest, ParametersThatAreNotTextFailWithoutCallingTheCore) {
  ASSERT_TRUE(test::offMain([&] { return Core::open("/tmp/unused", std::nullopt); }));
  auto ok = test::offMain([&] { return Core::call<FolderCheck>("check_folder", {{"path", ""}}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->problem, "No folder was chosen.");
  int before = tdxfake_calls("");
  // The bytes ff and fe never occur in UTF-8, so the request cannot be written as JSON text. The
  // unchanged call count shows that it stopped in the client.
  auto bad = test::offMain([&] { return Core::call<Nothing>("add_folder", {{"path", "/home/a/\xff\xfe"}}); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("not valid text"), std::string::npos);
  EXPECT_EQ(tdxfake_calls(""), before);
  Core::close();
}

// No reply text means the core opened. An object whose error is text passes that sentence on, and
// the other replies here all become the same general sentence.
TEST_F(ClientTest, OpenReplies) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {nullptr, nullptr},
      {R"({"error":"cannot open a network port: busy"})", "cannot open a network port: busy"},
      {R"({"error":5})", "The Tandrelle core did not start."},
      {R"({"other":"x"})", "The Tandrelle core did not start."},
      {"not json", "The Tandrelle core did not start."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "null");
    // SetUp runs once for the whole test, so each case has to reset the fake itself.
    tdxfake_reset();
    tdxfake_set_open_reply(c.reply);
    auto r = test::offMain([&] { return Core::open("/tmp/unused", std::nullopt); });
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r);
    }
    Core::close();
  }
}

// Only the value "1" adds no_listen; "true" and "yes" do not. An empty service is left out of the
// options just as an absent one is.
TEST_F(ClientTest, OpenOptions) {
  struct Case {
    const char* noListen;  // null: unset
    std::optional<std::string> service;
    const char* options;
  } cases[] = {
      {nullptr, std::nullopt, R"({"os":"linux","version":"0.1.0"})"},
      {"1", std::nullopt, R"({"no_listen":true,"os":"linux","version":"0.1.0"})"},
      {"true", std::nullopt, R"({"os":"linux","version":"0.1.0"})"},
      {"yes", "", R"({"os":"linux","version":"0.1.0"})"},
      {nullptr, "http://127.0.0.1:9", R"({"os":"linux","service":"http://127.0.0.1:9","version":"0.1.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    tdxfake_reset();
    if (c.noListen)
      setenv("TDX_NO_LISTEN", c.noListen, 1);
    else
      unsetenv("TDX_NO_LISTEN");
    ASSERT_TRUE(test::offMain([&] { return Core::open("/tmp/unused", c.service); }));
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(test::take(tdxfake_last_options())), nlohmann::json::parse(c.options));
    Core::close();
  }
  unsetenv("TDX_NO_LISTEN");
}

TEST_F(ClientTest, WaitReportsAPostedChange) {
  ASSERT_TRUE(test::offMain([&] { return Core::open("/tmp/unused", std::nullopt); }));
  tdxfake_set_settle_ms(0);
  // Waiting before the post shows that opening left no change pending, so the true below comes
  // from the posted one.
  EXPECT_FALSE(test::offMain([&] { return Core::wait(1); }));
  tdxfake_post_change();
  EXPECT_TRUE(test::offMain([&] { return Core::wait(1000); }));
  Core::close();
}

// Parts after the first are capitalised and the rest of them lowered, so udp_PORT gives udpPort.
// Underscores at either end are kept, a double one inside counts as one break, and a key of
// underscores alone is returned unchanged.
TEST(CamelKeys, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"signed_in", "signedIn"}, {"from_id", "fromId"},   {"last_seen", "lastSeen"},
               {"nat64", "nat64"},        {"udp_PORT", "udpPort"}, {"_private_key_", "_privateKey_"},
               {"a__b", "aB"},            {"___", "___"},          {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(camelKey(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tdx::app
