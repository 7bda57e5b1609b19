/*
 * Keeps the units out, in total and per key, in one shared Count under its mutex. take checks both
 * caps and books the unit within a single lock, so two callers cannot both get the last one. The
 * token's release undoes that booking.
 */
#include "core/kit/budget.h"

namespace tdx {

Budget::Budget(BudgetLimits limits) : limits_(limits), c_(std::make_shared<Count>()) {}

Budget::Token Budget::take(std::string_view key) {
  std::lock_guard lk(c_->mu);
  auto it = c_->perKey.find(key);
  // A key with nothing out has no entry to compare, so a per-key cap of 0 needs its own test.
  if (c_->total >= limits_.total || limits_.perKey == 0 || (it != c_->perKey.end() && it->second >= limits_.perKey))
    return Token(++c_->refusedInARow == 1);
  c_->refusedInARow = 0;
  if (it == c_->perKey.end()) it = c_->perKey.emplace(std::string(key), 0).first;
  ++it->second;
  ++c_->total;
  return Token(c_, std::string(key));
}

size_t Budget::inUse() const {
  std::lock_guard lk(c_->mu);
  return c_->total;
}

size_t Budget::inUse(std::string_view key) const {
  std::lock_guard lk(c_->mu);
  auto it = c_->perKey.find(key);
  return it == c_->perKey.end() ? 0 : it->second;
}

Budget::Token& Budget::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    release();
    c_ = std::move(o.c_);
    key_ = std::move(o.key_);
    first_ = o.first_;
  }
  return *this;
}

void Budget::Token::release() {
  if (!c_) return;
  {
    std::lock_guard lk(c_->mu);
    --c_->total;
    auto it = c_->perKey.find(key_);
    if (it != c_->perKey.end() && --it->second == 0) c_->perKey.erase(it);
  }
  // Dropped only after the lock's scope ends: this may be the last reference, and the mutex lives
  // inside the Count.
  c_.reset();
}

}  // namespace tdx
