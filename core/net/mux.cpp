#include "core/net/mux.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kit/stream_errors.h"
#include "core/kit/task.h"

namespace tdx {

using namespace mux;

namespace {

// Largest payload of one data frame this side sends.
constexpr size_t kMaxFramePayload = 256 * 1024;
// The writer takes about this much from the queue at once.
constexpr size_t kWriteBatch = 256 * 1024;
// Data frames shorter than this are copied and queued for the writer, to
// be gathered with the frames around them. A longer payload is written by
// its caller, from where it lies, together with what was queued before it:
// no copy, and no hand-over between threads.
constexpr size_t kGatherBelow = 16 * 1024;
// Data queued for the writer, or being written, across all streams. A write
// waits for room, so a ping's answer or a window update never sits behind
// megabytes of data on a slow path.
constexpr size_t kQueuedDataBudget = 1024 * 1024;
// Frames the reader may have queued (ping answers, refusals); beyond it the
// reader stops reading until the writer catches up, so a flooding peer meets
// back-pressure instead of filling memory.
constexpr size_t kReaderQueueLimit = 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// A payload part at least this long is read straight into its place, and a
// stream's reader waiting with a buffer at least this long gets the payload
// read into it by the frame reader.
constexpr size_t kDirectRead = 16 * 1024;
// The grant that lifts a fresh stream's window from the initial size to the maximum.
constexpr uint32_t kOpenGrant = kMaxWindow - kInitialWindow;
// A send window never grows past this, whatever the peer grants.
constexpr uint64_t kSendWindowCeiling = uint64_t(1) << 32;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes encodeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  HeaderBytes h{};
  h[0] = kVersion;
  h[1] = type;
  h[2] = uint8_t(flags >> 8);
  h[3] = uint8_t(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = uint8_t(id >> (24 - 8 * i));
    h[8 + i] = uint8_t(length >> (24 - 8 * i));
  }
  return h;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

Header decodeHeader(const uint8_t* p) {
  return Header{p[0], p[1], uint16_t(p[2] << 8 | p[3]), be32(p + 4), be32(p + 8)};
}

Error streamClosedError() { return Error("use of closed stream", Kind::Closed); }
Error streamResetError() { return Error("stream reset by the peer", Kind::Connection); }
Error connectionClosedError() { return Error("connection closed by the peer", Kind::Closed); }

std::string goAwayText(uint32_t reason) {
  switch (reason) {
    case kGoAwayProtocolError: return "the peer ended the session: protocol error";
    case kGoAwayInternalError: return "the peer ended the session: internal error";
    default: return "the peer ended the session: reason " + std::to_string(reason);
  }
}

// Payload received on a stream, or a data frame (header and payload) on its
// way out. Large buffers are used again, so that a busy stream neither
// allocates nor faults in fresh memory for every frame.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  size_t len = 0;
};
constexpr size_t kPooledChunk = kHeaderSize + kMaxFramePayload;
constexpr size_t kSpareChunks = 16;

// One stream of a session. The handle a caller holds and the session's table
// share it; a stream outlives its table entry while its handle lives.
struct StreamState {
  explicit StreamState(uint32_t i) : id(i) {}
  const uint32_t id;
  std::mutex readMu;   // serialises reads on this stream; taken before the session's mu_
  std::mutex writeMu;  // serialises writes on this stream; taken before the session's mu_

  // The rest is guarded by the session's mu_.
  bool opening = false;    // opened here, not yet acknowledged
  bool waiting = false;    // opened by the peer, waiting to be accepted
  bool localFin = false;   // closed here: no more reads or writes
  bool remoteFin = false;  // the peer writes no more
  bool reset = false;      // abandoned by the peer
  bool counted = false;    // accepted here and counted in peerStreams_ until closed here
  std::deque<Chunk> in;
  size_t inOff = 0;     // bytes of in.front() already read
  size_t buffered = 0;  // received, not yet read
  uint32_t recvWindow = kInitialWindow;
  uint64_t sendWindow = kInitialWindow;
  Mono readDeadline = kNoDeadline;
  Mono writeDeadline = kNoDeadline;
  std::condition_variable readable;
  // A reader waiting with nothing buffered offers its buffer: the frame
  // reader fills it straight from the connection. While claimed, the reader
  // waits, whatever else happens, until the frame reader lets go.
  uint8_t* offered = nullptr;
  size_t offeredLen = 0;
  size_t filled = 0;     // bytes the frame reader put there
  bool claimed = false;  // the frame reader is filling it now
};

// A frame on its way out: a header alone, a short data frame whose header
// and payload were copied into a buffer of its own (queued for the writer),
// or a long one's header with its payload where the writing caller holds it
// (written by that caller).
struct Frame {
  HeaderBytes hdr{};
  Chunk data;                     // short data frames only
  const uint8_t* held = nullptr;  // long data frames: the caller's payload
  size_t payload = 0;             // data frames: payload bytes; queued ones count in queuedData_
  bool fromReader = false;
};

Frame controlFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  Frame f;
  f.hdr = encodeHeader(type, flags, id, length);
  return f;
}

