/*
 * Turns messages into frames on a stream and back: a 4-byte length, then one JSON object.
 * Msg::encode and Msg::decode handle the text, writeMsg and readMsg the frame, and Session builds
 * its index and file requests on them. An index may be large, so writeIndexReply sends it in
 * batches and readIndex passes entries to a sink as they arrive. A file's content follows its
 * reply as raw bytes, counted by the size in that reply. Each reply must be consumed to its last
 * byte, or the next read would take leftover bytes for a length.
 */
#include "core/sync/proto.h"

#include "core/folder/folder.h"
#include "core/folder/index_codec.h"
#include "core/kit/json.h"
#include "core/kit/text_table.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <map>

namespace tdx {

namespace {

// Strict reading of a peer's message: a peer controls every byte, so a known
// key of the wrong type is an error rather than a silent empty value, and
// nothing here throws.
class Decoder {
 public:
  explicit Decoder(const OriginCheck* origins = nullptr) : origins_(origins) {}
  bool ok() const { return !err_; }
  Error error() const { return err_ ? *err_ : Error(); }

  void text(const SortedJson& v, const char* key, std::string& out) {
    // Null counts as absent, here and in the other readers: out keeps the value it had.
    if (v.is_null()) return;
    if (!v.is_string()) return bad(key, "a text");
    out = v.get<std::string>();
  }
  void integer(const SortedJson& v, const char* key, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      // The cast below would turn a larger value negative: 9223372036854775807 is accepted and
      // 9223372036854775808 is refused.
      if (u > uint64_t(INT64_MAX)) return bad(key, "a 64-bit integer");
      out = int64_t(u);
      return;
    }
    // A number with a fraction, such as 1.5, is refused and not rounded.
    if (!v.is_number_integer()) return bad(key, "an integer");
    out = v.get<int64_t>();
  }
  void flag(const SortedJson& v, const char* key, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return bad(key, "true or false");
    out = v.get<bool>();
  }
  // Calls fn(key, value) for each member; v must be an object (or null).
  template <class F>
  void members(const SortedJson& v, const char* what, F&& fn) {
    if (v.is_null()) return;
    if (!v.is_object()) return bad(what, "an object");
    for (auto it = v.begin(); it != v.end() && ok(); ++it) fn(it.key(), it.value());
  }
  template <class F>
  void elements(const SortedJson& v, const char* what, F&& fn) {
    if (v.is_null()) return;
    if (!v.is_array()) return bad(what, "a list");
    for (const SortedJson& e : v) {
      if (!ok()) return;
      fn(e);
    }
  }
  void bad(const char* key, const char* want) {
    // Only the first fault is kept. members and elements stop once it is set, so a long malformed
    // message is not walked to its end.
    if (!err_) err_ = Error(std::string("malformed message: \"") + key + "\" is not " + want, Kind::Protocol);
  }
  // The origin to keep for id: none when the check refuses it. Origins are
  // kept for good once made, so one that is not a device of the account
  // must never become one; the answer for each ID is asked once.
  Origin origin(const std::string& id) {
    // Without a check each ID is taken as it stands.
    if (id.empty() || !origins_) return Origin(id);
    auto it = seen_.find(id);
    if (it == seen_.end()) it = seen_.emplace(id, (*origins_)(id) ? Origin(id) : Origin()).first;
    return it->second;
  }

