/*
 * Runs an HTTP and WebSocket server on Boost.Asio and Beast, plain or over TLS. Each accepted
 * socket becomes an HttpConn, which reads requests one by one and passes them to Routes; an
 * accepted upgrade moves its stream into a Peer, which queues outgoing messages and calls the
 * WsAccept handlers. Connections and peers stay alive through the shared pointers held by their
 * pending operations. Handlers run on the thread that calls run(), so their state has no locks.
 * Call listen, then useTls if wanted, and setRoutes before run.
 */
#include <utility>  // before Asio under C++20

#include "tools/tdxservice/net.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>

namespace tdxs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What the server keeps of each accepted WebSocket: enough to let go of its
// handlers at the end, which may hold the records that hold the peer.
struct PeerBase {
  virtual ~PeerBase() = default;
  virtual void forget() = 0;
};

struct Server::Impl {
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;  // set: every connection speaks TLS
  Routes* routes = nullptr;
  std::vector<std::weak_ptr<PeerBase>> peers;  // on the I/O thread only

  void accept();
  // Drops expired entries first, so the list does not grow with every connection ever made.
  void track(const std::shared_ptr<PeerBase>& p) {
    std::erase_if(peers, [](const std::weak_ptr<PeerBase>& w) { return w.expired(); });
    peers.push_back(p);
  }
};

namespace {

HttpReq toReq(const http::request<http::string_body>& r) {
  HttpReq q;
  q.method = std::string(r.method_string());
  std::string target(r.target());
  // "/a?b=1" gives path "/a" and query "b=1"; without a "?" substr takes the whole target.
  size_t qm = target.find('?');
  q.path = target.substr(0, qm);
  if (qm != std::string::npos) q.query = target.substr(qm + 1);
  for (const auto& f : r) {
    std::string name(f.name_string());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    q.headers[name] = std::string(f.value());
  }
  q.body = r.body();
  return q;
}

http::response<http::string_body> toRes(const HttpRes& a, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  res.set(http::field::server, "tdxservice");
  if (!a.body.empty() || a.status != 204) res.set(http::field::content_type, a.contentType);
  // Set last, so a route's header replaces a default of the same name.
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.body() = a.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// One accepted WebSocket over a plain or a TLS stream.
template <class Stream>
class Peer final : public WsPeer, public PeerBase, public std::enable_shared_from_this<Peer<Stream>> {
 public:
  Peer(Stream s, WsAccept a) : ws_(std::move(s)), a_(std::move(a)) {}

  void start(http::request<http::string_body> req) {
    ws_.read_message_max(a_.maxMessage);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // A quiet peer is not timed out or pinged; it stays until one side ends it.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    auto self = this->shared_from_this();
    // The request must outlive async_accept, so the handler holds it.
    auto r = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*r, [self, r](error_code ec) {
      if (ec) return;
      self->open_ = true;
      if (self->a_.onOpen) self->a_.onOpen(self);
      self->read();
    });
  }

  // Messages are queued because Beast allows one write at a time; after close or end they are
  // dropped without notice.
  void send(bool text, std::string data) override {
    if (closing_ || ended_) return;
    queued_ += data.size();
    out_.emplace_back(text, std::move(data));
    if (!writing_) writeNext();
  }

  size_t queued() const override { return queued_; }
  // Stops further reads only: one already under way still delivers its message.
  void pause() override { paused_ = true; }
  void resume() override {
    paused_ = false;
    if (open_ && !reading_ && !ended_) read();
  }
  // The code the other side sent in its close frame, not closeCode_, which is ours.
  uint16_t closeCode() const override { return static_cast<uint16_t>(ws_.reason().code); }
  // The handlers' captures may hold the record that holds this peer.
  void forget() override { a_ = WsAccept{}; }

  // Messages already queued go out first; writeNext sends the close frame once the queue is empty.
  void close(uint16_t code) override {
    if (closing_ || ended_) return;
    closing_ = true;
    closeCode_ = code;
    if (!writing_) writeNext();
  }

  // Cuts the connection without a close frame. Pending operations then fail and reach end(), which
  // acts once.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    end();
  }

