// The one place that speaks Boost.Beast for the client side. Every Beast
// call runs on the connection's own I/O thread; the blocking calls post
// their work there and wait for it, and an ended context aborts the
// connection so that a wait never outlasts its limit.
#include <utility>  // before Asio under C++20

#include "core/service/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "core/kit/task.h"
#include "core/service/url.h"

namespace tdx {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// One blocking wait for one asynchronous step.
struct OpWait {
  std::mutex mu;  // guards done, ec, n
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t n = 0;

  void finish(error_code e, size_t count) {
    {
      std::lock_guard lk(mu);
      done = true;
      ec = e;
      n = count;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

using Done = std::function<void(error_code, size_t)>;

Error netError(const error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return Error("websocket: close " + ec.message(), Kind::Closed);
  if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded", Kind::Protocol);
  return Error(ec.message(), Kind::Connection);
}

template <class Ws>
class Conn final : public WsConn {
 public:
  template <class... Args>
  explicit Conn(Args&&... args) : work_(asio::make_work_guard(ioc_)), ws_(ioc_, std::forward<Args>(args)...) {
    io_.start("websocket-io", [this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A handler never throws on purpose; keep the thread serving.
        }
      }
    });
  }
  ~Conn() override {
    asio::post(ioc_, [this] { shut(); });
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  asio::io_context& ioc() { return ioc_; }
  Ws& ws() { return ws_; }

  // Runs start on the I/O thread and waits for its completion; an end of
  // ctx on the way aborts the connection.
  Status run(const Context& ctx, std::function<void(Done)> start, size_t* n = nullptr) {
    if (aborted_.load()) return fail("websocket: use of closed connection", Kind::Closed);
    auto w = std::make_shared<OpWait>();
    int key = ctx.onCancel([this] { abort(); });
    asio::post(ioc_, [this, w, start = std::move(start)] {
      if (aborted_.load()) {
        w->finish(asio::error::operation_aborted, 0);
        return;
      }
      start([w](error_code ec, size_t count) { w->finish(ec, count); });
    });
    w->wait();
    ctx.removeOnCancel(key);
    if (n) *n = w->n;
    if (!w->ec) return {};
    if (ctx.done()) return fail(ctx.err());
    return fail(netError(w->ec));
  }

  void setReadLimit(size_t n) override {
    asio::post(ioc_, [this, n] { ws_.read_message_max(n); });
  }

  Result<WsMessage> read(const Context& ctx) override {
    auto buf = std::make_shared<beast::flat_buffer>();
    bool text = true;
    Status st = run(ctx, [this, buf, &text](Done done) {
      ws_.async_read(*buf, [this, done, &text](error_code ec, size_t n) {
        if (!ec) text = ws_.got_text();
        done(ec, n);
      });
    });
    if (!st) return fail(st.error());
    WsMessage m;
    m.text = text;
    m.data = beast::buffers_to_string(buf->data());
    return m;
  }

  Status write(const WsMessage& m, const Context& ctx) override {
    {
      std::unique_lock lk(writeMu_);
      auto free = [&] { return !writing_; };
      if (ctx.deadline() == kNoDeadline) {
        writeFree_.wait(lk, free);
      } else if (!writeFree_.wait_until(lk, ctx.deadline(), free)) {
        return fail(Error("context deadline exceeded", Kind::Timeout));
      }
      if (closing_) return fail("websocket: use of closed connection", Kind::Closed);
      writing_ = true;
    }
    struct Release {
      Conn* c;
      ~Release() {
        {
          std::lock_guard lk(c->writeMu_);
          c->writing_ = false;
        }
        c->writeFree_.notify_one();
      }
    } release{this};
    auto data = std::make_shared<std::string>(m.data);
    bool text = m.text;
    return run(ctx, [this, data, text](Done done) {
      ws_.text(text);
      ws_.async_write(asio::buffer(*data), [data, done](error_code ec, size_t n) { done(ec, n); });
    });
  }

  void close(uint16_t code, const std::string& reason) override {
    {
      std::lock_guard lk(writeMu_);
      if (writing_ || closing_) {
        // A write is under way: a close frame cannot go between its pieces.
        abort();
        return;
      }
      closing_ = true;
    }
    // Handlers hold no reference: the last one must never be dropped on the
    // I/O thread, which the destructor joins. The destructor stops the
    // context first, so they never run on a dead connection.
    asio::post(ioc_, [this, code, reason] {
      auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(1));
      timer->async_wait([this, timer](error_code ec) {
        if (!ec) shut();
      });
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [this, timer](error_code) {
        timer->cancel();
        shut();
      });
    });
  }

  void abort() override {
    if (aborted_.exchange(true)) return;
    asio::post(ioc_, [this] { shut(); });
  }