// Buffered reading of frames from the connection.
class FrameInput {
 public:
  explicit FrameInput(Stream& s) : s_(s), buf_(kReadBuffer) {}

  Status readFull(void* dst, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (pos_ == end_) {
        // A long payload goes straight to its place.
        uint8_t* into = n >= kDirectRead ? d : buf_.data();
        auto r = s_.read(into, into == d ? n : buf_.size());
        if (!r) return fail(r.error());
        if (*r == 0) return fail(connectionClosedError());
        if (into == d) {
          d += *r;
          n -= *r;
          continue;
        }
        pos_ = 0;
        end_ = *r;
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(d, buf_.data() + pos_, k);
      pos_ += k;
      d += k;
      n -= k;
    }
    return {};
  }

  Status skip(size_t n) {
    uint8_t scratch[4096];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      if (auto r = readFull(scratch, k); !r) return r;
      n -= k;
    }
    return {};
  }

 private:
  Stream& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class Session;
thread_local const Session* tOwnTask = nullptr;  // the session whose task runs on this thread

class Session final : public MuxSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<Stream> conn, bool client, const MuxSettings& s)
      : set_(s),
        clock_(s.clock ? *s.clock : Clock::real()),
        conn_(std::move(conn)),
        localAddr_(conn_->localAddr()),
        remoteAddr_(conn_->remoteAddr()),
        nextId_(client ? 1 : 2) {}
  ~Session() override { close(); }

  void startTasks() {
    reader_.start("mux-read", [this] { runAs([this] { readerLoop(); }); });
    writer_.start("mux-write", [this] { runAs([this] { writerLoop(); }); });
  }

  Result<std::unique_ptr<Stream>> open() override;
  Result<std::unique_ptr<Stream>> accept() override;
  void onIncoming(std::function<void()> fn) override;
  Result<std::unique_ptr<Stream>> acceptReady() override;
  Result<std::unique_ptr<Stream>> takeAcceptedLocked(std::unique_lock<std::mutex>& lk);
  void close() override;
  Signal& done() override { return done_; }
  Error err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }

  // The operations of one stream's handle.
  Result<size_t> read(StreamState& st, void* buf, size_t n);
  Status write(StreamState& st, const void* buf, size_t n);
  Status writeHeld(std::unique_lock<std::mutex>& lk, uint32_t id, const uint8_t* p, size_t k);
  // The writer's work, done by the writer task or by a caller with a long
  // payload: whoever sets connBusy_ alone writes to the connection.
  std::vector<Frame> takeQueueLocked(size_t upTo);
  Status sendBatch(const std::vector<Frame>& batch, size_t heldLen = 0);
  void finishBatchLocked(std::vector<Frame>& batch);
  void grantLocked(StreamState& st);
  void closeStream(StreamState& st);
  void setReadDeadline(StreamState& st, Mono t);
  void setWriteDeadline(StreamState& st, Mono t);
  const std::string& localAddr() const { return localAddr_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  // Each loop returns only once the session has ended; a fault that escapes
  // one still ends the session before the task's guard logs it.
  void runAs(const std::function<void()>& body) {
    tOwnTask = this;
    try {
      body();
    } catch (...) {
      shutdown(Error("multiplexer fault", Kind::Connection));
      conn_->close();
      throw;
    }
  }

  void readerLoop();
  void writerLoop();
  // The keep-alive's and the limits' work due now; the error that ends the
  // session, if any, and in wake when to look again.
  std::optional<Error> keepLocked(Mono& nextPing, Mono& wake);
  bool onData(const Header& h, FrameInput& in);
  bool onWindowUpdate(const Header& h);
  bool onPing(const Header& h);
  bool onGoAway(const Header& h);
  bool applyFlags(std::unique_lock<std::mutex>& lk, const std::shared_ptr<StreamState>& st, uint16_t flags);
  std::shared_ptr<StreamState> streamForLocked(const Header& h, bool* inUse);
  bool protocolError(std::unique_lock<std::mutex>& lk, const std::string& what);
  Chunk takeChunkLocked(size_t len);
  void spareLocked(Chunk&& c) {
    if (c.cap == kPooledChunk && spare_.size() < kSpareChunks) spare_.push_back(std::move(c));
  }

  void queueLocked(Frame f, bool fromReader = false);
  void wakeWritersLocked() {
    ++sendGen_;
    sendCv_.notify_all();
  }
  void wakeKeeperLocked() {
    keeperWake_ = true;
    writerCv_.notify_all();
  }
  void ackedLocked(StreamState& st) {
    if (!st.opening) return;
    st.opening = false;
    --unacked_;
    openCv_.notify_all();
  }
  bool inTableLocked(const std::shared_ptr<StreamState>& st) const {
    auto it = streams_.find(st->id);
    return it != streams_.end() && it->second == st;
  }
  void forgetLocked(const StreamState& st) {
    auto it = streams_.find(st.id);
    if (it != streams_.end() && it->second.get() == &st) streams_.erase(it);
  }
  // Marks the session ended; true for the first caller, who then closes
  // the connection (unless a closing notice must go out first) and fires done.
  bool endLocked(Error e);
  void shutdown(Error e);

  const MuxSettings set_;
  const Clock& clock_;
  const std::unique_ptr<Stream> conn_;
  const std::string localAddr_;
  const std::string remoteAddr_;

  mutable std::mutex mu_;  // guards everything below up to the tasks, and the streams' state
  bool dead_ = false;
  Error err_;
  bool goAway_ = false;                // the peer accepts no further streams
  std::optional<HeaderBytes> finalFrame_;  // the closing notice the writer sends before it ends
  bool noticeBusy_ = false;  // a closing notice is queued or being written: the writer closes the connection
  uint64_t nextId_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> acceptQ_;
  std::function<void()> incoming_;  // told of streams waiting in acceptQ_
  bool incomingDue_ = false;        // a stream was queued since incoming_ was last told
  std::vector<Chunk> spare_;
  size_t unacked_ = 0;  // own opens not yet acknowledged
  size_t peerStreams_ = 0;  // streams the peer opened, accepted and not yet closed here
  // Limits in the order they were set (one duration each, so in time order).
  std::deque<std::pair<Mono, std::weak_ptr<StreamState>>> openLimits_;
  std::deque<std::pair<Mono, std::weak_ptr<StreamState>>> closeLimits_;

  std::deque<Frame> queue_;
  size_t queuedData_ = 0;  // payload queued or being written
  bool connBusy_ = false;  // someone writes to the connection now
  // The writer's gathering space, used by whoever writes (connBusy_).
  std::vector<uint8_t> gathered_;
  std::vector<WritePiece> pieces_;
  size_t readerQueued_ = 0;
  uint64_t sendGen_ = 0;  // bumped whenever a waiting write may go on

  bool pingOut_ = false;
  uint32_t pingValue_ = 0;
  uint32_t pingCounter_ = 0;
  Mono pingLimit_{};
  bool keeperWake_ = false;

  std::condition_variable writerCv_;  // the writer: frames queued, session ended
  std::condition_variable takenCv_;   // the reader: room in the queue
  std::condition_variable sendCv_;    // writes: see sendGen_
  std::condition_variable acceptCv_;
  std::condition_variable openCv_;

  Signal done_;
  std::mutex joinMu_;  // one joiner at a time
  Task reader_;
  Task writer_;
};