 private:
  void read() {
    auto self = this->shared_from_this();
    reading_ = true;
    ws_.async_read(buf_, [self](error_code ec, size_t) {
      // Cleared before onMessage so a resume() there can start the next read; the test at the end
      // then keeps a second one from starting beside it.
      self->reading_ = false;
      if (ec) {
        self->end();
        return;
      }
      std::string data = beast::buffers_to_string(self->buf_.data());
      // Emptied before the handler runs, as that may start a read into the same buffer.
      self->buf_.consume(self->buf_.size());
      if (self->a_.onMessage) self->a_.onMessage(self, self->ws_.got_text(), data);
      if (!self->ended_ && !self->paused_ && !self->reading_) self->read();
    });
  }

  void writeNext() {
    auto self = this->shared_from_this();
    if (out_.empty()) {
      if (!closing_ || closeSent_) return;
      closeSent_ = true;
      writing_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode_)), [self](error_code) {
        self->writing_ = false;
        self->drop();
      });
      return;
    }
    writing_ = true;
    ws_.text(out_.front().first);
    // The buffer points into the front element, which stays in place while send() appends: a deque
    // keeps references valid then.
    ws_.async_write(asio::buffer(out_.front().second), [self](error_code ec, size_t) {
      self->writing_ = false;
      // end() may have cleared the queue while this write was pending.
      if (!self->out_.empty()) {
        self->queued_ -= self->out_.front().second.size();
        self->out_.pop_front();
      }
      if (ec) {
        self->drop();
        return;
      }
      if (self->out_.empty() && self->a_.onDrained) self->a_.onDrained(self);
      self->writeNext();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    out_.clear();
    queued_ = 0;
    auto self = this->shared_from_this();
    // A failed handshake reports neither onOpen nor onClose.
    if (open_ && a_.onClose) a_.onClose(self);
    // Afterwards, not here: a handler of this peer may be what ended it.
    asio::post(ws_.get_executor(), [self] { self->forget(); });
  }

  websocket::stream<Stream> ws_;
  WsAccept a_;
  beast::flat_buffer buf_;
  std::deque<std::pair<bool, std::string>> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool open_ = false;
  bool ended_ = false;
  bool reading_ = false;
  bool paused_ = false;
  size_t queued_ = 0;
  uint16_t closeCode_ = 1000;
};