 private:
  std::optional<Error> err_;
  // Null when the caller wants no check; otherwise it must outlive the decoder, which keeps only
  // the pointer.
  const OriginCheck* origins_;
  std::map<std::string, Origin, std::less<>> seen_;
};

// Keys match in either case, so "Size" sets the same field as "size". The lengths are compared
// first because strncasecmp looks at key.size() characters only: without that test the key "s"
// would match "size".
bool is(const std::string& key, const char* name) {
  return key.size() == strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
}

// Unknown keys are skipped and missing ones leave the defaults. After a fault the entry may be
// half filled; that does no harm, since Msg::decode then returns the error and drops the message.
Entry decodeEntry(Decoder& d, const SortedJson& v) {
  Entry e;
  d.members(v, "files", [&](const std::string& k, const SortedJson& x) {
    if (is(k, "s")) d.integer(x, "s", e.size);
    else if (is(k, "m")) d.integer(x, "m", e.mtime);
    else if (is(k, "d")) d.flag(x, "d", e.deleted);
    else if (is(k, "dir")) d.flag(x, "dir", e.dir);
    else if (is(k, "o")) {
      std::string o;
      d.text(x, "o", o);
      // A refused origin becomes an empty one; the entry and the message stay valid.
      e.origin = d.origin(o);
    } else if (is(k, "b")) d.integer(x, "b", e.base);
  });
  return e;
}

FolderInfo decodeFolder(Decoder& d, const SortedJson& v) {
  FolderInfo f;
  d.members(v, "folders", [&](const std::string& k, const SortedJson& x) {
    if (is(k, "id")) d.text(x, "id", f.id);
    else if (is(k, "label")) d.text(x, "label", f.label);
    else if (is(k, "rel")) d.text(x, "rel", f.rel);
    else if (is(k, "gen")) d.integer(x, "gen", f.gen);
    else if (is(k, "bytes")) d.integer(x, "bytes", f.bytes);
  });
  return f;
}

// Checks types only. Counts and lengths are the business of limitPeerState, which the peer cache
// applies after decoding.
PeerState decodeState(Decoder& d, const SortedJson& v) {
  PeerState st;
  d.members(v, "state", [&](const std::string& k, const SortedJson& x) {
    if (is(k, "name")) {
      d.text(x, "name", st.name);
    } else if (is(k, "folders")) {
      // Cleared first because keys match in either case: an object with both "Folders" and
      // "folders" comes here twice, and the later list must replace the earlier one, not add to
      // it.
      st.folders.clear();
      d.elements(x, "folders", [&](const SortedJson& e) { st.folders.push_back(decodeFolder(d, e)); });
    } else if (is(k, "reach")) {
      st.reach.clear();
      d.elements(x, "reach", [&](const SortedJson& e) {
        std::string id;
        d.text(e, "reach", id);
        st.reach.push_back(std::move(id));
      });
    } else if (is(k, "relay")) {
      d.flag(x, "relay", st.relay);
    }
  });
  return st;
}

// Both cases are Closed; the text alone tells a stream that ended between two frames from one cut
// off inside a frame.
Error eofError(bool partway) { return Error(partway ? "unexpected EOF" : "EOF", Kind::Closed); }

}  // namespace

namespace {

// Serves both directions. MsgType::Other has no row: it stands for text not found here, so a
// message of an unknown type still decodes and its reader decides what to do.
constexpr std::pair<MsgType, std::string_view> kMsgTypes[] = {
    {MsgType::None, ""},       {MsgType::Open, "open"},   {MsgType::Ok, "ok"},
    {MsgType::Err, "err"},     {MsgType::Pong, "pong"},   {MsgType::State, "state"},
    {MsgType::Index, "index"}, {MsgType::Get, "get"},     {MsgType::File, "file"},
    {MsgType::Bye, "bye"},
};

}  // namespace

std::string_view msgTypeText(MsgType t) {
  return textOf(kMsgTypes, t);
}

MsgType msgTypeFrom(std::string_view text) {
  return fromText(kMsgTypes, text, MsgType::Other);
}

namespace {

// Unknown text becomes StreamKind::Other, and the engine closes such a stream unanswered.
constexpr std::pair<StreamKind, std::string_view> kStreamKinds[] = {
    {StreamKind::None, ""},       {StreamKind::Ctl, "ctl"},     {StreamKind::Ping, "ping"},
    {StreamKind::Sync, "sync"},   {StreamKind::Relay, "relay"}, {StreamKind::Relayed, "relayed"},
};

}  // namespace

std::string_view streamKindText(StreamKind k) {
  return textOf(kStreamKinds, k);
}

StreamKind streamKindFrom(std::string_view text) {
  return fromText(kStreamKinds, text, StreamKind::Other);
}

Json Msg::toJson() const {
  Json j = Json::object();
  j["t"] = std::string(msgTypeText(type));
  putStr(j, "f", folderId);
  putStr(j, "p", relPath);
  putInt(j, "size", size);
  putInt(j, "mtime", mtime);
  putStr(j, "origin", origin);
  if (!files.empty()) j["files"] = nullptr;  // filled in by encode()
  putStr(j, "err", err);
  // StreamKind::None has an empty text, so messages that open no stream carry no kind.
  putStr(j, "kind", std::string(streamKindText(kind)));
  putStr(j, "to", to);
  putStr(j, "from", from);
  if (state) j["state"] = state->toJson();
  return j;
}

