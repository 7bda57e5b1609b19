// The service layer's pure pieces: addresses, the signed texts, the message
// record, the password verifier against vectors computed by another
// Argon2 implementation, the sign-in texts and the platform label.
#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <cstdlib>

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/kit/platform.h"
#include "core/service/account.h"
#include "core/service/email.h"
#include "core/service/service.h"
#include "core/service/signin.h"
#include "core/service/url.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

// https and wss bases give wss, while http and ftp give ws. Host and port stay: the first case
// keeps svc.example:8443 but loses /some/path?x=1.
TEST(ServiceUrl, ConnectionUrlKeepsTlsAndReplacesPathAndQuery) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://svc.example:8443/some/path?x=1", "wss://svc.example:8443/v1/connect?account=a+b%2F1&device=dev"},
      {"wss://svc.example", "wss://svc.example/v1/connect?account=a+b%2F1&device=dev"},
      {"http://127.0.0.1:9/", "ws://127.0.0.1:9/v1/connect?account=a+b%2F1&device=dev"},
      {"ftp://[::1]:7", "ws://[::1]:7/v1/connect?account=a+b%2F1&device=dev"},
  };
  for (const Case& c : cases) {
    // The space and the slash in the account show the form escaping: "a b/1" must arrive as
    // a+b%2F1.
    auto u = connectUrl(c.base, "a b/1", "dev");
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(*u, c.want);
  }
  // A base that does not parse, or a port above 65535, gives no URL at all.
  EXPECT_FALSE(connectUrl("not a url", "a", "d"));
  EXPECT_FALSE(connectUrl("http://host:99999", "a", "d"));
}

TEST(ServiceUrl, FormEncodingRoundTrips) {
  // The two bytes \xc3\xa9 are one UTF-8 letter and are escaped byte by byte as %C3%A9, while ~ -
  // _ . pass unchanged. Comparing vectors also checks that the pairs keep their order.
  std::vector<std::pair<std::string, std::string>> kv = {{"a b", "x&y=z"}, {"e", "\xc3\xa9~-_."}};
  std::string enc = formEncode(kv);
  EXPECT_EQ(enc, "a+b=x%26y%3Dz&e=%C3%A9~-_.");
  EXPECT_EQ(formDecode(enc), kv);
  // A percent sign needs two hex digits after it; otherwise the whole decoding fails instead of
  // passing the text through.
  EXPECT_FALSE(formUnescape("%4"));
  EXPECT_FALSE(formUnescape("%zz"));
}

TEST(ServiceAuth, SignedTextAndSignature) {
  // Both ends must build this text byte for byte: four lines in this order, with no newline after
  // the last.
  EXPECT_EQ(authText("n1", "A", "D"), "tdx-auth-v1\nn1\nA\nD");
  auto id = test::identityOf(3);
  std::string text = authText("n1", "A", id->id);
  std::string sig = base64UrlEncode(id->Sign(text.data(), text.size()));
  // An Ed25519 signature has 64 bytes, or 512 bits; at six bits a character that is 86 characters
  // without padding, where padding would make 88.
  EXPECT_EQ(sig.size(), 86u);
  auto raw = base64UrlDecode(sig);
  ASSERT_TRUE(raw);
  // nettle checks the signature directly, so Sign is not measured against its own code. It returns
  // 1 for a valid signature.
  EXPECT_EQ(ed25519_sha512_verify(id->pub.data(), text.size(), reinterpret_cast<const uint8_t*>(text.data()), raw->data()), 1);
}

