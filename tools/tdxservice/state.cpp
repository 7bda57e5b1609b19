// The service's persistent state and the small helpers the parts share.
#include <gnutls/crypto.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <chrono>

#include "core/id/encoding.h"
#include "core/id/identity.h"
#include "core/kit/fsx.h"
#include "tools/tdxservice/tdxservice.h"

namespace tdxs {

using namespace tdx;

HttpRes jsonRes(int status, const Json& body) {
  HttpRes r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

HttpRes errorRes(int status, const std::string& text) { return jsonRes(status, Json{{"error", text}}); }

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The SHA-256 of the key in base64url, cut to 22 characters: 22 times 6 bits keeps 132 of the 256.
// Empty when the key cannot be parsed.
std::string devOf(const std::string& pubText) {
  auto key = ParsePub(pubText);
  if (!key) return {};
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, key->size(), key->data());
  sha256_digest(&ctx, sizeof d, d);
  return base64UrlEncode(std::span<const uint8_t>(d, sizeof d)).substr(0, 22);
}

bool verifySig(const std::string& pubText, const std::string& msg, const std::string& sigText) {
  auto key = ParsePub(pubText);
  auto sig = base64UrlDecode(sigText);
  // The verify call takes bare pointers and reads 32 and 64 bytes from them, so both lengths must
  // be checked first.
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  return ed25519_sha512_verify(key->data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()), sig->data()) == 1;
}

// The path is built from set_ because s is already moved from, which needs set_ to be declared
// before statePath_ in the class.
Service::Service(Server& srv, Settings s) : srv_(srv), set_(std::move(s)), statePath_(joinPath(set_.dataDir, "state.json")) {}

// The argument counts random bytes, not characters: 24 bytes give 32 characters.
std::string Service::randText(size_t bytes) {
  Bytes b(bytes);
  gnutls_rnd(GNUTLS_RND_RANDOM, b.data(), b.size());
  return base64UrlEncode(b);
}

// Fills the maps from the state file. A missing file counts as a first start and is written at
// once; any other failure returns false with *err, since going on with empty maps would let the
// next save overwrite the accounts.
bool Service::load(std::string* err) {
  if (auto m = mkdirAll(set_.dataDir, 0700); !m) {
    *err = m.error().text();
    return false;
  }
  auto text = readFile(statePath_);
  if (!text) {
    if (!text.error().is(Kind::NotFound)) {
      *err = text.error().text();
      return false;
    }
    idpSecret_ = randText(32);
    save();
    return true;
  }
  auto j = parseJson(*text);
  if (!j) {
    *err = "read " + statePath_ + ": " + j.error().text();
    return false;
  }
  idpSecret_ = jstr(*j, "idp_secret");
  if (idpSecret_.empty()) idpSecret_ = randText(32);
  for (const Json& a : jarr(*j, "accounts")) {
    AccountRec r;
    r.id = jstr(a, "id");
    r.email = jstr(a, "email");
    r.provider = jstr(a, "provider");
    r.verifier = jstr(a, "verifier");
    r.level = jstr(a, "level");
    for (const Json& d : jarr(a, "devices")) {
      DeviceRec x{jstr(d, "id"), jstr(d, "name"), jstr(d, "pub"), jstr(d, "platform"), jint(d, "created"),
                  jint(d, "last_seen")};
      r.devices.push_back(x);
    }
    for (const Json& id : jarr(a, "removed"))
      if (id.is_string()) r.removed.insert(id.get<std::string>());
    // An account without an id is skipped; of two with the same id the later one wins.
    if (!r.id.empty()) accounts_[r.id] = std::move(r);
  }
  for (const auto& [dev, b] : jobj(*j, "devs").items())
    devs_[dev] = DevBinding{jstr(b, "account"), jstr(b, "pub"), jbool(b, "signed_out")};
  // Expired tokens are loaded too; token() refuses them and issueToken erases them.
  for (const auto& [tok, t] : jobj(*j, "tokens").items())
    tokens_[tok] = TokenRec{jstr(t, "account"), jstr(t, "dev"), jint(t, "issued")};
  return true;
}