 private:
  // On the I/O thread: closes the socket, which ends every pending step.
  void shut() {
    aborted_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Ws ws_;
  Task io_;  // runs ioc_; the destructor joins it
  std::atomic<bool> aborted_{false};
  // One message at a time. Not a timed mutex: its timed lock is invisible to
  // the thread checker here, which then reports every unlock.
  std::mutex writeMu_;  // guards writing_, closing_
  std::condition_variable writeFree_;
  bool writing_ = false;
  bool closing_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class C>
Status openCommon(C& c, const Url& u, const Context& ctx) {
  auto results = std::make_shared<tcp::resolver::results_type>();
  auto resolver = std::make_shared<tcp::resolver>(c.ioc());
  std::string port = std::to_string(u.portOrDefault());
  Status st = c.run(ctx, [&c, resolver, results, host = u.host, port](Done done) {
    resolver->async_resolve(host, port, [resolver, results, done](error_code ec, tcp::resolver::results_type r) {
      *results = std::move(r);
      done(ec, 0);
    });
  });
  if (!st) return fail(Error::wrap("dial " + u.hostHeader(), st.error()));
  st = c.run(ctx, [&c, results](Done done) {
    beast::get_lowest_layer(c.ws()).async_connect(*results, [done](error_code ec, const tcp::endpoint&) { done(ec, 0); });
  });
  if (!st) return fail(Error::wrap("dial " + u.hostHeader(), st.error()));
  return {};
}

// The error for an opening that ran out of time before the server said a
// word: it accepted the connection and then stayed silent.
Error silentServer(const Url& u) {
  return Error("websocket: the server at " + u.hostHeader() + " accepted the connection but did not answer",
               Kind::Timeout);
}

template <class C>
void setHandshakeLimit(C& c, websocket::stream_base::duration limit) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = limit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  c.ws().set_option(t);
}

template <class C>
Status upgrade(C& c, const Url& u, const Context& ctx, int* refusedStatus) {
  auto res = std::make_shared<websocket::response_type>();
  // No answer read leaves the status at 0 (a fresh response says 200).
  res->result(boost::beast::http::status::unknown);
  Status st = c.run(ctx, [&c, res, host = u.hostHeader(), target = u.target()](Done done) {
    beast::get_lowest_layer(c.ws()).expires_never();
    // The caller's context alone limits the opening.
    setHandshakeLimit(c, websocket::stream_base::none());
    c.ws().async_handshake(*res, host, target, [&c, done](error_code ec) {
      setHandshakeLimit(c, std::chrono::seconds(5));  // from now on it bounds the closing handshake
      done(ec, 0);
    });
  });
  if (!st) {
    int status = res->result_int();
    if (refusedStatus && status >= 100) *refusedStatus = status;
    if (status >= 100 && status != 101)
      return fail("websocket: bad handshake (HTTP " + std::to_string(status) + ")", Kind::Connection);
    if (status == 0 && ctx.done() && st.error().is(Kind::Timeout)) return fail(silentServer(u));
    return st;
  }
  return {};
}

}  // namespace

namespace {

// The client's TLS settings with the trusted certificates loaded, made once
// per extra certificate file: reading the system's certificates costs tens
// of milliseconds, and a device without its service dials again and again.
Result<std::shared_ptr<asio::ssl::context>> clientTls(const std::string& caFile) {
  static std::mutex mu;  // guards made
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
  std::lock_guard lk(mu);
  if (auto it = made.find(caFile); it != made.end()) return it->second;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (!caFile.empty()) {
    tls->load_verify_file(caFile, ec);
    if (ec) return fail("websocket: load " + caFile + ": " + ec.message());
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  made.emplace(caFile, tls);
  return tls;
}

}  // namespace

Result<std::shared_ptr<WsConn>> WsConn::dial(const std::string& url, const Context& ctx, int* refusedStatus,
                                             const WsDialOptions& opt) {
  if (refusedStatus) *refusedStatus = 0;
  auto u = parseUrl(url);
  if (!u) return fail(u.error());
  if (u->scheme == "ws") {
    auto c = std::make_shared<Conn<PlainWs>>();
    if (auto st = openCommon(*c, *u, ctx); !st) return fail(st.error());
    if (auto st = upgrade(*c, *u, ctx, refusedStatus); !st) return fail(st.error());
    return std::shared_ptr<WsConn>(c);
  }
  if (u->scheme != "wss") return fail("websocket: unsupported scheme \"" + u->scheme + "\"");
  auto tls = clientTls(opt.caFile);
  if (!tls) return fail(tls.error());
  auto c = std::make_shared<Conn<TlsWs>>(**tls);
  if (auto st = openCommon(*c, *u, ctx); !st) return fail(st.error());
  auto& ssl = c->ws().next_layer();
  ssl.set_verify_callback(asio::ssl::host_name_verification(u->host));
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), u->host.c_str()))
    return fail("websocket: cannot set the server name");
  Status st = c->run(ctx, [&ssl](Done done) {
    ssl.async_handshake(asio::ssl::stream_base::client, [done](error_code ec) { done(ec, 0); });
  });
  if (!st) {
    if (ctx.done() && st.error().is(Kind::Timeout)) return fail(silentServer(*u));
    return fail(Error::wrap("tls handshake with " + u->host, st.error()));
  }
  if (auto up = upgrade(*c, *u, ctx, refusedStatus); !up) return fail(up.error());
  // The TLS context must live as long as the connection's stream.
  struct Holder final : WsConn {
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<Conn<TlsWs>> c;
    void setReadLimit(size_t n) override { c->setReadLimit(n); }
    Result<WsMessage> read(const Context& x) override { return c->read(x); }
    Status write(const WsMessage& m, const Context& x) override { return c->write(m, x); }
    void close(uint16_t code, const std::string& r) override { c->close(code, r); }
    void abort() override { c->abort(); }
    ~Holder() override { c.reset(); }
  };
  auto h = std::make_shared<Holder>();
  h->tls = *tls;
  h->c = std::move(c);
  return std::shared_ptr<WsConn>(h);
}

}  // namespace tdx