// What a caller holds for one stream; closing it (or dropping it) ends the stream.
class MuxStream final : public Stream {
 public:
  MuxStream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~MuxStream() override { s_->closeStream(*st_); }
  Result<size_t> read(void* buf, size_t n) override { return s_->read(*st_, buf, n); }
  Status write(const void* buf, size_t n) override { return s_->write(*st_, buf, n); }
  void close() override { s_->closeStream(*st_); }
  void setReadDeadline(Mono t) override { s_->setReadDeadline(*st_, t); }
  void setWriteDeadline(Mono t) override { s_->setWriteDeadline(*st_, t); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<StreamState> st_;
};

// ---- session ---------------------------------------------------------------

bool Session::endLocked(Error e) {
  if (dead_) return false;
  dead_ = true;
  err_ = std::move(e);
  queue_.clear();
  queuedData_ = 0;
  readerQueued_ = 0;
  for (auto& [id, st] : streams_) st->readable.notify_all();
  wakeWritersLocked();
  wakeKeeperLocked();
  writerCv_.notify_all();
  takenCv_.notify_all();
  acceptCv_.notify_all();
  openCv_.notify_all();
  return true;
}

void Session::shutdown(Error e) {
  std::function<void()> incoming;
  {
    std::lock_guard lk(mu_);
    if (!endLocked(std::move(e))) return;
    incoming.swap(incoming_);
  }
  conn_->close();
  done_.close();
}

void Session::close() {
  shutdown(Error("session closed", Kind::Closed));
  bool notice = false;
  {
    std::lock_guard lk(mu_);
    notice = noticeBusy_;
  }
  // A closing notice on its way out goes first: the writer closes the
  // connection once it is handed over (or its time is up).
  if (!notice) conn_->close();
  else conn_->setWriteDeadline(clock_.deadlineAfter(set_.noticeWrite));  // a write stuck in a batch gives up
  if (tOwnTask == this) return;
  std::lock_guard lk(joinMu_);
  reader_.join();
  writer_.join();
}

void Session::queueLocked(Frame f, bool fromReader) {
  f.fromReader = fromReader;
  if (fromReader) ++readerQueued_;
  queue_.push_back(std::move(f));
  writerCv_.notify_one();
}

bool Session::protocolError(std::unique_lock<std::mutex>& lk, const std::string& what) {
  if (!dead_) {
    finalFrame_ = encodeHeader(kTypeGoAway, 0, 0, kGoAwayProtocolError);
    noticeBusy_ = true;
    endLocked(Error("protocol error: " + what, Kind::Protocol));
    lk.unlock();
    done_.close();  // the writer closes the connection once the notice is out
  }
  return false;
}

Result<std::unique_ptr<Stream>> Session::open() {
  std::unique_lock lk(mu_);
  openCv_.wait(lk, [&] { return dead_ || goAway_ || unacked_ < set_.acceptBacklog; });
  if (dead_) return fail(err_);
  if (goAway_) return fail("the peer accepts no further streams", Kind::Closed);
  if (nextId_ >= kFirstUnusableId) return fail("no stream IDs left on this link", Kind::Closed);
  auto st = std::make_shared<StreamState>(uint32_t(nextId_));
  nextId_ += 2;
  st->opening = true;
  st->recvWindow = kMaxWindow;  // granted with the opening frame
  ++unacked_;
  streams_.emplace(st->id, st);
  if (openLimits_.empty()) wakeKeeperLocked();
  openLimits_.emplace_back(clock_.deadlineAfter(set_.streamOpenTimeout), st);
  queueLocked(controlFrame(kTypeWindowUpdate, kFlagSyn, st->id, kOpenGrant));
  lk.unlock();
  return std::unique_ptr<Stream>(std::make_unique<MuxStream>(shared_from_this(), std::move(st)));
}

Result<std::unique_ptr<Stream>> Session::accept() {
  std::unique_lock lk(mu_);
  acceptCv_.wait(lk, [&] { return dead_ || !acceptQ_.empty(); });
  return takeAcceptedLocked(lk);
}

void Session::onIncoming(std::function<void()> fn) {
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    incoming_ = fn;
    waiting = !acceptQ_.empty();
    incomingDue_ = false;
  }
  if (waiting) fn();
}