// Parses the whole body, then walks its members through one Decoder, and gives a message only if
// no fault was noted. Unknown keys are ignored, so a peer may send fields this side does not know.
Result<Msg> Msg::decode(std::string_view body, const OriginCheck* origins) {
  auto j = parseSortedJson(body);
  if (!j) return fail("malformed message: " + j.error().text(), tdx::Kind::Protocol);
  Msg m;
  Decoder d(origins);
  // members passes over null in silence, so a body that is just null is refused only by this test.
  if (!j->is_object()) d.bad("message", "an object");
  d.members(*j, "message", [&](const std::string& k, const SortedJson& x) {
    if (is(k, "t")) {
      std::string t;
      d.text(x, "t", t);
      m.type = msgTypeFrom(t);
    }
    else if (is(k, "f")) d.text(x, "f", m.folderId);
    else if (is(k, "p")) d.text(x, "p", m.relPath);
    else if (is(k, "size")) d.integer(x, "size", m.size);
    else if (is(k, "mtime")) d.integer(x, "mtime", m.mtime);
    else if (is(k, "origin")) {
      d.text(x, "origin", m.origin);
      // An origin the check refuses is blanked and the rest of the message kept, as for the
      // entries of an index.
      if (origins && !m.origin.empty() && !(*origins)(m.origin)) m.origin.clear();
    }
    else if (is(k, "files")) {
      m.files.clear();
      d.members(x, "files", [&](const std::string& rel, const SortedJson& e) { m.files[rel] = decodeEntry(d, e); });
    } else if (is(k, "err")) d.text(x, "err", m.err);
    else if (is(k, "kind")) {
      std::string kind;
      d.text(x, "kind", kind);
      m.kind = streamKindFrom(kind);
    }
    else if (is(k, "to")) d.text(x, "to", m.to);
    else if (is(k, "from")) d.text(x, "from", m.from);
    else if (is(k, "state")) {
      // A set state means that the peer sent one. Decoding null would instead produce an empty
      // state, which a reader could store over a real one.
      if (x.is_null()) m.state.reset();
      else m.state = decodeState(d, x);
    }
  });
  if (!d.ok()) return fail(d.error());
  return m;
}

std::string Msg::encode() const {
  std::string body = dumpJson(toJson());
  if (files.empty()) return body;
  // The index goes in through the folder's own streaming writer: building it
  // as a JSON tree first costs more than the whole transfer of a large index.
  // No text value can hold an unescaped quote, so the first match is the key.
  static const std::string placeholder = "\"files\":null";
  // toJson writes this key whenever files is not empty, so the search finds it.
  auto at = body.find(placeholder);
  return body.substr(0, at) + "\"files\":" + encodeFiles(files) + body.substr(at + placeholder.size());
}

Msg openMsg(StreamKind kind) {
  Msg m;
  m.type = MsgType::Open;
  m.kind = kind;
  return m;
}

namespace {

// Most significant byte first: 300 goes out as 0, 0, 1, 44. Only the low 32 bits are sent, so
// callers check their limit before they come here.
Status writeLength(BufWriter& w, size_t n) {
  std::array<uint8_t, 4> len = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return w.write(len.data(), len.size());
}

}  // namespace

static std::string indexTooLarge(uint64_t bytes) {
  // Rounds up to whole MiB, so that a size just over a limit does not read as the limit: 67108865
  // bytes, one more than 64 MiB, shows as 65.
  return fmt::format("the folder's index is too large to send in one answer ({} MiB)", (bytes + (1u << 20) - 1) >> 20);
}

Status writeMsg(BufWriter& w, const Msg& m) {
  std::string body = m.encode();
  // Only an index that carries files gets the large limit; an empty one is held to the small limit
  // like the other types. The size is checked before the first byte goes out, so a refused message
  // leaves the stream usable.
  if (m.type == MsgType::Index && !m.files.empty()) {
    if (body.size() > kMaxIndexLen) return fail(indexTooLarge(body.size()), Kind::Protocol);
  } else if (body.size() > kSmallMsgLen) {
    return fail("message too large", Kind::Protocol);
  }
  if (auto r = writeLength(w, body.size()); !r) return r;
  if (auto r = w.write(body.data(), body.size()); !r) return r;
  return w.flush();
}

