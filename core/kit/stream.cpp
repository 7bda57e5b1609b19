/*
 * Byte streams with deadlines, over non-blocking sockets and over in-memory buffers. A socket read
 * or write tries the system call first; when that would block, it sleeps in waitFor until the
 * socket is ready, the deadline passes or the stream is closed, and then tries again. Socket
 * deadlines are atomic tick counts that another thread may move during a wait; a signal makes the
 * sleeping thread look again. dialTcp builds a connected stream from a host name, and memPipe
 * joins two streams crosswise over two buffers.
 */
#include "core/kit/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/kit/stream_errors.h"

namespace tdx {

namespace {
// INT64_MAX stands for no deadline in the atomics; encode and decode must agree on it, or an
// unlimited wait would gain a limit.
int64_t encode(Mono t) { return t == kNoDeadline ? INT64_MAX : t.time_since_epoch().count(); }
Mono decode(int64_t v) { return v == INT64_MAX ? kNoDeadline : Mono(Mono::duration(v)); }
}  // namespace

Error timeoutError() { return Error("i/o timeout", Kind::Timeout); }
Error closedError() { return Error("use of closed network connection", Kind::Closed); }

// Loops because a read may return less than asked: with 10 wanted and 4 received, the next read
// asks for 6 at p + 4. If the stream ends first, the call fails as Closed and does not tell how
// many bytes buf already holds.
Status readFull(Reader& s, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = s.read(p + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) return fail("unexpected EOF", Kind::Closed);
    got += *r;
  }
  return {};
}

FdStream::FdStream(int fd) : fd_(fd), readDeadline_(INT64_MAX), writeDeadline_(INT64_MAX) {
  // F_SETFL replaces the flags, so the current ones are read and kept. Without O_NONBLOCK, recv
  // and send would block in the kernel and never reach waitFor, where deadlines are checked.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

FdStream::~FdStream() = default;

namespace {

// The signal that tells a waiting thread its deadline moved. Its handler
// does nothing: the wait it interrupts looks at the deadline again.
int wakeSignal() { return SIGRTMIN + 5; }

void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait must return
    ::sigaction(wakeSignal(), &sa, nullptr);
  });
}

}  // namespace

// Called with waitMu_ held. The waiting thread clears its flag under the same lock before it
// leaves waitFor, so the thread id is still valid when the signal is sent.
void FdStream::wakeLocked(const Waiter& w) {
  if (w.waiting) ::pthread_kill(w.thread, wakeSignal());
}

// The wake signal stays blocked in this thread for the whole wait but the
// sleep itself (ppoll unblocks it atomically), so a wake sent at any moment
// of the wait ends the sleep it comes before or during, and none reaches
// the thread after the wait.
Status FdStream::waitFor(short events, const std::atomic<int64_t>& deadline, Waiter* waiter) {
  installWakeHandler();
  sigset_t wake, outside, during;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal());
  ::pthread_sigmask(SIG_BLOCK, &wake, &outside);
  during = outside;
  sigdelset(&during, wakeSignal());
  // Registered before the deadline is first loaded, while the setters store the deadline before
  // they take waitMu_. So either this wait loads the new value or the setter finds the waiter and
  // signals it; changing either order could lose a move. waitConnected passes null because its
  // deadline is a local that does not move.
  if (waiter) {
    std::lock_guard lk(waitMu_);
    waiter->waiting = true;
    waiter->thread = ::pthread_self();
  }
  auto wait = [&]() -> Status {
    for (;;) {
      if (closed_.load()) return fail(closedError());
      timespec ts{};
      timespec* limit = nullptr;
      Mono dl = decode(deadline.load());
      if (dl != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(dl - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(timeoutError());
        // ppoll wants seconds and nanoseconds apart: 1500000000 left becomes 1 and 500000000.
        ts.tv_sec = time_t(left.count() / 1000000000);
        ts.tv_nsec = long(left.count() % 1000000000);
        limit = &ts;
      }
      pollfd p{fd_.get(), events, 0};
      int r = ::ppoll(&p, 1, limit, &during);
      // After a wake or another handled signal, the next round reads closed_ and the deadline
      // afresh and works out the time left again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::sys("poll", errno));
      if (closed_.load()) return fail(closedError());
      // revents may report an error or hang-up instead of the event asked for. That counts as
      // ready too: the caller's next system call finds out what happened.
      if (r > 0 && p.revents) return {};
    }
  };
  Status out = wait();
  if (waiter) {
    std::lock_guard lk(waitMu_);
    waiter->waiting = false;
  }
  // A wake sent after the last sleep is still pending: it is taken here,
  // where the handler interrupts nothing.
  ::pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  return out;
}

// One thread at a time may read, as reader_ holds a single waiter; another may write meanwhile.
// The deadline matters only when nothing has arrived: bytes already received are returned even
// after it has passed. For n above 0, a result of 0 means the peer ended its side.
Result<size_t> FdStream::read(void* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return fail(closedError());
    ssize_t k = ::recv(fd_.get(), buf, n, 0);
    if (k >= 0) return size_t(k);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::sys("read", errno));
    if (auto w = waitFor(POLLIN, readDeadline_, &reader_); !w) return fail(w.error());
  }
}

Status FdStream::write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  size_t off = 0;
  while (off < n) {
    if (closed_.load()) return fail(closedError());
    // send may take only part: if it accepts 600 of 1000 bytes, the next round offers the other
    // 400. MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t k = ::send(fd_.get(), p + off, n - off, MSG_NOSIGNAL);
    if (k >= 0) {
      off += size_t(k);
      continue;
    }
    if (errno == EINTR) continue;
    // A close() during the send makes it fail; checking again reports that as closed rather than
    // as a write error.
    if (closed_.load()) return fail(closedError());
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::sys("write", errno));
    if (auto w = waitFor(POLLOUT, writeDeadline_, &writer_); !w) return w;
  }
  return {};
}