Result<std::unique_ptr<Stream>> Session::acceptReady() {
  std::unique_lock lk(mu_);
  if (!dead_ && acceptQ_.empty()) return fail("no stream waiting", Kind::Timeout);
  return takeAcceptedLocked(lk);
}

Result<std::unique_ptr<Stream>> Session::takeAcceptedLocked(std::unique_lock<std::mutex>& lk) {
  if (dead_) return fail(err_);
  auto st = acceptQ_.front();
  acceptQ_.pop_front();
  st->waiting = false;
  st->counted = true;
  ++peerStreams_;
  st->recvWindow += kOpenGrant;
  queueLocked(controlFrame(kTypeWindowUpdate, kFlagAck, st->id, kOpenGrant));
  lk.unlock();
  return std::unique_ptr<Stream>(std::make_unique<MuxStream>(shared_from_this(), std::move(st)));
}

// ---- streams ---------------------------------------------------------------

Result<size_t> Session::read(StreamState& st, void* buf, size_t n) {
  if (n == 0) return size_t(0);
  std::lock_guard rl(st.readMu);
  std::unique_lock lk(mu_);
  // Offered to the frame reader only while nothing is buffered, so that
  // what it puts there comes first in the stream.
  const bool offer = n >= kDirectRead;
  struct Withdraw {
    StreamState& st;
    ~Withdraw() { st.offered = nullptr; }
  } withdraw{st};
  for (;;) {
    if (st.filled > 0 && !st.claimed) break;
    if (!st.claimed) {
      if (st.localFin) return fail(streamClosedError());
      if (st.reset) return fail(streamResetError());
      if (st.buffered > 0) break;  // data that arrived is read even after the session ended
      if (st.remoteFin) return size_t(0);
      if (dead_) return fail(err_);
    }
    const Mono dl = st.claimed ? kNoDeadline : st.readDeadline;
    if (dl != kNoDeadline && clock_.mono() >= dl) return fail(timeoutError());
    if (offer && !st.offered) {
      st.offered = static_cast<uint8_t*>(buf);
      st.offeredLen = n;
      st.filled = 0;
    }
    const bool claimed = st.claimed;
    clock_.waitUntil(st.readable, lk, dl, [&] {
      if (claimed) return !st.claimed;
      return st.claimed || st.filled > 0 || st.localFin || st.reset || st.buffered > 0 || st.remoteFin || dead_ ||
             st.readDeadline != dl;
    });
  }
  if (st.filled > 0) {
    const size_t got = std::exchange(st.filled, 0);
    st.offered = nullptr;
    if (!st.localFin) grantLocked(st);
    return got;
  }
  st.offered = nullptr;
  // The chunks are copied out without the lock, so that the frame reader
  // goes on meanwhile; this reader alone takes from the front.
  std::vector<Chunk> taken;
  size_t off = st.inOff, want = 0;
  while (want < n && !st.in.empty()) {
    want += st.in.front().len - (taken.empty() ? off : 0);
    taken.push_back(std::move(st.in.front()));
    st.in.pop_front();
  }
  st.inOff = 0;
  lk.unlock();
  auto* d = static_cast<uint8_t*>(buf);
  size_t got = 0;
  for (Chunk& c : taken) {
    size_t k = std::min(n - got, c.len - off);
    std::memcpy(d + got, c.data.get() + off, k);
    got += k;
    off = k < c.len - off ? off + k : 0;  // where the last one goes on
  }
  lk.lock();
  for (size_t i = 0; i < taken.size(); ++i) {
    bool rest = i + 1 == taken.size() && off > 0;
    if (rest && !st.localFin) {
      st.in.push_front(std::move(taken[i]));
      st.inOff = off;
    } else {
      spareLocked(std::move(taken[i]));
    }
  }
  if (st.localFin) return got;  // closed meanwhile: nothing left to account for
  st.buffered -= got;
  grantLocked(st);
  return got;
}

