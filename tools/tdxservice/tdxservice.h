// tdxservice: a local stand-in for the rendezvous service, the account
// server and an identity provider, for tests and for trying the system on
// one machine. Everything runs on the server's one I/O thread, so the state
// below has no lock. State that must survive a restart (accounts, devices,
// device bindings, account tokens) is kept in DATA/state.json.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/kit/json.h"
#include "tools/tdxservice/net.h"

namespace tdxs {

using tdx::Json;

struct DeviceRec {
  std::string id, name, pub, platform;
  int64_t created = 0, lastSeen = 0;
};

struct AccountRec {
  std::string id, email, provider;
  std::string verifier;  // the e-mail password's verifier, when one was set
  std::string level;     // e-mail preference: "major" or ""
  std::vector<DeviceRec> devices;
  std::set<std::string> removed;  // device IDs removed from the account
};

// A device signed in at the account server, found by its "dev" (the first
// 22 characters of its key's nonce).
struct DevBinding {
  std::string account, pub;
  bool signedOut = false;
};

struct TokenRec {
  std::string account, dev;
  int64_t issued = 0;  // Unix seconds
};

struct Settings {
  std::string dataDir;
  std::string publicBase;           // "http://HOST:PORT", for pages that link back
  std::string idpEmail = "browser@example.com";  // who signs in at the stand-in provider
  int64_t tokenSeconds = 3600;      // account tokens are accepted this long
  int64_t roomSeconds = 30;         // a relay room waits this long for its second side
  size_t relayQueue = 4 << 20;      // bytes a relay room holds for one side before it stops reading the other
  std::string relayRecord;          // when set: the bytes each side of a room sent, one file per side
  std::string updatesDir;           // served at "/": the update list, its signature, release files
};

class Service final : public Routes {
 public:
  Service(Server& srv, Settings s);
  // Reads the state file; false with *err when it is unreadable.
  bool load(std::string* err);

  HttpRes http(const HttpReq& req) override;
  std::optional<WsAccept> upgrade(const HttpReq& req, HttpRes* refusal) override;

 private:
  struct Conn;  // one device's service connection
  struct Room;  // one relay room

  // state.cpp
  void save();
  AccountRec* account(const std::string& id);
  AccountRec* accountByEmail(const std::string& email);
  AccountRec& newAccount(const std::string& email, const std::string& provider);
  std::string randText(size_t bytes);
  std::string issueToken(const std::string& account, const std::string& dev);
  // The token's record while it is valid, or nullptr.
  const TokenRec* token(const std::string& text);

  // rendezvous.cpp
  HttpRes join(const HttpReq& req);
  std::optional<WsAccept> connect(const HttpReq& req, HttpRes* refusal);
  std::optional<WsAccept> relay(const HttpReq& req, HttpRes* refusal);
  void onMessage(const std::shared_ptr<Conn>& c, const std::string& text);
  void request(const std::shared_ptr<Conn>& c, const Json& m);
  Json devicesJson(const AccountRec& a);
  // Sends the account's list to each of its connected devices but skip.
  void pushDevices(const std::string& account, const std::string& skip = {});
  // Tells the device it was removed and ends its connection.
  void removeConn(const std::string& device);

  // account.cpp
  HttpRes appCall(const HttpReq& req);
  HttpRes signIn(const Json& body);
  HttpRes emailCode(const Json& body);
  HttpRes emailSignIn(const Json& body);
  // The device binding for a sign-in body's key, and the answer with a token.
  HttpRes signedIn(AccountRec& a, const Json& body);
  HttpRes appleReturn(const HttpReq& req);

  // updates.cpp: a GET of a file of the updates directory.
  HttpRes updateFile(const HttpReq& req);

  // idp.cpp
  HttpRes idpAuthorize(const HttpReq& req);
  HttpRes idpToken(const HttpReq& req);
  std::string makeIdToken(const std::string& email, const std::string& nonce, const std::string& aud);
  // The e-mail address of an identity token this service can check, or "".
  std::string checkIdToken(const std::string& token);

  Server& srv_;
  Settings set_;
  std::string statePath_;
  std::map<std::string, AccountRec> accounts_;
  std::map<std::string, DevBinding> devs_;
  std::map<std::string, TokenRec> tokens_;
  std::string idpSecret_;

  // Not kept across a restart.
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // device ID to its ready connection
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::map<std::string, std::string> challenges_;  // challenge to dev
  struct Code {
    std::string code;
    int64_t expires = 0;
  };
  std::map<std::string, Code> codes_;  // e-mail address to its code
  struct Grant {
    std::string redirect, challenge, nonce, clientId, email;
  };
  std::map<std::string, Grant> grants_;  // authorization code of the stand-in provider
};

// Helpers shared by the parts.
HttpRes jsonRes(int status, const Json& body);
HttpRes errorRes(int status, const std::string& text);
int64_t nowSeconds();
// First 22 characters of the URL-safe base64 of SHA-256 of the key bytes.
std::string devOf(const std::string& pubText);
bool verifySig(const std::string& pubText, const std::string& msg, const std::string& sigText);

}  // namespace tdxs
