// EmailAccount: the account server's e-mail side for one device: a code
// sent to an address, a sign-in by password or by code (a code with a
// password signs up or sets a new password), and the account's e-mail
// preferences. A sign-in ends with the facade's join at the rendezvous
// service.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/id/identity.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"

namespace tdx {

class EmailAccount {
 public:
  struct Hooks {
    std::string service;  // the service address the account server's follows from
    std::shared_ptr<const Identity> id;
    std::function<std::string()> deviceName;
    // Joins the rendezvous service with the token the account server gave.
    std::function<Status(const Context&, const std::string& token, const std::string& email)> join;
    // Whether an account of the account server is signed in, and its token.
    std::function<bool()> signedIn;
    std::function<Result<std::string>(const Context&)> token;
  };
  explicit EmailAccount(Hooks h) : h_(std::move(h)) {}

  Status sendCode(const std::string& address);
  Status signIn(const std::string& address, const std::string& password);
  Status codeSignIn(const std::string& address, const std::string& code);
  Status signUp(const std::string& address, const std::string& code, const std::string& password);
  Status reset(const std::string& address, const std::string& code, const std::string& password);
  // The address and the level of the e-mails the account gets.
  Result<std::pair<std::string, std::string>> preferences();
  Result<std::pair<std::string, std::string>> setPreferences(bool on);

 private:
  // The form follows which of code and password are empty.
  Status signInWith(const std::string& address, const std::string& code, const std::string& password);
  Result<std::pair<std::string, std::string>> preferencesCall(const std::string& method, const Json* body);

  Hooks h_;
};

}  // namespace tdx