// Grants the room the reader made, but only in large steps.
void Session::grantLocked(StreamState& st) {
  const uint64_t held = uint64_t(st.buffered) + st.recvWindow;
  if (!dead_ && !st.remoteFin && held < kMaxWindow) {
    const uint64_t grant = kMaxWindow - held;
    if (grant >= kMaxWindow / 2) {
      st.recvWindow += uint32_t(grant);
      queueLocked(controlFrame(kTypeWindowUpdate, 0, st.id, uint32_t(grant)));
    }
  }
}

// A write returns once all of buf is queued or written. A short frame is
// copied and queued; the queue's budget bounds how far the caller runs
// ahead of the connection, and a connection that takes nothing for the
// write time-out ends the session. A long one is written on the caller's
// thread when the connection is free.
Status Session::write(StreamState& st, const void* buf, size_t n) {
  std::lock_guard wl(st.writeMu);
  std::unique_lock lk(mu_);
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t off = 0;;) {
    if (dead_) return fail(err_);
    if (st.localFin) return fail(streamClosedError());
    if (st.reset) return fail(streamResetError());
    if (off == n) return {};
    if (clock_.mono() >= st.writeDeadline) return fail(timeoutError());
    const size_t k = std::min(n - off, size_t(std::min<uint64_t>(st.sendWindow, kMaxFramePayload)));
    if (k >= kGatherBelow && !connBusy_) {
      st.sendWindow -= k;
      if (auto w = writeHeld(lk, st.id, p + off, k); !w) return w;
      off += k;
      continue;
    }
    if (k > 0 && k < kGatherBelow && queuedData_ < kQueuedDataBudget) {
      st.sendWindow -= k;
      queuedData_ += k;
      Frame f;
      f.payload = k;
      f.data = takeChunkLocked(kHeaderSize + k);
      lk.unlock();
      const HeaderBytes h = encodeHeader(kTypeData, 0, st.id, uint32_t(k));
      std::memcpy(f.data.data.get(), h.data(), h.size());
      std::memcpy(f.data.data.get() + kHeaderSize, p + off, k);
      lk.lock();
      // Closed or reset meanwhile: nothing may follow the stream's end.
      if (dead_ || st.localFin || st.reset) {
        if (!dead_) queuedData_ -= k;
        continue;
      }
      queueLocked(std::move(f));
      off += k;
      continue;
    }
    const uint64_t gen = sendGen_;
    clock_.waitUntil(sendCv_, lk, st.writeDeadline, [&] { return sendGen_ != gen; });
  }
}

// Writes one long data frame from where its payload lies, after everything
// queued before it (a stream's opening, say, must precede its data), in
// one gathered write; the connection is this caller's meanwhile. Returns
// with lk held.
Status Session::writeHeld(std::unique_lock<std::mutex>& lk, uint32_t id, const uint8_t* p, size_t k) {
  std::vector<Frame> batch = takeQueueLocked(SIZE_MAX);
  connBusy_ = true;
  lk.unlock();
  Frame own;
  own.hdr = encodeHeader(kTypeData, 0, id, uint32_t(k));
  own.held = p;
  own.payload = k;
  batch.push_back(std::move(own));
  batch.back().payload = 0;  // never counted in queuedData_
  Status w = sendBatch(batch, k);
  lk.lock();
  finishBatchLocked(batch);
  if (w) return w;
  lk.unlock();
  shutdown(w.error());
  conn_->close();
  lk.lock();
  return fail(dead_ ? err_ : w.error());
}

