// Browser sign-in: the OpenID Connect authorization code flow with PKCE and
// a redirect to a small HTTP server on the loopback interface. A
// SignInFlow is started by the facade, which hands its URL to the host and
// waits for the ID token. The flow's server runs on one I/O thread that the
// flow owns; a code exchange runs in a task of its own. Cancel and finish
// never wait, so callers may hold their own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"

namespace tdx {

struct Provider {
  std::string id;
  std::string name;
  std::string authUrl;
  std::string tokenUrl;
  std::string clientId;
  std::string clientSecret;
  std::vector<std::string> scopes;
  std::string loopback;  // "127.0.0.1" or "localhost"
  bool relay = false;    // the answer comes back through the account server's return page
};

// The built-in providers that have a client ID, in their built-in order.
std::vector<Provider> Providers();

namespace testing {
// Replaces the built-in provider list (a JSON array of provider records);
// an empty text restores it. Never reachable from the request interface.
void setProviders(const std::string& json);
}  // namespace testing

struct SignInSettings {
  Dur headerRead = 10s;    // reading a request's headers
  // Connections the loopback server holds at once. Any local program can
  // connect; at the cap a new connection takes the place of the oldest one
  // still waiting for its request (a browser sends its request at once).
  size_t maxConnections = 8;
  Dur exchange = 20s;      // the token request
  Dur closeAfter = 500ms;  // the server keeps answering this long after the end
};

class SignInFlow {
 public:
  ~SignInFlow();
  const Provider& provider() const { return provider_; }
  const std::string& URL() const { return url_; }
  const std::string& redirect() const { return redirect_; }
  // The ID token, or the flow's error; an ended ctx ends the flow with its error.
  Result<std::string> Wait(const Context& ctx);
  // Ends the flow with "sign-in cancelled" (Kind::Cancelled).
  void Cancel();
  // For a relay provider: the authorization code that came with the ID token.
  std::string code() const;

 private:
  friend Result<std::shared_ptr<SignInFlow>> StartSignIn(const uint8_t pub[32], const std::string& relayReturn,
                                                         const Provider& p, SignInSettings s);
  struct Server;
  struct Answer;
  SignInFlow() = default;
  void finish(std::string token, Error err);
  // What one answer on "/" shows and how it ends the flow, before any code
  // exchange (Answer::exchangeCode says when one is due).
  Answer handle(const std::string& query);
  Result<std::string> exchange(const Context& ctx, const std::string& code);

  Provider provider_;
  std::string url_;
  std::string state_;
  std::string verifier_;
  std::string redirect_;
  SignInSettings set_;
  mutable std::mutex mu_;  // guards code_, token_, err_, finished_
  std::string code_;
  std::string token_;
  Error err_;
  bool finished_ = false;
  Signal done_;
  std::unique_ptr<Server> srv_;
};

Result<std::shared_ptr<SignInFlow>> StartSignIn(const uint8_t pub[32], const std::string& relayReturn,
                                                const Provider& p, SignInSettings s = {});

// n random bytes in URL-safe base64 without fill.
std::string randToken(size_t n);
// The account's display text from an ID token: its "email", else its
// "preferred_username"; "" for anything that is not a three-part token.
std::string tokenDisplay(const std::string& idToken);
// The result page: a heading and a message, both HTML-escaped.
std::string signInPage(const std::string& heading, const std::string& message);

}  // namespace tdx
