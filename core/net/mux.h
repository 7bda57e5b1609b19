// The stream multiplexer: many independent byte streams in both directions
// over one reliable connection (the decrypted TLS stream of a link).
//
// Every unit on the wire is a 12-byte big-endian header (version, type,
// flags, stream ID, length), followed by payload only for data frames. Each
// stream direction is flow-controlled by a receive window that starts at
// 256 KiB and is raised to 8 MiB as soon as the stream is opened or accepted.
// Peers of other builds speak the same framing, so every byte of it is fixed.
//
// A session owns the connection and two tasks of its own: the frame reader
// and the frame writer (the only writer of the connection, so frames never
// interleave), which also sends the keep-alive and watches the stream-open
// and stream-close limits. The tasks end when the session ends and are
// joined by close (or the destructor).
//
// A stream's write returns once its bytes are queued in the session, like a
// socket's send buffer (about 1 MiB per session); closing the stream after it
// still delivers them all, then the end of the stream. Data that arrived
// stays readable after the session ends; a reset by the peer fails at once.
//
// Threads: every operation may be called from any thread. A stream may be
// read on one thread while another writes it; writes on one stream are
// serialised. done()'s callbacks run on one of the session's own tasks: they
// may call close, but must not destroy the session (drop its last reference).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"
#include "core/kit/stream.h"

namespace tdx {

// The multiplexer's limits. The defaults are those both ends of a link
// assume; tests shrink the times.
struct MuxSettings {
  // Streams the peer opened that wait for accept; beyond it a new stream is
  // refused with a reset. Also the number of own opens not yet acknowledged:
  // a further open waits.
  size_t acceptBacklog = 256;
  // Streams the peer opened that are not yet closed here, whether accepted
  // or still waiting for accept; beyond it a new stream is refused with a
  // reset. Each may hold a full receive window, so this bounds what one peer
  // can make this side buffer.
  size_t maxStreams = 128;
  // A ping this often.
  Dur keepAliveInterval = 15s;
  // Longest wait to hand a frame to the connection, and for a ping's answer.
  Dur writeTimeout = 30s;
  // A stream this side opened that the peer has not acknowledged by then
  // ends the whole session.
  Dur streamOpenTimeout = 20s;
  // After this side's end of a stream, the wait for the peer's; then the
  // stream is dropped with a reset.
  Dur streamCloseTimeout = 5min;
  // Longest wait to hand the closing notice of a protocol error to the
  // connection before it is closed anyway.
  Dur noticeWrite = 2s;
  const Clock* clock = &Clock::real();
};

// The framing; part of the wire format.
namespace mux {
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kVersion = 0;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeWindowUpdate = 1;
constexpr uint8_t kTypePing = 2;
constexpr uint8_t kTypeGoAway = 3;  // the closing notice
constexpr uint16_t kFlagSyn = 0x0001;
constexpr uint16_t kFlagAck = 0x0002;
constexpr uint16_t kFlagFin = 0x0004;
constexpr uint16_t kFlagRst = 0x0008;
constexpr uint32_t kGoAwayNormal = 0;
constexpr uint32_t kGoAwayProtocolError = 1;
constexpr uint32_t kGoAwayInternalError = 2;
constexpr uint32_t kInitialWindow = 256 * 1024;
constexpr uint32_t kMaxWindow = 8 * 1024 * 1024;
// Stream IDs from here on are never used: opening fails instead.
constexpr uint32_t kFirstUnusableId = 0xFFFFFFFE;
}  // namespace mux

class MuxSession {
 public:
  // Starts a session on conn; the client numbers its streams 1, 3, 5, …, the
  // server 2, 4, 6, …; a stream the peer opens with this side's numbers (or
  // 0) is refused with a reset. The session owns conn from here on; on
  // failure conn has been closed.
  static Result<std::shared_ptr<MuxSession>> start(std::unique_ptr<Stream> conn, bool client,
                                                   const MuxSettings& settings = {});
  virtual ~MuxSession() = default;

  // Opens a new stream. Waits while as many own opens as the backlog allows
  // are unacknowledged; fails once the session has ended or the peer has
  // announced it accepts no further streams.
  virtual Result<std::unique_ptr<Stream>> open() = 0;
  // Waits for the next stream the peer opens; fails once the session has ended.
  virtual Result<std::unique_ptr<Stream>> accept() = 0;
  // From here on, fn runs (on the session's reader: it must be short)
  // whenever a stream the peer opened waits to be accepted, at once when
  // one already does; acceptReady then takes it without waiting. Either
  // way of accepting may be used, not both.
  virtual void onIncoming(std::function<void()> fn) = 0;
  // The next waiting stream; Kind::Timeout when none waits, the session's
  // error once it has ended.
  virtual Result<std::unique_ptr<Stream>> acceptReady() = 0;
  // Ends the session without a closing notice: every stream fails and the
  // connection is closed. A closing notice already on its way out (after a
  // protocol error) is handed over first. Joins the session's tasks unless
  // called from one.
  virtual void close() = 0;
  // Fires once the session has ended, for any reason.
  virtual Signal& done() = 0;
  // Why the session ended; an empty text while it runs.
  virtual Error err() const = 0;
};

}  // namespace tdx