TEST(ServiceMessage, EncodesInOrderWithoutEmptyKeysAndKeepsDataRaw) {
  SvcMsg m;
  m.type = SvcType::Signal;
  m.to = "dev";
  // The key b stands before a on purpose: a data value parsed and written again with sorted keys
  // would come out in another order.
  m.data = R"({"b":1,"a":[1,"x"]})";
  EXPECT_EQ(m.encode(), R"({"t":"signal","to":"dev","data":{"b":1,"a":[1,"x"]}})");
  SvcMsg bare;
  bare.type = SvcType::DeleteAccount;
  bare.requestId = "7";
  EXPECT_EQ(bare.encode(), R"({"t":"delete_account","rid":"7"})");

  // Keys match in any letter case (T, RID, Devices), and the unknown key "extra" is passed over.
  auto p = SvcMsg::parse(R"({"T":"reply","RID":"3","ok":true,"err":"","Devices":[{"id":"x","name":"N","pub":"p"}],"extra":1,"data":[1, 2]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, SvcType::Reply);
  EXPECT_EQ(p->requestId, "3");
  EXPECT_TRUE(p->ok);
  EXPECT_EQ(p->data, "[1, 2]");  // as it came, never written again
  ASSERT_EQ(p->devices.size(), 1u);
  EXPECT_EQ(p->devices[0].name, "N");
  // A message must be a JSON object, so valid JSON of another shape fails just like plain text.
  EXPECT_FALSE(SvcMsg::parse("hello"));
  EXPECT_FALSE(SvcMsg::parse("[1]"));
}

// Every type travels as its text both ways; a type this device does not know
// is kept as it came, and no type stays no type.
TEST(ServiceMessage, TypesReadAndWriteTheirText) {
  struct Case {
    const char* t;
    SvcType type;
  } cases[] = {
      {"challenge", SvcType::Challenge}, {"auth", SvcType::Auth},       {"ready", SvcType::Ready},
      {"error", SvcType::Error},         {"removed", SvcType::Removed}, {"signal", SvcType::Signal},
      {"devices", SvcType::Devices},     {"relay", SvcType::Relay},     {"reply", SvcType::Reply},
      {"rename", SvcType::Rename},       {"remove", SvcType::Remove},   {"delete_account", SvcType::DeleteAccount},
      {"token", SvcType::Token},         {"hello", SvcType::Other},     {"Removed", SvcType::Other},
      {"", SvcType::None},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"t":")") + c.t + R"("})";
    auto m = SvcMsg::parse(text);
    ASSERT_TRUE(m) << c.t;
    EXPECT_EQ(m->type, c.type) << c.t;
    // For "hello" and "Removed" the type is Other, so the text must be kept beside it for encode()
    // to give back the same message. Unlike keys, type values are case-sensitive.
    EXPECT_EQ(m->typeText(), c.t);
    EXPECT_EQ(m->encode(), text);
  }
  // A missing "t" reads as None, the same as an empty one.
  auto none = SvcMsg::parse(R"({"rid":"1"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->type, SvcType::None);
}

TEST(ServiceAccount, BaseAddress) {
  ::unsetenv("TDX_ACCOUNT");
  // The variable is cleared first because it overrides the choice made from the service's address.
  EXPECT_EQ(accountBase("https://svc.example"), kProductionAccountBase);
  EXPECT_EQ(accountBase("https://svc.staging.example"), kStagingAccountBase);
  ::setenv("TDX_ACCOUNT", "http://127.0.0.1:5//", 1);
  // The override wins even for a staging service, and both trailing slashes are dropped.
  EXPECT_EQ(accountBase("https://svc.staging.example"), "http://127.0.0.1:5");
  ::unsetenv("TDX_ACCOUNT");
  auto id = test::identityOf(3);
  EXPECT_EQ(DeviceNonce(id->pub.data()).size(), 43u);
}

TEST(ServiceAccount, TheAccountServersSignedOutIsToldApartOnceAsRead) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {{"signed out", Kind::Removed}, {"signed out.", Kind::Refused}, {"no such device", Kind::Refused}};
  for (const auto& c : cases) {
    // Just the exact text means Removed; one added full stop makes it Refused. The text itself is
    // kept in each case.
    Error e = serviceError(c.text);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.is(c.kind)) << c.text;
  }
}

