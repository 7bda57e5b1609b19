#include "core/service/relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/kit/stream_errors.h"
#include "core/kit/task.h"
#include "core/service/url.h"

namespace tdx {

namespace {

// How long a refused room's closing handshake may take before the
// connection is dropped anyway.
constexpr Dur kCloseWait = 2s;
// Writes larger than this go out as several messages, well below what the
// other side accepts in one.
constexpr size_t kMaxWrite = 1 << 20;


// The room's token opens the room to whoever holds it; an error that
// happens to quote it (or the query that carries it) loses it here.
Error scrub(const Error& e, const std::string& secret) {
  if (secret.empty() || e.text().find(secret) == std::string::npos) return e;
  std::string t = e.text();
  for (size_t at; (at = t.find(secret)) != std::string::npos;) t.replace(at, secret.size(), "…");
  return Error(std::move(t), e.kind());
}

class WsStream final : public Stream {
 public:
  WsStream(std::shared_ptr<WsConn> ws, const Context& life) : ws_(std::move(ws)), life_(life.withCancel()) {
    reader_.start("relay-read", [this] { pump(); });
  }
  ~WsStream() override {
    close();
    life_.cancel();  // a closing handshake still under way ends now
    reader_.join();
  }

  Result<size_t> read(void* buf, size_t n) override {
    if (n == 0) return size_t(0);
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return fail(closedError());
      if (pos_ < in_.size()) {
        size_t k = std::min(n, in_.size() - pos_);
        std::memcpy(buf, in_.data() + pos_, k);
        pos_ += k;
        if (pos_ == in_.size()) {
          in_.clear();
          pos_ = 0;
          cv_.notify_all();  // the reader task may fetch the next message
        }
        return k;
      }
      if (ended_) {
        // The other side (or the service) closing the room is the stream's end.
        if (endErr_.is(Kind::Closed)) return size_t(0);
        return fail(endErr_);
      }
      Mono dl = readDeadline_;
      if (dl != kNoDeadline && Clock::real().mono() >= dl) return fail(timeoutError());
      if (dl == kNoDeadline) cv_.wait(lk);
      else cv_.wait_until(lk, dl);
    }
  }

  Status write(const void* buf, size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      size_t k = std::min(n, kMaxWrite);
      if (auto w = send(std::string(p, k)); !w) return w;
      p += k;
      n -= k;
    }
    return {};
  }

  Status writeGather(std::span<const WritePiece> pieces) override {
    std::string joined;
    for (WritePiece piece : pieces) {
      joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      if (joined.size() >= kMaxWrite) {
        if (auto w = send(std::move(joined)); !w) return w;
        joined.clear();
      }
    }
    if (joined.empty()) return {};
    return send(std::move(joined));
  }

  void close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    ws_->close(1000);
  }

  void setReadDeadline(Mono t) override {
    {
      std::lock_guard lk(mu_);
      readDeadline_ = t;
    }
    cv_.notify_all();
  }
  void setWriteDeadline(Mono t) override { writeDeadline_ = t; }

 private:
  // One binary message per write; a write that outlasts its deadline ends
  // the connection, as half a message cannot be taken back.
  Status send(std::string data) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(closedError());
    }
    Mono dl = writeDeadline_.load();
    Context ctx = dl == kNoDeadline ? life_ : life_.withDeadline(dl);
    if (auto w = ws_->write(WsMessage{false, std::move(data)}, ctx); !w) {
      std::lock_guard lk(mu_);
      if (closed_) return fail(closedError());
      return w;
    }
    return {};
  }

  // The reader task: one message at a time, fetched once the one before
  // has been read, so a slow reader holds at most two.
  void pump() {
    for (;;) {
      auto m = ws_->read(life_);
      std::unique_lock lk(mu_);
      if (!m) {
        ended_ = true;
        endErr_ = m.error();
        cv_.notify_all();
        return;
      }
      if (m->text || m->data.empty()) continue;
      cv_.wait(lk, [&] { return closed_ || in_.empty(); });
      if (closed_) return;
      in_ = std::move(m->data);
      pos_ = 0;
      cv_.notify_all();
    }
  }

  std::shared_ptr<WsConn> ws_;
  Context life_;  // ends the connection with the engine, or at destruction
  std::atomic<Mono> writeDeadline_{kNoDeadline};

  std::mutex mu_;  // guards in_, pos_, ended_, endErr_, closed_, readDeadline_
  std::condition_variable cv_;
  std::string in_;
  size_t pos_ = 0;
  bool ended_ = false;
  Error endErr_;
  bool closed_ = false;
  Mono readDeadline_ = kNoDeadline;

  Task reader_;  // last: it stops before the rest goes
};

}  // namespace

Result<std::string> relayUrl(const std::string& base, const std::string& room, const std::string& token) {
  auto u = parseUrl(base);
  if (!u) return fail(u.error());
  if (u->scheme == "http") u->scheme = "ws";
  else if (u->scheme == "https") u->scheme = "wss";
  u->path = "/v1/relay";
  u->query = formEncode({{"room", room}, {"t", token}});
  return u->text();
}

std::unique_ptr<Stream> wsStream(std::shared_ptr<WsConn> ws, const Context& life) {
  return std::make_unique<WsStream>(std::move(ws), life);
}

Result<std::unique_ptr<Stream>> dialRoom(const std::string& base, const std::string& room, const std::string& token,
                                         const Context& life, const ServiceRelaySettings& set, const WsDialOptions& opt) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto url = relayUrl(b, room, token);
  if (!url) return fail(url.error());
  Context join = life.withTimeout(set.join);
  auto dialed = WsConn::dial(*url, join, nullptr, opt);
  if (!dialed) return fail(scrub(scrub(dialed.error(), formEscape(token)), token));
  std::shared_ptr<WsConn> ws = std::move(*dialed);
  ws->setReadLimit(set.maxMessage);
  auto first = ws->read(join);
  if (!first || first->text == false || first->data != "ready") {
    ws->close(1008);
    // Lets the closing frame go out before the connection is dropped.
    if (first) (void)ws->read(life.withTimeout(kCloseWait));
    if (!first) return fail(scrub(first.error(), token));
    return fail("the relay didn't pair the devices");
  }
  return wsStream(std::move(ws), life);
}

}  // namespace tdx
