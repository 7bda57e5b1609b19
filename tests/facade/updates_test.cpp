// Update checks against tdxservice as the download host: the signed list,
// the offer in the snapshot, the update mode, and downloads checked by their
// SHA-256.
#include <gtest/gtest.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/facade/app.h"
#include "core/facade/updates.h"
#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "tests/support/service_proc.h"
#include "tests/support/testutil.h"

using namespace tdx;
using test::TempDir;

namespace {

// The test key pair; the core itself knows only the public half of its own key.
struct KeyPair {
  uint8_t seed[32];
  uint8_t pub[32];
  // The seed must be filled before the public half is derived from it. A seed of one repeated byte
  // gives the same key on each run, and different fill values give different keys.
  explicit KeyPair(uint8_t fill) {
    std::fill(std::begin(seed), std::end(seed), fill);
    ed25519_sha512_public_key(pub, seed);
  }
  std::string publicB64() const { return base64Encode(std::span<const uint8_t>(pub, 32)); }
  // Returns the 64-byte detached signature in base64 with a line break at the end, so the tests
  // that expect success also require the verifier to accept that trailing newline.
  std::string sign(const std::string& msg) const {
    uint8_t sig[64];
    ed25519_sha512_sign(pub, seed, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()), sig);
    return base64Encode(std::span<const uint8_t>(sig, 64)) + "\n";
  }
};
// The tests pass this key's public half as the trusted one. The other key makes signatures that
// are well formed but come from the wrong signer.
const KeyPair kTestKey(7);
const KeyPair kOtherKey(8);

std::string sha256Hex(const std::string& s) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  uint8_t d[32];
  sha256_digest(&c, 32, d);
  return hexEncode(d);
}

// False on any failure of stat, and for a link whose target is gone, since stat follows links.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Checks nothing, so that a test can build broken entries, such as one with an empty digest.
Json file(const std::string& os, const std::string& arch, const std::string& kind, const std::string& name,
          const std::string& url, int64_t size, const std::string& sha) {
  return Json{{"os", os}, {"arch", arch}, {"kind", kind}, {"file", name}, {"url", url}, {"size", size}, {"sha256", sha}};
}

// A release published by tdxservice, its list signed by a key of the test's choice.
struct Release {
  // Both folders must be declared before the server: members are initialized in this order and the
  // server's arguments use their paths. Destruction runs in reverse, so the service goes before
  // its folders do.
  TempDir dir, data;
  // Port 0 lets the system choose a free port, which is why addresses are built from the server's
  // base().
  test::ServiceProc server{data.path(), "127.0.0.1:0", "", {"--updates", dir.path()}};
  // 100003 bytes. The distinct ending makes a copy that lacks the last bytes differ in content as
  // well as in length.
  const std::string payload = std::string(100000, 'p') + "end";

  Release() { test::writeText(dir.sub("tandrelle.deb"), payload); }
  std::string url(const std::string& name) const { return server.base() + "/" + name; }
  // Files the service has served so far.
  int served() {
    // Counts log lines that start with "update ". The total keeps growing, so compare it with an
    // earlier value instead of expecting a fixed number.
    int n = 0;
    for (const auto& l : server.lines()) n += l.starts_with("update ");
    return n;
  }

  Json list(const std::string& version, const std::string& app = "tandrelle") const {
    // The order matters to the tests: arm64 comes first so that a download with no architecture
    // picks it, and the x86_64 entry is read back as index 1. The folder parts in both names must
    // not show up in the path where a download lands.
    Json files = Json::array();
    files.push_back(file("linux", "arm64", "deb", "arm/tandrelle.deb", url("tandrelle.deb"), payload.size(),
                         sha256Hex(payload)));
    files.push_back(file("linux", "x86_64", "deb", "../../tandrelle.deb", url("tandrelle.deb"),
                         payload.size(), sha256Hex(payload)));
    // The size is right and only the digest is wrong, so the digest check alone has to refuse this
    // one. The "universal" entries are requested as x86_64 and must match it.
    files.push_back(file("linux", "universal", "bad-sha", "bad.deb", url("tandrelle.deb"), payload.size(),
                         std::string(64, '0')));
    // Size and digest both describe the first 100002 bytes, while the server sends 100003. A
    // downloader that stopped at the stated size would find a matching digest, so it has to notice
    // the extra byte.
    files.push_back(file("linux", "universal", "short", "short.deb", url("tandrelle.deb"), payload.size() - 1,
                         sha256Hex(payload.substr(0, payload.size() - 1) )));
    files.push_back(file("linux", "universal", "missing", "m.deb", url("nope.deb"), 1, sha256Hex("x")));
    files.push_back(file("linux", "universal", "nosha", "n.deb", url("tandrelle.deb"), 1, ""));
    files.push_back(file("linux", "universal", "offline", "o.deb", "http://127.0.0.1:1/o.deb", 1, sha256Hex("x")));
    return Json{{"app", app}, {"version", version}, {"date", "2026-12-01"}, {"notes", "Faster."}, {"files", files}};
  }
  // The signature covers the exact bytes of the text, so the same string must be both written and
  // signed. Dumping the JSON a second time for signing would risk a mismatch.
  void publish(const std::string& text, const KeyPair& key = kTestKey) const {
    test::writeText(dir.sub("manifest.json"), text);
    test::writeText(dir.sub("manifest.json.sig"), key.sign(text));
  }
  std::string manifestUrl() const { return url("manifest.json"); }
};