TEST(ServiceEmail, VerifierMatchesAnIndependentArgon2) {
  auto vectors = parseJson(test::readText(test::goldenPath("service/argon2id.json")));
  ASSERT_TRUE(vectors);
  // An empty list would let the loop below pass without checking a single verifier.
  ASSERT_FALSE(vectors->empty());
  for (const Json& v : *vectors) {
    auto got = passwordVerifier(jstr(v, "address"), jstr(v, "password"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, jstr(v, "verifier")) << jstr(v, "address");
    EXPECT_EQ(got->size(), 43u);
  }
}

TEST(ServiceEmail, AddressIsNormalisedAndThePasswordIsNot) {
  // \xe2\x80\x83 is the em space U+2003, so trimming goes beyond ASCII. The literal is split
  // because the A of Alice would otherwise be read as another hex digit of \x83.
  EXPECT_EQ(NormaliseEmail("  \t\xe2\x80\x83" "Alice.Example@Example.COM \n"), "alice.example@example.com");
  // Lowercasing covers letters outside ASCII too: \xc3\x89 becomes \xc3\xa9.
  EXPECT_EQ(NormaliseEmail("\xc3\x89lise@EXAMPLE.fr"), "\xc3\xa9lise@example.fr");
  // a and b differ only in how the address is written, b and c only in the spaces around the
  // password.
  auto a = passwordVerifier("  ALICE.example@example.com ", "secret password");
  auto b = passwordVerifier("alice.example@example.com", "secret password");
  auto c = passwordVerifier("alice.example@example.com", " secret password ");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*b, *c);
}

TEST(ServiceSignIn, TokenDisplay) {
  auto token = [](const std::string& payload) { return "h." + base64UrlEncode(asBytes(payload)) + ".s"; };
  // With both claims present, email wins over preferred_username.
  EXPECT_EQ(tokenDisplay(token(R"({"email":"a@b.c","preferred_username":"u"})")), "a@b.c");
  EXPECT_EQ(tokenDisplay(token(R"({"preferred_username":"user@corp"})")), "user@corp");
  EXPECT_EQ(tokenDisplay(token(R"({"sub":"1"})")), "");
  // Text without exactly three parts, or with a middle part that does not decode, gives an empty
  // name and no error.
  EXPECT_EQ(tokenDisplay("test:a@b.c"), "");
  EXPECT_EQ(tokenDisplay("a.b.c.d"), "");
  EXPECT_EQ(tokenDisplay("a.!!.c"), "");
}

TEST(ServiceSignIn, PageEscapesItsTexts) {
  std::string page = signInPage("Not <signed> in", "a & 'b' \"c\"");
  EXPECT_NE(page.find("<title>Not &lt;signed&gt; in</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>a &amp; &#39;b&#39; &#34;c&#34;</p>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"color-scheme\" content=\"light dark\">"), std::string::npos);
  // The lengths fit an argument counted in bytes: 24 bytes make 32 base64 characters and 48 make
  // 64.
  EXPECT_EQ(randToken(24).size(), 32u);
  EXPECT_EQ(randToken(48).size(), 64u);
}

TEST(ServicePlatform, LabelFromTheEnvironmentOrTheChassis) {
  // A trailing newline is accepted. Codes 9 and 10 count as laptops, while 3 and an empty text
  // fall back to desktop.
  EXPECT_EQ(platformFromChassis("10\n"), "linux-laptop");
  EXPECT_EQ(platformFromChassis("9"), "linux-laptop");
  EXPECT_EQ(platformFromChassis("3\n"), "linux-desktop");
  EXPECT_EQ(platformFromChassis(""), "linux-desktop");
  ::setenv("TDX_PLATFORM", "ios-test", 1);
  EXPECT_EQ(platformName(), "ios-test");
  ::unsetenv("TDX_PLATFORM");
  // With the variable gone the answer depends on the machine that runs the test, so either label
  // passes.
  EXPECT_TRUE(platformName() == "linux-laptop" || platformName() == "linux-desktop");
}

}  // namespace
}  // namespace tdx
