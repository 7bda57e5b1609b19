// The device key in the system key store: the keychain form through a store
// that answers, the silent plain form where none does, and the real Secret
// Service when the test runs inside a private D-Bus session with
// gnome-keyring (tests/id/secret_service.sh sets TDX_TEST_SECRET_SERVICE).
#include <gtest/gtest.h>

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
  // Backs available() alone: put() and get() don't look at it, so a caller has to ask available()
  // first.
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
    // The limit is checked on reading, not in put(), so a test can plant an oversized item
    // straight in the map.
    if (it->second.size() > kKeyItemMax) return fail("keychain item not readable (it holds more than 64 bytes)");
    return it->second;
  }
};

// Installs a store for the length of a scope. Declare it after the store it points to: locals are
// destroyed in reverse order, so the pointer is cleared before the store goes away. It resets to
// null rather than to an earlier store, so two of these must not be nested.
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
  // 41 is the 17 characters of the prefix plus 24 hex digits; uppercase digits don't pass.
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
  // Dropping the 10 characters of "keychain1:" leaves the item name, "device-" and its digits,
  // which is the key in the map.
  EXPECT_EQ(store.items.begin()->first, text.substr(10));
  // The seed must not sit in any file in the base64 that the plain form would use.
  EXPECT_EQ(everything(d.path()).find(base64Encode(store.items.begin()->second)), std::string::npos);
  auto again = LoadIdentity(d.path());
  ASSERT_TRUE(again);
  // The same ID twice shows that the second load read the stored key back instead of making a new
  // one.
  EXPECT_EQ((*again)->ID, (*id)->ID);

  // A plain key from another installation loads and stays plain.
  TempDir p;
  Bytes seed(32, 5);
  test::writeText(p.sub("device.key"), "plain1:" + base64Encode(seed));
  ASSERT_TRUE(LoadIdentity(p.path()));
  // The store is still in place and accepting here, yet loading doesn't move the key into it.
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
    // The first case leaves the map empty; the second puts 65 bytes, one over the limit, under the
    // name device.key refers to.
    if (!c.held.empty()) store.items[item] = c.held;
    auto r = LoadIdentity(d.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // A failed load must not write a fresh key over the reference, or the device would lose its
    // identity once the item is readable again.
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
    // "plain1:" is 7 characters and 32 bytes make 44 in base64, padding included: 51.
    EXPECT_EQ(text.size(), 51u);
    // The log capture spans both blocks, so this check has to run before the refusing store below
    // logs its line.
    EXPECT_FALSE(log.has("keychain"));
  }
  {
    MemoryStore store;
    // The store still reports itself available, so the failure comes from put() and is logged.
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
  // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  test::LogCapture log;
  // No StoreInPlace here: this asks the default store.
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
  // Reads the item directly from the store, apart from LoadIdentity, to see what was really saved.
  auto seed = keyStore().get(text.substr(10));
  ASSERT_TRUE(seed) << seed.error().text();
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(everything(d.path()).find(base64Encode(*seed)), std::string::npos);
  auto again = LoadIdentity(d.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->ID, (*id)->ID);

  // Every new key gets an item of its own.
  TempDir other;
  ASSERT_TRUE(LoadIdentity(other.path()));
  EXPECT_NE(test::readText(other.sub("device.key")), text);

  TempDir gone;
  // Well formed, with 24 digits, so the load gets as far as looking up the item.
  test::writeText(gone.sub("device.key"), "keychain1:device-000000000000000000000000");
  auto missing = LoadIdentity(gone.path());
  ASSERT_FALSE(missing);
  // Just the start is compared; the reason in the parentheses is left open.
  EXPECT_TRUE(missing.error().text().starts_with("the device key could not be read: keychain item not readable ("))
      << missing.error().text();
}