Status writeIndexReply(BufWriter& w, const IndexFeed& feed, const std::function<void()>& deadline, uint32_t limit) {
  // The same bytes Msg::encode gives: an empty index has no "files" at all.
  static constexpr std::string_view kHead = R"({"t":"index")";
  static constexpr std::string_view kFiles = R"(,"files":{)";
  const uint64_t members = feed.length();
  const bool empty = members == 0;
  // Must equal what is written below: 12 bytes of head, 10 to open the files object, the members,
  // and one brace for each object. 100 bytes of members make 124; an empty index makes 13.
  const uint64_t n = kHead.size() + (empty ? 0 : kFiles.size() + members + 1) + 1;
  if (n > std::min(limit, kMaxIndexLen)) return fail(indexTooLarge(n), Kind::Protocol);
  deadline();
  if (auto r = writeLength(w, size_t(n)); !r) return r;
  if (auto r = w.write(kHead.data(), kHead.size()); !r) return r;
  if (!empty) {
    if (auto r = w.write(kFiles.data(), kFiles.size()); !r) return r;
    // The folder is locked for one batch at a time, never for the sending,
    // so the index may change while it goes out. The frame keeps the length
    // announced and stays one JSON object: members that no longer fit are
    // left for the next pull (the server makes its peers ask again), and
    // bytes still owed are spaces.
    uint64_t left = members;
    std::string batch;
    // Stops when the feed has no more or the announced bytes are used up; next is told how many
    // bytes still fit.
    for (bool more = true; more && left > 0;) {
      batch.clear();
      more = feed.next(batch, size_t(left));
      // Past the length announced the stream cannot be used any more.
      if (batch.size() > left) return fail("the index answer outgrew its announced length", Kind::Transfer);
      // Renewed after the batch was gathered, so the time spent on that does not count against the
      // write. A slow transfer that keeps moving is therefore not cut off.
      deadline();
      if (auto r = w.write(batch.data(), batch.size()); !r) return r;
      left -= batch.size();
    }
    static const std::string spaces(64u << 10, ' ');
    // JSON allows white space before a closing brace, so padding of any length keeps the object
    // valid. With 1000 bytes announced and 940 sent, 60 spaces follow.
    while (left > 0) {
      deadline();
      size_t k = size_t(std::min<uint64_t>(left, spaces.size()));
      if (auto r = w.write(spaces.data(), k); !r) return r;
      left -= k;
    }
    if (auto r = w.write("}", 1); !r) return r;
  }
  if (auto r = w.write("}", 1); !r) return r;
  deadline();
  return w.flush();
}

namespace {

// A frame's 4-byte big-endian length.
Result<uint32_t> readLength(BufReader& r) {
  std::array<uint8_t, 4> len{};
  // One read may bring fewer than four bytes. A stream that ends before the first of them ended
  // between frames; after that it was cut off.
  for (size_t got = 0; got < len.size();) {
    auto k = r.read(len.data() + got, len.size() - got);
    if (!k) return fail(k.error());
    if (*k == 0) return fail(eofError(got > 0));
    got += *k;
  }
  return uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | uint32_t(len[3]);
}

}  // namespace

Status readMsg(BufReader& r, Msg& out, uint32_t limit, const OriginCheck* origins) {
  // Reset first, so that a failed read leaves an empty message and not the previous one.
  out = Msg{};
  auto len = readLength(r);
  if (!len) return fail(len.error());
  uint32_t n = *len;
  // kMaxMsgLen holds whatever limit the caller passes.
  if (n > std::min(limit, kMaxMsgLen)) return fail("message too large", Kind::Protocol);
  // Room grows with what has arrived (doubling from 64 KiB), never ahead of
  // it by more than that: the announced length alone reserves nothing.
  std::string body;
  for (size_t got = 0; got < n;) {
    // A frame of 200 KiB is read with room for 64, then 128, then 200 KiB, each step taken only
    // after the one before has been filled.
    size_t room = std::min<size_t>(n, std::max<size_t>(64u << 10, got * 2));
    body.resize(room);
    if (auto k = readFull(r, body.data() + got, room - got); !k) return k;
    got = room;
  }
  auto m = Msg::decode(body, origins);
  if (!m) return fail(m.error());
  out = std::move(*m);
  return {};
}