// The test key takes the place of the built-in one, and the waits are short because the tests poll
// for the outcome of a background check.
UpdateSettings testSettings() {
  UpdateSettings s;
  s.publicKey = kTestKey.publicB64();
  s.firstWait = 10ms;
  s.fetchLimit = 10s;
  return s;
}

}  // namespace

// Parts compare as numbers, so 1.10 is above 1.9, and a missing part counts as zero, so 1.2 equals
// 1.2.0. Spaces around a version are ignored. A part that is no number, or is too large as in the
// 20-digit case, makes the answer false even where the rest looks newer.
TEST(Updates, NewerVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.10", "1.9", true}, {"1.9", "1.10", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
               {"1.2.1", "1.2", true}, {"2", "1.9.9", true}, {"2b", "1", false}, {"1.2b", "1.1", false},
               {" 1.3 ", "1.2", true}, {"", "0", false}, {"99999999999999999999", "1", false}};
  for (const auto& c : cases) EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Updates, TheListMustBeSignedByTheKeyAndNamedForTheApp) {
  Release r;
  std::string list = dumpJson(r.list("1.2"));
  UpdateSettings s = testSettings();
  auto ok = verifyManifest(list, kTestKey.sign(list), s.publicKey);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->version, "1.2");
  // Verification keeps entries that can't be downloaded, such as the one without a digest; they
  // are refused only when a download asks for them.
  EXPECT_EQ(ok->files.size(), 7u);

  const std::string bad = "the download list's signature doesn't match";
  std::string tampered = list;
  // Turns "1.2" into "9.2", which is still valid JSON of the same length, so only the signature
  // can give the change away.
  tampered[tampered.find("1.2")] = '9';
  EXPECT_EQ(verifyManifest(tampered, kTestKey.sign(list), s.publicKey).error().text(), bad);
  EXPECT_EQ(verifyManifest(list, kOtherKey.sign(list), s.publicKey).error().text(), bad);
  EXPECT_EQ(verifyManifest(list, "not base64!", s.publicKey).error().text(), bad);
  // The public key built into the core is not the test key.
  EXPECT_EQ(verifyManifest(list, kTestKey.sign(list), kUpdatePublicKey).error().text(), bad);
  // Signed correctly by the accepted key, so the refusal comes from the app name alone. The empty
  // version below is refused with the same text.
  std::string other = dumpJson(r.list("1.2", "other"));
  EXPECT_EQ(verifyManifest(other, kTestKey.sign(other), s.publicKey).error().text(), "not Tandrelle' download list");
  std::string noVersion = dumpJson(r.list(""));
  EXPECT_EQ(verifyManifest(noVersion, kTestKey.sign(noVersion), s.publicKey).error().text(),
            "not Tandrelle' download list");
}

TEST(Updates, FetchingTheListFromTheServer) {
  Release r;
  UpdateSettings s = testSettings();
  ::setenv("TDX_MANIFEST", r.manifestUrl().c_str(), 1);
  r.publish(dumpJson(r.list("1.2")));
  auto m = FetchManifest(10s, s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->notes, "Faster.");

  // A list past 1 MiB is cut at the limit, so its signature no longer matches.
  Json big = r.list("1.2");
  big["notes"] = std::string(1 << 20, 'n');
  r.publish(dumpJson(big));
  EXPECT_EQ(FetchManifest(10s, s).error().text(), "the download list's signature doesn't match");

  test::writeText(r.dir.sub("manifest.json.sig"), "");
  ::unlink(r.dir.sub("manifest.json.sig").c_str());
  // The list itself is still being served, so the error names the address of the signature file.
  EXPECT_EQ(FetchManifest(10s, s).error().text(), r.manifestUrl() + ".sig: 404 Not Found");
  ::setenv("TDX_MANIFEST", "http://127.0.0.1:1/manifest.json", 1);
  EXPECT_TRUE(FetchManifest(10s, s).error().is(Kind::Connection));

  // The service serves only the files beneath its updates directory.
  ASSERT_EQ(::symlink(r.data.sub("state.json").c_str(), r.dir.sub("leak.json").c_str()), 0);
  ::mkdir(r.dir.sub("sub").c_str(), 0755);
  for (const char* name : {"leak.json", "sub", "%2e%2e/state.json"})
    EXPECT_EQ(fetch(10s, r.url(name), 100).error().text(), r.url(name) + ": 404 Not Found") << name;
  // The limit cuts the body short without an error, so a caller can't tell a cut file from a whole
  // one by the result alone.
  EXPECT_EQ(fetch(10s, r.url("tandrelle.deb"), 3).value(), "ppp");
  ::unsetenv("TDX_MANIFEST");
}

