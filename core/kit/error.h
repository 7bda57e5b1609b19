// Error values. An Error carries the one sentence a user (or a log line) sees;
// a kind lets callers recognise a class of failure through a chain of
// wrapping prefixes ("open config.json: ..." still answers is(Kind::NotFound)).
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tdx {

// What callers branch on. The sentence is for people; code tests the kind,
// never the text.
enum class Kind {
  None,
  NotFound,
  Exists,
  Timeout,
  Cancelled,
  Closed,
  Connection,
  Protocol,
  Untrusted,
  Transfer,       // a file's bytes stopped arriving partway: the stream is unusable
  Unsynced,       // the folder was removed while the operation ran
  NotThisFolder,  // the folder's root is not the directory that was synced
  Emptied,        // the folder was emptied on this device; nothing is copied in
  NotRegular,     // a link, junction or placeholder stands where a file should
  CaseClash,      // a name differing only in case is in the way
  Refused,        // a server refused the request; the text is its own
  Removed,        // the service removed this device from the account
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::None) : text_(std::move(text)), kind_(kind) {}

  // "prefix: cause" whose chain keeps the cause; a cause whose text already
  // begins with "prefix: " keeps its text as it is.
  static Error wrap(const std::string& prefix, const Error& cause, Kind kind = Kind::None);
  // An error with its own text that still answers for cause (a sentence that
  // names a detail, yet counts as the general error it refines).
  static Error withCause(std::string text, const Error& cause);
  // An error from errno with the system's own message, e.g. "open x: No such file or directory".
  static Error sys(const std::string& what, int err);

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  int code() const { return code_; }       // errno for system errors, else 0
  bool is(Kind k) const;                   // this error or any cause has kind k
  // This error or any cause has target's kind. For a module's named error
  // values, each of which has a kind of its own; target must have a kind.
  bool is(const Error& target) const;

 private:
  std::string text_;
  Kind kind_ = Kind::None;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, Kind kind = Kind::None) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tdx