void Session::closeStream(StreamState& st) {
  std::lock_guard lk(mu_);
  if (st.localFin) return;
  st.localFin = true;
  if (st.counted) {
    st.counted = false;
    --peerStreams_;
  }
  st.in.clear();
  st.inOff = 0;
  st.buffered = 0;
  st.readable.notify_all();
  wakeWritersLocked();
  auto it = streams_.find(st.id);
  if (dead_ || it == streams_.end() || it->second.get() != &st) return;
  if (st.reset) {
    streams_.erase(it);
    return;
  }
  queueLocked(controlFrame(kTypeWindowUpdate, kFlagFin, st.id, 0));
  if (st.remoteFin) {
    streams_.erase(it);
    return;
  }
  if (closeLimits_.empty()) wakeKeeperLocked();
  closeLimits_.emplace_back(clock_.deadlineAfter(set_.streamCloseTimeout), it->second);
}

void Session::setReadDeadline(StreamState& st, Mono t) {
  std::lock_guard lk(mu_);
  st.readDeadline = t;
  st.readable.notify_all();
}

void Session::setWriteDeadline(StreamState& st, Mono t) {
  std::lock_guard lk(mu_);
  st.writeDeadline = t;
  wakeWritersLocked();
}

// ---- the reader --------------------------------------------------------------

void Session::readerLoop() {
  FrameInput in(*conn_);
  for (;;) {
    std::function<void()> tell;
    {
      std::unique_lock lk(mu_);
      takenCv_.wait(lk, [&] { return dead_ || readerQueued_ < kReaderQueueLimit; });
      if (dead_) return;
      if (incomingDue_ && incoming_) tell = incoming_;
      incomingDue_ = false;
    }
    if (tell) tell();
    uint8_t raw[kHeaderSize];
    if (auto r = in.readFull(raw, sizeof raw); !r) return shutdown(r.error());
    const Header h = decodeHeader(raw);
    if (h.version != kVersion || h.type > kTypeGoAway)
      return shutdown(Error("bad frame header: version " + std::to_string(h.version) + ", type " +
                                std::to_string(h.type),
                            Kind::Protocol));
    bool more = false;
    switch (h.type) {
      case kTypeData: more = onData(h, in); break;
      case kTypeWindowUpdate: more = onWindowUpdate(h); break;
      case kTypePing: more = onPing(h); break;
      default: more = onGoAway(h); break;
    }
    if (!more) return;
  }
}

// The stream a frame is for: a new one for SYN (or none when the backlog is
// full and the stream was refused), else the known one or none.
std::shared_ptr<StreamState> Session::streamForLocked(const Header& h, bool* inUse) {
  auto it = streams_.find(h.id);
  if (!(h.flags & kFlagSyn)) return it == streams_.end() ? nullptr : it->second;
  if (it != streams_.end()) {
    *inUse = true;
    return nullptr;
  }
  // A stream numbered as this side numbers its own would clash with one
  // opened here later.
  const bool ownNumber = h.id == 0 || (h.id & 1) == (nextId_ & 1);
  // Streams still waiting for accept count against the limit too: else a
  // burst would fill the backlog and then be accepted beyond the limit.
  const size_t peerOpened = peerStreams_ + acceptQ_.size();
  if (ownNumber || acceptQ_.size() >= set_.acceptBacklog || peerOpened >= set_.maxStreams) {
    queueLocked(controlFrame(kTypeWindowUpdate, kFlagRst, h.id, 0), true);
    return nullptr;
  }
  auto st = std::make_shared<StreamState>(h.id);
  st->waiting = true;
  streams_.emplace(h.id, st);
  acceptQ_.push_back(st);
  acceptCv_.notify_one();
  incomingDue_ = true;
  return st;
}

// A buffer for len bytes: a pooled one when it needs at least half of one,
// else one of its own size.
Chunk Session::takeChunkLocked(size_t len) {
  Chunk c;
  if (len > kPooledChunk / 2 && len <= kPooledChunk && !spare_.empty()) {
    c = std::move(spare_.back());
    spare_.pop_back();
  }
  if (!c.data) {
    c.cap = len > kPooledChunk / 2 && len <= kPooledChunk ? kPooledChunk : len;
    c.data.reset(new uint8_t[c.cap]);
  }
  c.len = len;
  return c;
}

