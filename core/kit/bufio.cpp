#include "core/kit/bufio.h"

#include <algorithm>
#include <cstring>

namespace tdx {

BufReader::BufReader(Stream& s, size_t size) : s_(s), buf_(size) {}

Result<size_t> BufReader::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  if (pos_ == end_) {
    // A large read gains nothing from a copy through the buffer.
    if (n >= buf_.size()) return s_.read(buf, n);
    auto k = s_.read(buf_.data(), buf_.size());
    if (!k) return k;
    if (*k == 0) return size_t(0);
    pos_ = 0;
    end_ = *k;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string BufReader::takeAhead() {
  std::string out(buf_.data() + pos_, end_ - pos_);
  std::vector<char>().swap(buf_);
  pos_ = end_ = 0;
  return out;
}

BufWriter::BufWriter(Stream& s, size_t size) : s_(s), buf_(size) {}

Status BufWriter::write(const void* buf, size_t n) {
  if (err_) return fail(*err_);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (used_ == 0 && n >= buf_.size()) {
      if (auto w = s_.write(p, n); !w) {
        err_ = w.error();
        return w;
      }
      return {};
    }
    size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == buf_.size())
      if (auto f = flush(); !f) return f;
  }
  return {};
}

Status BufWriter::flush() {
  if (err_) return fail(*err_);
  if (used_ == 0) return {};
  auto w = s_.write(buf_.data(), used_);
  used_ = 0;
  if (!w) err_ = w.error();
  return w;
}

}  // namespace tdx
