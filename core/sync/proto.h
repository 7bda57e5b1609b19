// The peer stream protocol: every stream two devices open on a link carries
// length-framed JSON messages (Msg), the first naming the stream's kind. A
// "file" message is followed by the file's raw bytes, unframed.
//
// A session is one conversation on one stream and belongs to one task at a
// time; the stream is closed when the session goes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/folder/entry.h"
#include "core/kit/bufio.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/kit/stream.h"
#include "core/sync/peers.h"

namespace tdx {

// A frame's body may be this long at most; a reader refuses a longer length
// before reading any of the body.
constexpr uint32_t kMaxMsgLen = 64u << 20;
// The one exception: the answer to an "index" request, read as it streams
// in, so that memory follows the entries kept, not the text. About eight
// million files fit.
constexpr uint32_t kMaxIndexLen = 1u << 30;
// The limit of every message but an index: requests, answers' headers,
// states. Readers of those pass it, so only an index can be large.
constexpr uint32_t kSmallMsgLen = 2u << 20;
// Both buffers of a session: a whole 256 KiB chunk of a file passes in one write.
constexpr size_t kSessionBuf = 256u << 10;

// The stream kind the first message of every stream names ("kind" of an
// "open"), read from and written as its text ("ctl", "ping", "sync",
// "relay", "relayed") by Msg's JSON only. None is an empty or missing kind;
// Other a kind this device does not know, which is only ever read.
enum class StreamKind { None, Ctl, Ping, Sync, Relay, Relayed, Other };
std::string_view streamKindText(StreamKind k);
StreamKind streamKindFrom(std::string_view text);

// Whether a device ID may stand as the origin of a version a peer sends.
using OriginCheck = std::function<bool(std::string_view deviceId)>;

// A message's type ("t"), read from and written as its text by Msg's JSON
// only. None is an empty or missing type; Other a type this device does
// not know, which is only ever read.
enum class MsgType { None, Open, Ok, Err, Pong, State, Index, Get, File, Bye, Other };
std::string_view msgTypeText(MsgType t);
MsgType msgTypeFrom(std::string_view text);

// The one message record of every peer stream. Every field but the type is
// left out of the JSON when empty.
struct Msg {
  MsgType type = MsgType::None;  // "t"
  std::string folderId;  // "f": folder ID
  std::string relPath;   // "p": relative path
  int64_t size = 0;    // "size"
  int64_t mtime = 0;   // "mtime": nanoseconds since the Unix epoch
  std::string origin;  // "origin"
  Index files;         // "files": a folder's index
  std::string err;     // "err"
  StreamKind kind = StreamKind::None;  // "kind": the stream kind of an "open"
  std::string to;      // "to": the device a relay should reach
  std::string from;    // "from": the device a relayed stream comes from
  std::optional<PeerState> state;  // "state"