// The reader and writer are built over *conn_, so conn must not be null and the member must be
// declared before them.
Session::Session(std::unique_ptr<Stream> conn, std::string peer, ProtoSettings settings, const Clock& clock)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      settings_(settings),
      clock_(clock),
      r(*conn_, kSessionBuf),
      w(*conn_, kSessionBuf) {}

Session::~Session() {
  // Null after detach, when the stream belongs to someone else. No bye is sent here; that is left
  // to close().
  if (conn_) conn_->close();
}

std::pair<std::unique_ptr<Stream>, std::string> Session::detach() {
  // The reader may have taken bytes beyond the last message. The new owner must use these before
  // it reads from the stream itself, or they would be lost.
  std::string ahead = r.takeAhead();
  return {std::move(conn_), std::move(ahead)};
}

std::unique_ptr<Session> newSession(std::unique_ptr<Stream> conn, std::string peer, ProtoSettings settings,
                                    const Clock& clock) {
  return std::make_unique<Session>(std::move(conn), std::move(peer), settings, clock);
}

void Session::setDeadline(Dur d) {
  Mono t = clock_.deadlineAfter(d);
  conn_->setReadDeadline(t);
  conn_->setWriteDeadline(t);
}

void Session::close() {
  // Bounds the farewell, so a peer that has stopped reading cannot hold up the close. The stream
  // is closed whether or not the bye went out.
  conn_->setWriteDeadline(clock_.deadlineAfter(settings_.byeWrite));
  Msg bye;
  bye.type = MsgType::Bye;
  (void)writeMsg(w, bye);
  conn_->close();
}

// Entries reach the sink while the frame is still arriving, and the reply's type is checked only
// after its end. A caller must therefore treat what the sink received as provisional until this
// returns success.
Status Session::readIndex(const std::string& folder, const IndexSink& sink) {
  setDeadline(settings_.indexWait);
  Msg req;
  req.type = MsgType::Index;
  req.folderId = folder;
  if (auto s = writeMsg(w, req); !s) return s;
  auto len = readLength(r);
  if (!len) return fail(len.error());
  uint32_t n = *len;
  // Noted before the limit is tested, so the size of a refused index is recorded too.
  lastIndexBytes_ = n;
  if (n > kMaxIndexLen)
    return fail(fmt::format("the other device's index of this folder is too large to read ({} MiB; at most {} MiB)",
                            (uint64_t(n) + (1u << 20) - 1) >> 20, kMaxIndexLen >> 20),
                Kind::Protocol);
  // Exactly the frame's bytes, each piece with a fresh deadline.
  uint32_t left = n;
  ChunkSource src = [&](char* buf, size_t want) -> Result<size_t> {
    // Reports the end at the frame's last byte even if the reader holds more, since what follows
    // belongs to the next reply.
    if (left == 0) return size_t(0);
    conn_->setReadDeadline(clock_.deadlineAfter(settings_.indexWait));
    auto k = r.read(buf, std::min<size_t>(want, left));
    if (!k) return k;
    // An end of stream here is always inside a frame, because left is not yet 0.
    if (*k == 0) return fail(eofError(true));
    left -= uint32_t(*k);
    return k;
  };
  SortedJson top = SortedJson::object();
  IndexFrame frame;
  // The members read by the loop further down, such as the type and the error text, are collected
  // here.
  frame.top = &top;
  IndexReadOptions opts;
  opts.strict = true;
  if (origins_) opts.origins = origins_;
  Status read = readIndexStream(src, frame, opts, sink);
  if (!read) {
    // A frame cut short by the stream is the stream's error, not the text's.
    if (read.error().is(Kind::Closed) || read.error().is(Kind::Timeout)) return read;
    return fail(read.error().text(), Kind::Protocol);
  }
  Decoder d;
  std::string type, err;
  for (auto it = top.begin(); it != top.end() && d.ok(); ++it) {
    const std::string& k = it.key();
    if (is(k, "t")) d.text(*it, "t", type);
    else if (is(k, "err")) d.text(*it, "err", err);
    else if (is(k, "size") || is(k, "mtime")) {
      int64_t ignored = 0;
      d.integer(*it, k.c_str(), ignored);
    } else if (is(k, "f") || is(k, "p") || is(k, "origin") || is(k, "kind") || is(k, "to") || is(k, "from")) {
      std::string ignored;
      d.text(*it, k.c_str(), ignored);
    }
  }
  if (!d.ok()) return fail(d.error());
  if (type == "err") return fail(err);
  if (type != "index") return fail("unexpected reply");
  return {};
}