// One HTTP connection over a plain or a TLS stream; a WebSocket upgrade
// hands the stream on to a Peer.
template <class Stream>
class HttpConn : public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Stream s, Server::Impl* srv) : stream_(std::move(s)), srv_(srv), routes_(srv->routes) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (!ec) self->readNext();
      });
    } else {
      readNext();
    }
  }

 private:
  void readNext() {
    // A parser serves one message, so each request gets a new one; buf_ stays, as it may hold the
    // start of the next request.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    // The limit covers waiting for the request, reading it and writing the reply, since nothing
    // renews it before the next readNext.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    auto self = this->shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](error_code ec, size_t) {
      if (ec) return;
      self->handle(self->parser_->release());
    });
  }

  void handle(http::request<http::string_body> req) {
    HttpReq q = toReq(req);
    if (websocket::is_upgrade(req)) {
      HttpRes refusal;
      auto acc = routes_->upgrade(q, &refusal);
      if (acc) {
        // Peer sets the WebSocket's own timeouts; the stream's timer would cut a long-lived
        // connection.
        beast::get_lowest_layer(stream_).expires_never();
        auto peer = std::make_shared<Peer<Stream>>(std::move(stream_), std::move(*acc));
        srv_->track(peer);
        peer->start(std::move(req));
        return;
      }
      respond(refusal, req.version(), false);
      return;
    }
    HttpRes a = routes_->http(q);
    respond(a, req.version(), req.keep_alive());
  }

  void respond(const HttpRes& a, unsigned version, bool keepAlive) {
    if (a.file && *a.file) {
      respondFile(a, version, keepAlive);
      return;
    }
    write(std::make_shared<http::response<http::string_body>>(toRes(a, version, keepAlive)), keepAlive);
  }

  void respondFile(const HttpRes& a, unsigned version, bool keepAlive) {
    beast::file f;
    // release() hands over the descriptor, which beast::file closes from then on.
    f.native_handle(a.file->release());
    error_code ec;
    auto res = std::make_shared<http::response<http::file_body>>(static_cast<http::status>(a.status), version);
    res->body().reset(std::move(f), ec);
    if (ec) {
      // No file in this reply, so respond does not come back here.
      respond(HttpRes{500, "text/plain", ec.message() + "\n", {}, nullptr}, version, keepAlive);
      return;
    }
    res->set(http::field::server, "tdxservice");
    res->set(http::field::content_type, a.contentType);
    for (const auto& [k, v] : a.headers) res->set(k, v);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    write(res, keepAlive);
  }

  template <class Res>
  void write(std::shared_ptr<Res> res, bool keepAlive) {
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res, keepAlive](error_code ec, size_t) {
      if (ec || !keepAlive) {
        error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // Read only after the reply is out, so pipelined requests are answered in order.
      self->readNext();
    });
  }

  Stream stream_;
  Server::Impl* srv_;
  Routes* routes_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket s) {
    // Closing the acceptor ends the chain; other errors lose one connection and accepting goes on.
    if (ec == asio::error::operation_aborted) return;
    if (!ec && tls)
      std::make_shared<HttpConn<TlsStream>>(TlsStream(std::move(s), *tls), this)->start();
    else if (!ec)
      std::make_shared<HttpConn<PlainStream>>(PlainStream(std::move(s)), this)->start();
    accept();
  });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() {
  // The loop has ended: no handler runs any more, and the ones still queued
  // go with the context. Peers alive now would otherwise keep their records
  // (and the records them) for good.
  for (const auto& w : impl_->peers)
    if (auto p = w.lock()) p->forget();
}

// Returns the port in use, which the system picks when port is 0, or -1 with err filled in. The
// host must be a numeric address; names are not resolved.
int Server::listen(const std::string& host, int port, std::string* err) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    *err = "bad listen address " + host + ": " + ec.message();
    return -1;
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(ep.protocol(), ec);
  // Lets a restart bind while old connections linger in TIME_WAIT. Each step runs only if the ones
  // before it succeeded.
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = "listen " + host + ":" + std::to_string(port) + ": " + ec.message();
    return -1;
  }
  return impl_->acceptor->local_endpoint().port();
}

bool Server::useTls(const std::string& certFile, const std::string& keyFile, std::string* err) {
  auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
  error_code ec;
  ctx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain_file(certFile, ec);
  if (!ec) ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    *err = "TLS certificate " + certFile + " and key " + keyFile + ": " + ec.message();
    // accept() takes a set context as the sign to speak TLS, so a failed one must go.
    impl_->tls.reset();
    return false;
  }
  return true;
}

void Server::setRoutes(Routes* r) { impl_->routes = r; }

// Blocks until stop(); the pending accept gives the loop work.
void Server::run() {
  impl_->accept();
  impl_->ioc.run();
}

// May be called from another thread, as the signal thread in main.cpp does. Handlers still queued
// do not run.
void Server::stop() { impl_->ioc.stop(); }

void Server::after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto t = std::make_shared<asio::steady_timer>(impl_->ioc, d);
  // The handler owns the timer; without that it would be destroyed, and so cancelled, when this
  // function returns.
  t->async_wait([t, fn = std::move(fn)](error_code ec) {
    if (!ec) fn();
  });
}

}  // namespace tdxs