  // The JSON with "files" as null; encode() writes the real message.
  Json toJson() const;
  std::string encode() const;
  // Keys match without regard to case and unknown keys are ignored; a known
  // key holding the wrong type fails (Kind::Protocol), like text that is not
  // JSON or not valid UTF-8. null reads as empty. With origins, an entry's
  // origin that the check refuses reads as empty (and is never kept).
  static Result<Msg> decode(std::string_view body, const OriginCheck* origins = nullptr);
};

// An "open" message naming a stream kind.
Msg openMsg(StreamKind kind);

// Writes the 4-byte big-endian length and the JSON, then flushes. A message
// its reader would refuse as too large is not written: every message but an
// index answer is read with kSmallMsgLen, an index answer with kMaxIndexLen.
Status writeMsg(BufWriter& w, const Msg& m);
// Where an index answer's entries come from while it is written, so that a
// large index goes out as it is encoded and is never whole in memory: the
// members of the "files" object ("path":{...} joined by commas, without the
// braces), a batch at a time.
struct IndexFeed {
  // The members' bytes as the index stands when the answer begins.
  std::function<uint64_t()> length;
  // Appends the next members to out, never taking it past room bytes;
  // false once none follow (the last was given, or the next did not fit).
  std::function<bool(std::string& out, size_t room)> next;
};
// The index answer, each batch of the feed written with a fresh write
// deadline from deadline(); refused like writeMsg when too large, before any
// of it is written. The frame always holds exactly the length announced and
// one whole JSON object, even when the index changes while it goes out.
Status writeIndexReply(BufWriter& w, const IndexFeed& feed, const std::function<void()>& deadline,
                       uint32_t limit = kMaxIndexLen);
// Reads one frame into a fresh out. The end of the stream before the length
// is "EOF", within a frame "unexpected EOF" (both Kind::Closed); a length
// above limit is "message too large". The body is read in growing pieces,
// so a length announced but never sent costs little memory. On any error
// out is left empty.
Status readMsg(BufReader& r, Msg& out, uint32_t limit = kMaxMsgLen, const OriginCheck* origins = nullptr);

// Time limits of the conversations on peer streams.
struct ProtoSettings {
  Dur openWait = 20s;      // an accepted stream's first message
  Dur ctlSilence = 90s;    // a control stream with nothing to read is dead
  Dur pongWrite = 5s;
  Dur indexWait = 60s;     // a whole index request and its answer
  Dur fileWait = 30s;      // a file request and its header
  Dur fileRead = 30s;      // each read of a file's bytes, so long files run while data flows
  Dur byeWrite = 2s;
};

class Session {
 public:
  // Called with the file's Entry (size, time and origin from the header) and
  // a reader that ends after exactly that many bytes.
  using Receiver = std::function<Status(const Entry&, Reader&)>;

  Session(std::unique_ptr<Stream> conn, std::string peer, ProtoSettings settings = {},
          const Clock& clock = Clock::real());
  // Closes the stream (without "bye").
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Stream& conn() { return *conn_; }
  const std::string& peer() const { return peer_; }
  const ProtoSettings& settings() const { return settings_; }
  const Clock& clock() const { return clock_; }
  // Sets the read and write deadline to now + d.
  void setDeadline(Dur d);

  // Says "bye" (within byeWrite; a failure is ignored) and closes the stream.
  void close();
  // Hands the stream on for raw bytes, with the bytes already read past the
  // last message; the session is finished and its buffers can go with it.
  std::pair<std::unique_ptr<Stream>, std::string> detach();
  // From here on, the origins of the index and of file headers that this
  // session reads pass check; a refused one reads as no origin.
  void checkOrigins(OriginCheck check) { origins_ = std::move(check); }

  // The peer's index of a folder, each entry handed to sink as it arrives;
  // nothing but the entries sink keeps stays in memory. The read deadline
  // is renewed by indexWait for every piece that arrives, so a large index
  // goes on while it flows.
  using IndexSink = std::function<void(std::string&& rel, Entry&& e)>;
  Status readIndex(const std::string& folder, const IndexSink& sink);
  // The length of the last index answer's frame, read or not.
  uint32_t lastIndexBytes() const { return lastIndexBytes_; }
  // readIndex into one Index.
  Result<Index> getIndex(const std::string& folder);
  // Asks for one file and hands its bytes to receive. A receiver that fails
  // with bytes of the file still unread breaks the conversation: the stream
  // is closed and the error reads "transfer: " and the receiver's error.
  Status getFile(const std::string& folder, const std::string& rel, const Receiver& receive);
  // getFile in two halves, so that a caller can ask for several files before
  // the first answer arrives; answers come in the order asked, and each
  // askFile is matched by one takeFile.
  Status askFile(const std::string& folder, const std::string& rel);
  Status takeFile(const Receiver& receive);

 private:
  std::unique_ptr<Stream> conn_;
  std::string peer_;
  ProtoSettings settings_;
  const Clock& clock_;
  OriginCheck origins_;
  uint32_t lastIndexBytes_ = 0;
  const OriginCheck* origins() const { return origins_ ? &origins_ : nullptr; }

 public:
  // Declared after conn_, which they read and write.
  BufReader r;
  BufWriter w;
};

std::unique_ptr<Session> newSession(std::unique_ptr<Stream> conn, std::string peer, ProtoSettings settings = {},
                                    const Clock& clock = Clock::real());

}  // namespace tdx
