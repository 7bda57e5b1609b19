// Budget: a counted allowance for something outside input can make the core
// hold (connections still setting up, streams, handler tasks). It has a cap
// in total and a cap per key (a source address, say); take hands out a
// token while both have room, and the token gives its unit back when it is
// dropped. Every transport that lets strangers start work meters that work
// through one of these, so a flood meets a refusal instead of the core
// running out of descriptors, threads or memory.
//
// Threads: every call may come from any thread. A token may outlive the
// budget that issued it (it holds the shared count).
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tdx {

struct BudgetLimits {
  size_t total = 0;   // units out at once across all keys
  size_t perKey = 0;  // units out at once for one key
};

class Budget {
  struct Count;

 public:
  // One unit taken from a budget, or none (a refusal). Movable, not copyable.
  class Token {
   public:
    Token() = default;
    ~Token() { release(); }
    Token(Token&& o) noexcept : c_(std::move(o.c_)), key_(std::move(o.key_)), first_(o.first_) {}
    Token& operator=(Token&& o) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    explicit operator bool() const { return c_ != nullptr; }
    // A refusal that is the first since the budget last handed out a unit:
    // a flood is worth one log line, not one per refusal.
    bool firstRefusal() const { return first_; }
    // Gives the unit back now rather than when the token goes.
    void release();

   private:
    friend class Budget;
    Token(std::shared_ptr<Count> c, std::string key) : c_(std::move(c)), key_(std::move(key)) {}
    explicit Token(bool firstRefusal) : first_(firstRefusal) {}
    std::shared_ptr<Count> c_;
    std::string key_;
    bool first_ = false;
  };

  explicit Budget(BudgetLimits limits);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A unit for key when neither cap is reached; an empty token otherwise.
  Token take(std::string_view key = {});
  size_t inUse() const;
  size_t inUse(std::string_view key) const;
  BudgetLimits limits() const { return limits_; }

 private:
  struct Count {
    std::mutex mu;  // guards total and perKey
    size_t total = 0;
    std::map<std::string, size_t, std::less<>> perKey;  // only keys with units out
    size_t refusedInARow = 0;                           // refusals since the last unit handed out
  };
  const BudgetLimits limits_;
  std::shared_ptr<Count> c_;
};

}  // namespace tdx