Result<Index> Session::getIndex(const std::string& folder) {
  Index out;
  // A path that comes twice keeps its last entry. On failure the partly filled index is dropped,
  // so the caller sees a whole one or none.
  auto s = readIndex(folder, [&](std::string&& rel, Entry&& e) { out.insert_or_assign(std::move(rel), std::move(e)); });
  if (!s) return fail(s.error());
  return out;
}

namespace {

// At most the file's size through the session's reader, each read with a
// fresh deadline. A stream that ends before the last byte is an error, never
// a short file that looks whole.
class FileReader : public Reader {
 public:
  FileReader(Session& s, int64_t size) : s_(s), left_(size) {}
  Result<size_t> read(void* buf, size_t n) override {
    // Zero tells the receiver that the file is complete.
    if (left_ <= 0 || n == 0) return size_t(0);
    s_.conn().setReadDeadline(s_.clock().deadlineAfter(s_.settings().fileRead));
    // Never asks beyond the file: with 10 bytes left and a 4096-byte buffer it asks for 10, so the
    // next reply stays in the session's reader.
    auto k = s_.r.read(buf, size_t(std::min<int64_t>(int64_t(n), left_)));
    if (!k) return k;
    if (*k == 0) return fail("unexpected EOF", Kind::Closed);
    left_ -= int64_t(*k);
    return k;
  }
  // Tells takeFile whether the stream stands at the start of the next message.
  int64_t left() const { return left_; }
  // Reads and drops the rest of the file.
  Status drain() {
    std::array<char, 64 * 1024> scratch;
    while (left_ > 0)
      if (auto k = read(scratch.data(), scratch.size()); !k) return fail(k.error());
    return {};
  }

 private:
  Session& s_;
  int64_t left_;
};

}  // namespace

Status Session::getFile(const std::string& folder, const std::string& rel, const Receiver& receive) {
  if (auto s = askFile(folder, rel); !s) return s;
  return takeFile(receive);
}

// Sends the request without waiting. Its reply stays on the stream until takeFile consumes it,
// which must happen before anything else is read.
Status Session::askFile(const std::string& folder, const std::string& rel) {
  conn_->setWriteDeadline(clock_.deadlineAfter(settings_.fileWait));
  Msg req;
  req.type = MsgType::Get;
  req.folderId = folder;
  req.relPath = rel;
  return writeMsg(w, req);
}

Status Session::takeFile(const Receiver& receive) {
  setDeadline(settings_.fileWait);
  Msg m;
  if (auto s = readMsg(r, m, kSmallMsgLen, origins()); !s) return s;
  if (m.type == MsgType::Err) return fail(m.err);
  // FileReader counts down from the size, so a negative one would pass for an empty file.
  if (m.type != MsgType::File || m.size < 0) return fail("unexpected reply");

  // The limit for the reply must not run on into the content, however long that takes; FileReader
  // sets a fresh one for each read.
  conn_->setReadDeadline(kNoDeadline);
  conn_->setWriteDeadline(kNoDeadline);
  Entry e;
  e.size = m.size;
  e.mtime = m.mtime;
  // The check given to readMsg has already blanked a refused origin.
  e.origin = Origin(m.origin);
  FileReader body(*this, m.size);
  auto got = receive(e, body);
  // A receiver may succeed without reading everything. The rest is read and dropped, so that the
  // next reply starts at the right byte.
  if (got) {
    (void)body.drain();
    return {};
  }
  // The content was used up, so the session can go on with other files although this one failed.
  if (body.left() == 0) return got;
  // Unread content would be taken for the next message, so the stream is given up. The Transfer
  // kind marks an error after which this session is of no further use.
  conn_->close();
  return fail(Error::wrap("transfer", got.error(), Kind::Transfer));
}

}  // namespace tdx