Status FdStream::waitConnected(Mono deadline) {
  std::atomic<int64_t> dl(encode(deadline));
  // A pending connect makes the socket writable when it ends, whether it succeeded or not;
  // SO_ERROR then tells which.
  if (auto w = waitFor(POLLOUT, dl, nullptr); !w) return w;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(Error::sys("", err));
  return {};
}

// Shutting the socket down wakes every poll on it; the descriptor itself is
// closed only with the object, so no call ever reaches a reused number.
void FdStream::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void FdStream::setReadDeadline(Mono t) {
  // Setting the same deadline again skips the lock and the signal, as a waiting read has nothing
  // new to look at.
  if (readDeadline_.exchange(encode(t)) == encode(t)) return;
  std::lock_guard lk(waitMu_);
  wakeLocked(reader_);
}

void FdStream::setWriteDeadline(Mono t) {
  if (writeDeadline_.exchange(encode(t)) == encode(t)) return;
  std::lock_guard lk(waitMu_);
  wakeLocked(writer_);
}

std::string sockaddrText(const void* sa, unsigned len) {
  char host[INET6_ADDRSTRLEN] = "";
  auto* g = static_cast<const sockaddr*>(sa);
  if (g->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* a = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (g->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* a = static_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on an IPv6 socket has its address in the last four of the 16 bytes; it is
    // printed in plain IPv4 form, without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  // Other families, such as the Unix sockets of socketPair, give an empty text.
  return {};
}

std::string FdStream::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(&ss, len);
}

std::string FdStream::remoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(&ss, len);
}

Result<std::unique_ptr<FdStream>> dialTcp(const std::string& host, int port, Mono deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (int rc = ::getaddrinfo(h.c_str(), ps.c_str(), &hints, &res); rc != 0)
    return fail("dial tcp " + host + ": " + gai_strerror(rc), Kind::Connection);
  Error last("dial tcp " + host + ": no address", Kind::Connection);
  // Takes the first address that connects, in the resolver's order. The deadline is one point in
  // time for all attempts, so a slow one leaves less for the next. last keeps the latest failure
  // for the caller.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    auto s = std::make_unique<FdStream>(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::wrap("dial tcp " + host + ":" + ps, Error::sys("", errno));
      continue;
    }
    if (rc != 0) {
      if (auto w = s->waitConnected(deadline); !w) {
        last = Error::wrap("dial tcp " + host + ":" + ps, w.error());
        continue;
      }
    }
    // Small writes go out at once instead of being held back to be joined with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  return fail(last);
}

std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> socketPair() {
  int sv[2] = {-1, -1};
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  return {std::make_unique<FdStream>(sv[0]), std::make_unique<FdStream>(sv[1])};
}

namespace {

// One direction of an in-memory pipe.
struct PipeBuf {
  std::mutex mu;  // guards data, closed
  std::condition_variable cv;
  std::deque<char> data;
  bool closed = false;
};

class MemStream : public Stream {
 public:
  MemStream(std::shared_ptr<PipeBuf> in, std::shared_ptr<PipeBuf> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemStream() override { close(); }
  Result<size_t> read(void* buf, size_t n) override {
    std::unique_lock lk(in_->mu);
    Mono dl = decode(readDeadline_.load());
    bool ready = Clock::real().waitUntil(in_->cv, lk, dl, [&] { return !in_->data.empty() || in_->closed || closed_.load(); });
    // This end's own close wins even when data is left. After the peer's close, waiting data is
    // still handed out first, and only then does 0 mark the end.
    if (closed_.load()) return fail(closedError());
    if (!ready) return fail(timeoutError());
    if (in_->data.empty()) return size_t(0);
    size_t k = std::min(n, in_->data.size());
    std::copy(in_->data.begin(), in_->data.begin() + long(k), static_cast<char*>(buf));
    in_->data.erase(in_->data.begin(), in_->data.begin() + long(k));
    return k;
  }
  Status write(const void* buf, size_t n) override {
    {
      std::lock_guard lk(out_->mu);
      if (out_->closed || closed_.load()) return fail(closedError());
      auto* p = static_cast<const char*>(buf);
      out_->data.insert(out_->data.end(), p, p + n);
    }
    out_->cv.notify_all();
    return {};
  }
  void close() override {
    closed_.store(true);
    // Closing marks both directions, so the peer's writes fail and its reads end once drained.
    // Taking each lock before notifying keeps a reader that has just checked its condition from
    // missing the wake.
    for (auto& p : {in_, out_}) {
      {
        std::lock_guard lk(p->mu);
        p->closed = true;
      }
      p->cv.notify_all();
    }
  }
  void setReadDeadline(Mono t) override {
    readDeadline_.store(encode(t));
    { std::lock_guard lk(in_->mu); }
    in_->cv.notify_all();
  }
  void setWriteDeadline(Mono) override {}  // writes never block

 private:
  std::shared_ptr<PipeBuf> in_, out_;
  std::atomic<int64_t> readDeadline_{INT64_MAX};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memPipe() {
  auto a = std::make_shared<PipeBuf>(), b = std::make_shared<PipeBuf>();
  // The buffers are crossed: what one stream writes to b, the other reads from b.
  return {std::make_unique<MemStream>(a, b), std::make_unique<MemStream>(b, a)};
}

}  // namespace tdx
