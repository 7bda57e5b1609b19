/*
 * Builds errors that hold a copy of their cause, and searches that chain by kind. A wrapper of
 * Kind::None therefore still answers for the kind beneath it.
 */
#include "core/kit/error.h"

#include <cerrno>
#include <cstring>

namespace tdx {

Error Error::wrap(const std::string& prefix, const Error& cause, Kind kind) {
  Error e(prefix + ": " + cause.text_, kind);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text), Kind::None);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::sys(const std::string& what, int err) {
  Kind k = Kind::None;
  switch (err) {
    case ENOENT: k = Kind::NotFound; break;
    case EEXIST: k = Kind::Exists; break;
    case ETIMEDOUT: k = Kind::Timeout; break;
    case ECONNREFUSED: case ECONNRESET: case EPIPE: case ENETUNREACH: case EHOSTUNREACH:
      k = Kind::Connection; break;
    default: break;
  }
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only the returned
  // pointer is used.
  const char* msg = strerror_r(err, buf, sizeof buf);
  Error e(what.empty() ? std::string(msg) : what + ": " + msg, k);
  e.code_ = err;
  return e;
}

bool Error::is(Kind k) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == k) return true;
  return false;
}

// A target of Kind::None is ruled out first, as it would match any chain with a plain error in it.
bool Error::is(const Error& target) const { return target.kind_ != Kind::None && is(target.kind_); }

}  // namespace tdx