TEST(Updates, OfferInTheSnapshotFollowsTheModeAndDownloadsAreChecked) {
  Release r;
  TempDir data, dl;
  r.publish(dumpJson(r.list("1.2")));
  ::setenv("TDX_MANIFEST", r.manifestUrl().c_str(), 1);
  AppSettings s;
  s.updates = testSettings();
  AppOptions o;
  o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
  auto app = App::OpenApp(data.path(), o, s);
  ASSERT_TRUE(app);
  App& a = **app;
  ASSERT_TRUE(a.Start());

  // Nothing has been checked yet, so there is no offer to download from.
  EXPECT_EQ(a.updates().download("linux", "", "deb", dl.path()).error().text(), "No update is waiting.");
  a.updates().start("1.1");
  // If 9.0 took effect, the published 1.2 would not be newer and the wait below would never see an
  // offer.
  a.updates().start("9.0");  // the first version stays in force
  ASSERT_TRUE(test::eventually([&] { return a.Snapshot().contains("update"); }));
  Json snap = a.Snapshot();
  EXPECT_EQ(snap["updates"], "tell");
  EXPECT_EQ(snap["update"]["version"], "1.2");
  EXPECT_EQ(snap["update"]["notes"], "Faster.");
  EXPECT_EQ(snap["update"]["files"][1]["sha256"], sha256Hex(r.payload));

  // Downloads: the first matching file; only the name's last element counts.
  auto got = a.updates().download("linux", "x86_64", "deb", dl.sub("new"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, dl.sub("new/tandrelle.deb"));
  EXPECT_EQ(test::readText(*got), r.payload);
  auto any = a.updates().download("linux", "", "deb", dl.sub("any"));
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, dl.sub("any/tandrelle.deb"));  // the arm64 entry, whatever its architecture
  struct Case {
    const char* kind;
    const char* error;
    const char* name;
  } cases[] = {
      {"bad-sha", "the download doesn't match the release", "bad.deb"},
      {"short", "the download doesn't match the release", "short.deb"},  // one byte past the size
      {"missing", "download: 404 Not Found", "m.deb"},
      {"nosha", "no file for this computer", "n.deb"},
      {"offline", "No connection. Try again when you're online.", "o.deb"},
      {"rpm", "This update has no download for this device.", "x.rpm"},
  };
  // Each case asks for a different name in the same folder, and a refused download must leave
  // neither the final file nor its ".part" file there.
  for (const auto& c : cases) {
    auto failed = a.updates().download("linux", "x86_64", c.kind, dl.sub("f"));
    ASSERT_FALSE(failed) << c.kind;
    EXPECT_EQ(failed.error().text(), c.error) << c.kind;
    EXPECT_FALSE(exists(dl.sub(std::string("f/") + c.name))) << c.kind;
    EXPECT_FALSE(exists(dl.sub(std::string("f/") + c.name + ".part"))) << c.kind;
  }
  EXPECT_FALSE(exists(dl.sub("new/tandrelle.deb.part")));

  // "off" drops the offer at once and is stored; "tell" is stored as no value.
  ASSERT_TRUE(a.updates().setMode("off"));
  // Read without polling: the offer must be gone by the time setMode returns.
  snap = a.Snapshot();
  EXPECT_FALSE(snap.contains("update"));
  EXPECT_EQ(snap["updates"], "off");
  EXPECT_EQ(jstr(*parseJson(test::readText(data.sub("config.json"))), "updates"), "off");
  EXPECT_EQ(a.updates().setMode("sometimes").error().text(), "unknown update setting");
  // Taken before the mode changes, so that the higher count below proves the offer came from a new
  // fetch and was not an old one shown again.
  int before = r.served();
  ASSERT_TRUE(a.updates().setMode("tell"));
  EXPECT_EQ(test::readText(data.sub("config.json")).find("updates"), std::string::npos);
  // Any mode but "off" checks again at once.
  ASSERT_TRUE(test::eventually([&] { return a.Snapshot().contains("update"); }));
  EXPECT_GT(r.served(), before);

  a.Stop();
  ::unsetenv("TDX_MANIFEST");
}

TEST(Updates, AFailedCheckIsLoggedAndKeepsNoOffer) {
  Release r;
  TempDir data;
  std::string list = dumpJson(r.list("1.2"));
  // The list is sound and newer than the 1.0 started below, so the wrong signer is the only reason
  // for it to yield no offer.
  r.publish(list, kOtherKey);
  ::setenv("TDX_MANIFEST", r.manifestUrl().c_str(), 1);
  // Capturing starts before the app does, so that the message of an early check is not missed.
  test::LogCapture log;
  AppSettings s;
  s.updates = testSettings();
  AppOptions o;
  o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
  auto app = App::OpenApp(data.path(), o, s);
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Start());
  (*app)->updates().start("1.0");
  // Waiting for the log line comes first because the snapshot also has no offer before any check
  // has run; the next expectation would then prove nothing.
  EXPECT_TRUE(test::eventually([&] { return log.has("updates: the download list's signature doesn't match"); }));
  EXPECT_FALSE((*app)->Snapshot().contains("update"));
  (*app)->Stop();
  ::unsetenv("TDX_MANIFEST");
}
