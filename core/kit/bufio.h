// Buffered reading and writing over a Stream that the caller owns.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/error.h"
#include "core/kit/stream.h"

namespace tdx {

// Reads ahead from a stream it does not own. One reader at a time. The
// buffer starts small and grows towards size while reads fill it, so a
// stream that carries little (or nothing) holds little.
class BufReader : public Reader {
 public:
  BufReader(Stream& s, size_t size);
  Result<size_t> read(void* buf, size_t n) override;
  // Bytes read ahead and not yet taken.
  size_t buffered() const { return end_ - pos_; }
  // Waits until bytes are read ahead; a wait that fails (a passed deadline,
  // say) takes nothing from the stream. The end of the stream is
  // Kind::Closed.
  Status fill();
  static constexpr size_t kFirstSize = 8 * 1024;
  // Takes the bytes read ahead and frees the buffer; the reader reads
  // nothing after it.
  std::string takeAhead();

 private:
  Stream& s_;
  const size_t max_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Collects writes for a stream it does not own and passes them on when full
// or flushed; the buffer is taken with the first write that needs it. After
// a failed write every later write and flush fails the same way, so a
// caller never sends a frame with a hole in it.
class BufWriter {
 public:
  BufWriter(Stream& s, size_t size);
  Status write(const void* buf, size_t n);
  Status flush();

 private:
  Stream& s_;
  const size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  std::optional<Error> err_;
};

}  // namespace tdx
