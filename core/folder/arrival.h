// Arrival: a received file on its way into a folder, in three steps that let
// many files share one flush: its bytes in a temporary file beside the
// target, the flush of a group of them, then its place (decided again,
// renamed, recorded) by FolderArrivals::place.
//
// Made by FolderArrivals::receiveBytes or prepare and owned by the
// caller; moved, never copied. Any thread may hold one; its destructor
// touches only its own temporary names.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/folder/entry.h"
#include "core/kit/error.h"

namespace tdx {

class UniqueFd;  // fsx.h

// Delivers up to n bytes into buf; 0 is the end of the bytes.
using ByteSource = std::function<Result<size_t>(void* buf, size_t n)>;

// A fresh name for a file being received: ".tandrelle-tmp-" and 12 hex digits.
std::string tempFileName();
// Files from this size on are written behind their arrival (copyExactly).
constexpr int64_t kWriteBehindFrom = int64_t(1) << 20;
// Exactly size bytes from src into fd; an early end is Kind::Closed. A
// large file is flushed through flush, when given, as its bytes arrive.
Status copyExactly(const ByteSource& src, int fd, int64_t size, std::function<Status()> flush = {});

class Arrival {
 public:
  Arrival() = default;
  Arrival(Arrival&& o) noexcept { *this = std::move(o); }
  Arrival& operator=(Arrival&& o) noexcept {
    std::swap(dir_, o.dir_);
    std::swap(rel_, o.rel_);
    std::swap(tmp_, o.tmp_);
    std::swap(remote_, o.remote_);
    std::swap(madeDirs_, o.madeDirs_);
    std::swap(retired_, o.retired_);
    return *this;
  }
  // One that was never placed takes its temporary file with it; one that
  // replaced a file lets go of the old version only now (see place).
  ~Arrival();
  const std::string& rel() const { return rel_; }
  int64_t size() const { return remote_.size; }
  // Whether its temporary file lies in the same directory as other's:
  // arrivals in one directory share its descriptor.
  bool sameDir(const Arrival& other) const { return dir_ && dir_ == other.dir_; }
  // Where its bytes go, for writing them on another thread (FolderArrivals::write).
  struct Spot {
    std::shared_ptr<const UniqueFd> dir;
    std::string tmp;
    std::string rel;
    Entry remote;
  };
  Spot spot() const { return {dir_, tmp_, rel_, remote_}; }

 private:
  friend class FolderArrivals;
  std::shared_ptr<const UniqueFd> dir_;  // the directory of the temporary file
  std::string rel_;
  std::string tmp_;  // the temporary file's name; empty once placed
  Entry remote_;
  bool madeDirs_ = false;  // directories were made for it
  std::string retired_;    // the temporary name the version it replaced goes by, in dir_
};

}  // namespace tdx
