/*
 * Puts a buffer between small reads or writes and a Stream. The reader serves the bytes between
 * pos_ and end_ and goes to the stream only when the two meet. The writer gathers bytes up to
 * used_ and sends them when the buffer fills or on flush; its first error sticks in err_.
 */
#include "core/kit/bufio.h"

#include <algorithm>
#include <cstring>

namespace tdx {

BufReader::BufReader(Stream& s, size_t size) : s_(s), max_(size) {}

Result<size_t> BufReader::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  if (pos_ == end_) {
    // A large read gains nothing from a copy through the buffer.
    if (n >= max_) return s_.read(buf, n);
    if (buf_.empty()) buf_.resize(std::min(max_, kFirstSize));
    auto k = s_.read(buf_.data(), buf_.size());
    if (!k) return k;
    if (*k == 0) return size_t(0);
    pos_ = 0;
    end_ = *k;
    // A full buffer means data is flowing: the next fill may take more.
    if (end_ == buf_.size() && buf_.size() < max_) {
      // With a size of 65536 the buffer goes from 8192 to 32768 to 65536, one step per fill that
      // leaves it full.
      std::vector<char> bigger(std::min(max_, buf_.size() * 4));
      std::memcpy(bigger.data(), buf_.data(), end_);
      buf_.swap(bigger);
    }
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BufReader::fill() {
  if (pos_ < end_) return {};
  if (buf_.empty()) buf_.resize(std::min(max_, kFirstSize));
  auto k = s_.read(buf_.data(), buf_.size());
  if (!k) return fail(k.error());
  if (*k == 0) return fail("unexpected EOF", Kind::Closed);
  pos_ = 0;
  end_ = *k;
  return {};
}

std::string BufReader::takeAhead() {
  std::string out(buf_.data() + pos_, end_ - pos_);
  // Swapping with a fresh vector gives the memory back; clear() would keep the capacity.
  std::vector<char>().swap(buf_);
  pos_ = end_ = 0;
  return out;
}

BufWriter::BufWriter(Stream& s, size_t size) : s_(s), size_(size) {}

Status BufWriter::write(const void* buf, size_t n) {
  if (err_) return fail(*err_);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // A large write may skip the buffer only while nothing is waiting in it, or it would overtake
    // earlier bytes.
    if (used_ == 0 && n >= size_) {
      if (auto w = s_.write(p, n); !w) {
        err_ = w.error();
        return w;
      }
      return {};
    }
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
    size_t k = std::min(n, size_ - used_);
    std::memcpy(buf_.get() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == size_)
      if (auto f = flush(); !f) return f;
  }
  return {};
}

Status BufWriter::flush() {
  if (err_) return fail(*err_);
  if (used_ == 0) return {};
  auto w = s_.write(buf_.get(), used_);
  // Reset even on failure, since err_ blocks every later write and flush.
  used_ = 0;
  if (!w) err_ = w.error();
  return w;
}

}  // namespace tdx