// Writes the whole state anew, so callers change the maps first and then save. Expired tokens are
// left out of the file. A failed write is only logged, and the service goes on with the state in
// memory.
void Service::save() {
  Json j = Json::object();
  j["idp_secret"] = idpSecret_;
  Json accounts = Json::array();
  for (const auto& [id, a] : accounts_) {
    Json o = Json::object();
    o["id"] = a.id;
    o["email"] = a.email;
    o["provider"] = a.provider;
    putStr(o, "verifier", a.verifier);
    putStr(o, "level", a.level);
    Json devices = Json::array();
    for (const DeviceRec& d : a.devices)
      devices.push_back(Json{{"id", d.id}, {"name", d.name}, {"pub", d.pub}, {"platform", d.platform},
                             {"created", d.created}, {"last_seen", d.lastSeen}});
    o["devices"] = devices;
    o["removed"] = Json(std::vector<std::string>(a.removed.begin(), a.removed.end()));
    accounts.push_back(o);
  }
  j["accounts"] = accounts;
  Json devs = Json::object();
  for (const auto& [dev, b] : devs_)
    devs[dev] = Json{{"account", b.account}, {"pub", b.pub}, {"signed_out", b.signedOut}};
  j["devs"] = devs;
  Json tokens = Json::object();
  int64_t now = nowSeconds();
  for (const auto& [tok, t] : tokens_)
    if (now - t.issued < set_.tokenSeconds) tokens[tok] = Json{{"account", t.account}, {"dev", t.dev}, {"issued", t.issued}};
  j["tokens"] = tokens;
  if (auto w = writeStateFile(statePath_, dumpJson(j, 1), 0600); !w)
    std::fprintf(stderr, "tdxservice: save state: %s\n", w.error().text().c_str());
}

// Null for an unknown id. The pointer reaches into accounts_, so it must not be used after that
// account is erased.
AccountRec* Service::account(const std::string& id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

AccountRec* Service::accountByEmail(const std::string& email) {
  for (auto& [id, a] : accounts_)
    if (a.email == email) return &a;
  return nullptr;
}

// The id is "acct-" and 16 hex digits from 8 random bytes. The record is in memory only until
// save() runs, which this method does not call.
AccountRec& Service::newAccount(const std::string& email, const std::string& provider) {
  AccountRec a;
  Bytes b(8);
  gnutls_rnd(GNUTLS_RND_RANDOM, b.data(), b.size());
  a.id = "acct-" + hexEncode(b);
  a.email = email;
  a.provider = provider;
  auto& slot = accounts_[a.id];
  slot = std::move(a);
  return slot;
}

std::string Service::issueToken(const std::string& account, const std::string& dev) {
  // Expired tokens go as new ones come.
  int64_t now = nowSeconds();
  std::erase_if(tokens_, [&](const auto& t) { return now - t.second.issued >= set_.tokenSeconds; });
  std::string t = "at_" + randText(24);
  tokens_[t] = TokenRec{account, dev, now};
  return t;
}

// Null for an unknown or expired token and for one whose account is gone, so callers may use the
// account without a check. With tokenSeconds at 3600, a token issued at 1000 works at 4599 and not
// at 4600.
const TokenRec* Service::token(const std::string& text) {
  auto it = tokens_.find(text);
  if (it == tokens_.end() || nowSeconds() - it->second.issued >= set_.tokenSeconds) return nullptr;
  if (!account(it->second.account)) return nullptr;
  return &it->second;
}

// The order matters: with an updates directory set, the last route takes every GET not matched
// above it, so a new GET route has to stand before it. Under /v1/app/ every method goes to
// appCall.
HttpRes Service::http(const HttpReq& req) {
  if (req.path.starts_with("/v1/app/")) return appCall(req);
  if (req.path == "/v1/join" && req.method == "POST") return join(req);
  if (req.path == "/idp/authorize" && req.method == "GET") return idpAuthorize(req);
  if (req.path == "/idp/token" && req.method == "POST") return idpToken(req);
  if (!set_.updatesDir.empty() && req.method == "GET") return updateFile(req);
  return errorRes(404, "not found");
}

std::optional<WsAccept> Service::upgrade(const HttpReq& req, HttpRes* refusal) {
  if (req.path == "/v1/connect") return connect(req, refusal);
  if (req.path == "/v1/relay") return relay(req, refusal);
  *refusal = errorRes(404, "not found");
  return std::nullopt;
}

}  // namespace tdxs
