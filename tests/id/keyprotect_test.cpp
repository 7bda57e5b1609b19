// The device key in the system key store: the keychain form through a store
// that answers, the silent plain form where none does, and the real Secret
// Service when the test runs inside a private D-Bus session with
// gnome-keyring (tests/id/secret_service.sh sets TDX_TEST_SECRET_SERVICE);
// and a Secret Service whose prompts nobody answers, a stand-in on a private
// bus (tests/id/secret_standin.sh sets TDX_TEST_STANDIN_ANSWER).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/id/encoding.h"
#include "core/id/identity.h"
#include "core/id/keyprotect.h"
#include "tests/support/testutil.h"

using namespace tdx;
using test::TempDir;

namespace {

// A store in memory; it can refuse new items.
class MemoryStore : public KeyStore {
 public:
  bool up = true;
  bool refuse = false;
  std::map<std::string, Bytes> items;
  bool available() override { return up; }
  Status put(const std::string& item, const Bytes& secret) override {
    if (refuse) return fail("the collection is locked");
    items[item] = secret;
    return {};
  }
  Result<Bytes> get(const std::string& item) override {
    auto it = items.find(item);
    if (it == items.end()) return fail("keychain item not readable (no such item)");
    if (it->second.size() > kKeyItemMax) return fail("keychain item not readable (it holds more than 64 bytes)");
    return it->second;
  }
};

struct StoreInPlace {
  explicit StoreInPlace(KeyStore* s) { setKeyStore(s); }
  ~StoreInPlace() { setKeyStore(nullptr); }
};

// Every file under dir, read whole.
std::string everything(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += test::readText(e.path().string());
  return all;
}

bool validItemForm(const std::string& text) {
  if (text.size() != 41 || !text.starts_with("keychain1:device-")) return false;
  return text.substr(17).find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(KeyStore, KeychainFormWhenTheStoreAnswers) {
  MemoryStore store;
  StoreInPlace in(&store);
  TempDir d;
  auto id = LoadIdentity(d.path());
  ASSERT_TRUE(id) << id.error().text();
  std::string text = test::readText(d.sub("device.key"));
  EXPECT_TRUE(validItemForm(text)) << text;
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items.begin()->first, text.substr(10));
  EXPECT_EQ(everything(d.path()).find(base64Encode(store.items.begin()->second)), std::string::npos);
  auto again = LoadIdentity(d.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->id, (*id)->id);

  // A plain key from another installation loads and stays plain.
  TempDir p;
  Bytes seed(32, 5);
  test::writeText(p.sub("device.key"), "plain1:" + base64Encode(seed));
  ASSERT_TRUE(LoadIdentity(p.path()));
  EXPECT_EQ(test::readText(p.sub("device.key")), "plain1:" + base64Encode(seed));
}

TEST(KeyStore, UnreadableItemsFailTheLoadAndKeepTheFile) {
  MemoryStore store;
  StoreInPlace in(&store);
  TempDir d;
  ASSERT_TRUE(LoadIdentity(d.path()));
  std::string text = test::readText(d.sub("device.key"));
  std::string item = text.substr(10);
  struct Case {
    Bytes held;  // empty: the item is gone
    std::string error;
  } cases[] = {
      {{}, "the device key could not be read: keychain item not readable (no such item)"},
      {Bytes(65, 1), "the device key could not be read: keychain item not readable (it holds more than 64 bytes)"},
  };
  for (const auto& c : cases) {
    store.items.clear();
    if (!c.held.empty()) store.items[item] = c.held;
    auto r = LoadIdentity(d.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(test::readText(d.sub("device.key")), text);
  }
}

TEST(KeyStore, PlainFormWhereNoStoreAnswersOrItRefuses) {
  test::LogCapture log;
  {
    MemoryStore store;
    store.up = false;
    StoreInPlace in(&store);
    TempDir d;
    ASSERT_TRUE(LoadIdentity(d.path()));
    std::string text = test::readText(d.sub("device.key"));
    EXPECT_TRUE(text.starts_with("plain1:"));
    EXPECT_EQ(text.size(), 51u);
    EXPECT_FALSE(log.has("keychain"));
  }
  {
    MemoryStore store;
    store.refuse = true;
    StoreInPlace in(&store);
    TempDir d;
    ASSERT_TRUE(LoadIdentity(d.path()));
    EXPECT_TRUE(test::readText(d.sub("device.key")).starts_with("plain1:"));
    EXPECT_TRUE(log.has("keychain: adding the item failed (the collection is locked); keeping the device key in a file"));
  }
}

TEST(KeyStore, NoSessionBusMeansThePlainFormSilently) {
  if (std::getenv("TDX_TEST_SECRET_SERVICE")) GTEST_SKIP() << "a Secret Service runs here";
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  test::LogCapture log;
  EXPECT_FALSE(keyStore().available());
  TempDir d;
  ASSERT_TRUE(LoadIdentity(d.path()));
  EXPECT_TRUE(test::readText(d.sub("device.key")).starts_with("plain1:"));
  EXPECT_FALSE(log.has("keychain"));
  if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

TEST(KeyStore, RealSecretService) {
  if (!std::getenv("TDX_TEST_SECRET_SERVICE")) GTEST_SKIP() << "runs inside tests/id/secret_service.sh";
  ASSERT_TRUE(keyStore().available());
  TempDir d;
  auto id = LoadIdentity(d.path());
  ASSERT_TRUE(id) << id.error().text();
  std::string text = test::readText(d.sub("device.key"));
  ASSERT_TRUE(validItemForm(text)) << text;
  auto seed = keyStore().get(text.substr(10));
  ASSERT_TRUE(seed) << seed.error().text();
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(everything(d.path()).find(base64Encode(*seed)), std::string::npos);
  auto again = LoadIdentity(d.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->id, (*id)->id);

  // Every new key gets an item of its own.
  TempDir other;
  ASSERT_TRUE(LoadIdentity(other.path()));
  EXPECT_NE(test::readText(other.sub("device.key")), text);

  TempDir gone;
  test::writeText(gone.sub("device.key"), "keychain1:device-000000000000000000000000");
  auto missing = LoadIdentity(gone.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("the device key could not be read: keychain item not readable ("))
      << missing.error().text();
}

// Nobody sits at the screen: storing a new key makes the service prompt for a
// keyring to be made, and reading a key makes it prompt to unlock one. Each
// call ends at its limit; a new key stays in the file, a key in the keyring
// fails the open without touching device.key, and once the store answers the
// next opens read both.
TEST(KeyStore, SecretServiceThatNeverAnswers) {
  const char* answer = std::getenv("TDX_TEST_STANDIN_ANSWER");
  const char* item = std::getenv("TDX_TEST_STANDIN_ITEM");
  if (!answer || !item) GTEST_SKIP() << "runs inside tests/id/secret_standin.sh";
  // The first call of a process connects to the bus and opens the session
  // with the service, which a loaded machine can stretch past the short
  // limit below; the client keeps both, so the calls timed here are only the
  // ones whose prompts nobody answers.
  ASSERT_TRUE(secretServiceStore({.callLimit = 60s})->available());
  KeyStoreSettings set;
  set.callLimit = 2s;
  auto store = secretServiceStore(set);
  StoreInPlace in(store.get());
  test::LogCapture log;
  auto seconds = [](auto since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  // A bound for one call (its limit and the wait for the dismissal), twice
  // over for a new key (opening a session, then storing), with room for a
  // loaded machine.
  const double bound = 2 * std::chrono::duration<double>(set.callLimit + set.dismissWait).count() + 10;

  TempDir fresh;
  auto t0 = std::chrono::steady_clock::now();
  auto id = LoadIdentity(fresh.path());
  double took = seconds(t0);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, bound);
  std::string plain = test::readText(fresh.sub("device.key"));
  EXPECT_TRUE(plain.starts_with("plain1:")) << plain;
  EXPECT_TRUE(log.has("keychain: adding the item failed (the keyring did not answer in time); keeping the device key in a file"))
      << log.text();

  TempDir kept;
  const std::string form = std::string("keychain1:") + item;
  test::writeText(kept.sub("device.key"), form);
  t0 = std::chrono::steady_clock::now();
  auto locked = LoadIdentity(kept.path());
  took = seconds(t0);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(),
            "the device key could not be read: keychain item not readable (the keyring did not answer in time)");
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, bound);
  EXPECT_EQ(test::readText(kept.sub("device.key")), form);

  // Someone answers now.
  test::writeText(answer, "yes");
  auto again = LoadIdentity(fresh.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->id, (*id)->id);
  EXPECT_EQ(test::readText(fresh.sub("device.key")), plain);
  auto unlocked = LoadIdentity(kept.path());
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  Bytes seed(32, 0x42);
  EXPECT_EQ((*unlocked)->id, (*IdentityFromSeed(seed.data()))->id);
  EXPECT_EQ(test::readText(kept.sub("device.key")), form);
}
