// A small HTTP/1.1 file server on 127.0.0.1 for tests: GET /NAME answers the
// file NAME of its directory (200 with the bytes, or 404). One connection at
// a time, each closed after its answer.
#pragma once
#include <atomic>
#include <string>

#include "core/kit/fsx.h"
#include "core/kit/task.h"

namespace tdx::test {

class FileServer {
 public:
  explicit FileServer(std::string dir);
  ~FileServer();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/name"
  std::string url(const std::string& name) const;
  // Requests answered so far.
  int served() const { return served_.load(); }

 private:
  void run();
  void answer(int fd);

  std::string dir_;
  UniqueFd listen_;
  UniqueFd wake_;  // an eventfd that ends the accept loop
  int port_ = 0;
  std::atomic<int> served_{0};
  Task task_;
};

}  // namespace tdx::test