bool Session::onData(const Header& h, FrameInput& in) {
  std::shared_ptr<StreamState> st;
  {
    std::unique_lock lk(mu_);
    if (dead_) return false;
    bool inUse = false;
    st = streamForLocked(h, &inUse);
    if (inUse) return protocolError(lk, "stream " + std::to_string(h.id) + " opened twice");
    if (st && h.length > st->recvWindow)
      return protocolError(lk, "stream " + std::to_string(h.id) + " sent more than its window");
  }
  if (!st) {
    auto r = in.skip(h.length);
    if (!r) shutdown(r.error());
    return bool(r);
  }
  // A reader waiting with its buffer gets the payload's start read into it.
  size_t direct = 0;
  uint8_t* into = nullptr;
  Chunk chunk;
  {
    std::lock_guard lk(mu_);
    if (h.length > 0 && st->offered && !st->claimed && st->buffered == 0 && st->filled == 0 && !st->localFin &&
        !st->remoteFin && !st->reset) {
      st->claimed = true;
      into = st->offered;
      direct = std::min<size_t>(h.length, st->offeredLen);
    }
    if (h.length > direct) chunk = takeChunkLocked(h.length - direct);
  }
  Status r;
  if (direct > 0) r = in.readFull(into, direct);
  if (r && chunk.len > 0) r = in.readFull(chunk.data.get(), chunk.len);

  std::unique_lock lk(mu_);
  if (direct > 0) {
    st->claimed = false;
    if (r) st->filled = direct;
    st->readable.notify_all();
  }
  if (!r) {
    lk.unlock();
    shutdown(r.error());
    return false;
  }
  if (dead_) return false;
  if (!inTableLocked(st)) return true;  // dropped while its payload arrived
  if (h.length > 0) {
    st->recvWindow -= h.length;
    // Data past the peer's end, or for a stream closed here, has no reader.
    if (chunk.len > 0 && !st->localFin && !st->remoteFin && !st->reset) {
      const size_t k = chunk.len;
      st->in.push_back(std::move(chunk));
      st->buffered += k;
      st->readable.notify_all();
    }
  }
  return applyFlags(lk, st, h.flags);
}

bool Session::onWindowUpdate(const Header& h) {
  std::unique_lock lk(mu_);
  if (dead_) return false;
  bool inUse = false;
  auto st = streamForLocked(h, &inUse);
  if (inUse) return protocolError(lk, "stream " + std::to_string(h.id) + " opened twice");
  if (!st) return true;
  if (h.length > 0) {
    st->sendWindow = std::min(st->sendWindow + h.length, kSendWindowCeiling);
    wakeWritersLocked();
  }
  return applyFlags(lk, st, h.flags);
}

// ACK, FIN and RST, in that order.
bool Session::applyFlags(std::unique_lock<std::mutex>& lk, const std::shared_ptr<StreamState>& st, uint16_t flags) {
  if (flags & kFlagAck) ackedLocked(*st);
  if (flags & kFlagFin) {
    if (st->remoteFin || st->reset)
      return protocolError(lk, "stream " + std::to_string(st->id) + " ended twice");
    st->remoteFin = true;
    st->readable.notify_all();
    if (st->localFin) forgetLocked(*st);
  }
  if ((flags & kFlagRst) && !st->reset) {
    st->reset = true;
    ackedLocked(*st);
    st->readable.notify_all();
    wakeWritersLocked();
    if (st->waiting) {
      st->waiting = false;
      acceptQ_.erase(std::find(acceptQ_.begin(), acceptQ_.end(), st));
      forgetLocked(*st);
    } else if (st->localFin) {
      forgetLocked(*st);
    }
    // Otherwise the entry stays until closed here: a later FIN from the
    // peer is then recognised as the protocol error it is.
  }
  return true;
}

bool Session::onPing(const Header& h) {
  std::lock_guard lk(mu_);
  if (dead_) return false;
  if (h.flags & kFlagSyn) {
    queueLocked(controlFrame(kTypePing, kFlagAck, 0, h.length), true);
  } else if ((h.flags & kFlagAck) && pingOut_ && h.length == pingValue_) {
    pingOut_ = false;
    wakeKeeperLocked();
  }
  return true;
}

bool Session::onGoAway(const Header& h) {
  if (h.length != kGoAwayNormal) {
    shutdown(Error(goAwayText(h.length), Kind::Connection));
    return false;
  }
  std::lock_guard lk(mu_);
  goAway_ = true;
  openCv_.notify_all();
  return !dead_;
}

// ---- the writer --------------------------------------------------------------

std::vector<Frame> Session::takeQueueLocked(size_t upTo) {
  std::vector<Frame> batch;
  for (size_t bytes = 0; !queue_.empty() && bytes < upTo; queue_.pop_front()) {
    bytes += kHeaderSize + queue_.front().payload;
    if (queue_.front().fromReader) --readerQueued_;
    batch.push_back(std::move(queue_.front()));
  }
  takenCv_.notify_all();
  return batch;
}

