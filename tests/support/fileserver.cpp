/*
 * Serves the files of one directory over loopback HTTP from a single background thread. The
 * constructor opens the listening socket and the wake eventfd before it starts that thread,
 * because run() polls both. run() passes one connection at a time to answer(), which reads the
 * request head and sends the file or a 404. The destructor signals the eventfd and then joins the
 * thread.
 */
#include "tests/support/fileserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tdx::test {

FileServer::FileServer(std::string dir) : dir_(std::move(dir)) {
  listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_.get(), 16) != 0 || ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("file server: cannot listen");
  // bind was given port 0, so the system chose one and getsockname wrote it into a.
  port_ = ntohs(a.sin_port);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  task_.start("file-server", [this] { run(); });
}

FileServer::~FileServer() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  task_.join();
}

std::string FileServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void FileServer::run() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The eventfd is never read, so it stays readable once signalled. Checking it first lets
    // shutdown win over a waiting connection.
    if (p[1].revents) return;
    UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c) answer(c.get());
  }
}

void FileServer::answer(int fd) {
  std::string req;
  char buf[4096];
  // The head may arrive in pieces. A client silent for five seconds is dropped unanswered, so it
  // cannot block the loop for good.
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, size_t(n));
  }
  std::string path = req.substr(0, req.find("\r\n"));
  size_t sp1 = path.find(' '), sp2 = path.rfind(' ');
  // For "GET /a.txt HTTP/1.1" the spaces are at 3 and 10, so five characters from position 5 give
  // a.txt.
  std::string name = sp1 == std::string::npos || sp2 <= sp1 ? std::string() : path.substr(sp1 + 2, sp2 - sp1 - 2);
  std::string head, body;
  auto file = name.empty() || name.find("..") != std::string::npos ? Result<std::string>(fail("no"))
                                                                      : readFile(joinPath(dir_, name));
  if (file) {
    body = *file;
    head = "HTTP/1.1 200 OK\r\n";
  } else {
    body = "not found\n";
    head = "HTTP/1.1 404 Not Found\r\n";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string out = head + body;
  // send may take only part of the bytes, so the loop goes on from off.
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  ++served_;
}

}  // namespace tdx::test