// Headers and short frames are joined; a long payload goes as it lies; all
// of the batch in one gathered write.
Status Session::sendBatch(const std::vector<Frame>& batch, size_t heldLen) {
  gathered_.clear();
  pieces_.clear();
  for (const Frame& f : batch) {
    if (f.held) {
      gathered_.insert(gathered_.end(), f.hdr.begin(), f.hdr.end());
    } else if (!f.data.data) {
      gathered_.insert(gathered_.end(), f.hdr.begin(), f.hdr.end());
    } else {
      gathered_.insert(gathered_.end(), f.data.data.get(), f.data.data.get() + f.data.len);
    }
  }
  // Only the last frame holds its payload where the caller has it.
  pieces_.emplace_back(gathered_.data(), gathered_.size());
  if (!batch.empty() && batch.back().held) pieces_.emplace_back(batch.back().held, heldLen);
  conn_->setWriteDeadline(clock_.deadlineAfter(set_.writeTimeout));
  return conn_->writeGather(pieces_);
}

void Session::finishBatchLocked(std::vector<Frame>& batch) {
  for (Frame& f : batch) {
    if (!dead_) queuedData_ -= f.payload;
    if (f.data.data) spareLocked(std::move(f.data));
  }
  batch.clear();
  connBusy_ = false;
  wakeWritersLocked();
  writerCv_.notify_all();
}

// The writer also keeps the session alive and watches the stream limits, so
// an idle session wakes only when a ping or a limit is due.
void Session::writerLoop() {
  std::unique_lock lk(mu_);
  Mono nextPing = clock_.deadlineAfter(set_.keepAliveInterval);
  for (;;) {
    if (dead_) {
      std::optional<HeaderBytes> notice = std::exchange(finalFrame_, std::nullopt);
      lk.unlock();
      if (notice) {
        conn_->setWriteDeadline(clock_.deadlineAfter(set_.noticeWrite));
        (void)conn_->write(notice->data(), notice->size());
      }
      conn_->close();
      lk.lock();
      noticeBusy_ = false;
      return;
    }
    Mono wake;
    if (auto ended = keepLocked(nextPing, wake)) {
      lk.unlock();
      shutdown(std::move(*ended));
      lk.lock();
      continue;
    }
    if (!queue_.empty() && !connBusy_) {
      std::vector<Frame> batch = takeQueueLocked(kWriteBatch);
      connBusy_ = true;
      lk.unlock();
      Status w = sendBatch(batch);
      lk.lock();
      finishBatchLocked(batch);
      if (!w) {
        lk.unlock();
        shutdown(w.error());
        conn_->close();
        return;
      }
      continue;
    }
    keeperWake_ = false;
    clock_.waitUntil(writerCv_, lk, wake,
                     [&] { return dead_ || keeperWake_ || (!queue_.empty() && !connBusy_); });
  }
}

std::optional<Error> Session::keepLocked(Mono& nextPing, Mono& wake) {
  // Drops limits whose stream is gone or no longer waits for the peer.
  auto prune = [&](auto& limits, auto stillWaits) {
    while (!limits.empty()) {
      auto st = limits.front().second.lock();
      if (st && inTableLocked(st) && stillWaits(*st)) break;
      limits.pop_front();
    }
  };
  const Mono now = clock_.mono();
  if (pingOut_ && now >= pingLimit_) return Error("keep-alive timed out", Kind::Timeout);
  if (!pingOut_ && now >= nextPing) {
    pingOut_ = true;
    pingValue_ = pingCounter_++;
    pingLimit_ = now + set_.writeTimeout;
    nextPing = now + set_.keepAliveInterval;
    queueLocked(controlFrame(kTypePing, kFlagSyn, 0, pingValue_));
  }
  prune(openLimits_, [](const StreamState& st) { return st.opening; });
  if (!openLimits_.empty() && now >= openLimits_.front().first) return Error("stream open timed out", Kind::Timeout);
  auto closeWaits = [](const StreamState& st) { return st.localFin && !st.remoteFin; };
  for (prune(closeLimits_, closeWaits); !closeLimits_.empty() && now >= closeLimits_.front().first;
       prune(closeLimits_, closeWaits)) {
    auto st = closeLimits_.front().second.lock();
    forgetLocked(*st);
    queueLocked(controlFrame(kTypeWindowUpdate, kFlagRst, st->id, 0));
  }
  wake = pingOut_ ? pingLimit_ : nextPing;
  if (!openLimits_.empty()) wake = std::min(wake, openLimits_.front().first);
  if (!closeLimits_.empty()) wake = std::min(wake, closeLimits_.front().first);
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<MuxSession>> MuxSession::start(std::unique_ptr<Stream> conn, bool client,
                                                      const MuxSettings& settings) {
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(std::move(conn), client, settings);
    s->startTasks();
  } catch (const std::exception& e) {
    // Whatever was made is closed again: the session (with the tasks that
    // started) or the connection it never took over.
    if (s) s->close();
    if (conn) conn->close();
    return fail(std::string("cannot start the multiplexer: ") + e.what());
  }
  return std::shared_ptr<MuxSession>(std::move(s));
}

}  // namespace tdx
