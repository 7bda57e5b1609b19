/*
 * Turns JSON text arriving in chunks into index entries, handed to a callback one at a time.
 * readIndexStream gives the JSON library's event parser an input iterator whose refills call the
 * source, and the parser drives a handler that tracks its depth and ignores what it does not need.
 * A flag in the handler tells the byte reader when the parser is inside "files", so text length is
 * limited just there. Both keep the first error they meet, and readIndexStream picks the one to
 * report. Entries leave before the outcome is known, so a caller must be ready to discard them on
 * failure.
 */
#include "core/folder/index_codec.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

// The document's bytes as the parser's input: an input iterator over a
// buffer refilled from the source. The end iterator has no feed.
struct Feed {
  const ChunkSource* src = nullptr;
  std::vector<char> buf = std::vector<char>(256u << 10);
  size_t pos = 0, len = 0;
  bool eof = false;
  std::optional<Error> err;
  // With a limit, the strings inside "files" (paths, origins) are measured
  // as they arrive: the parser would hold a string whole before it hands it
  // on, so one far longer than any a folder may hold ends the read first.
  size_t stringLimit = 0;
  const bool* limitOn = nullptr;  // set while the parser is inside "files"
  bool inString = false, escaped = false;
  size_t stringLen = 0;

  // Asks the source only once the buffer is used up. A failure and a count of zero both set eof,
  // so the source is not called again after either; the parser just sees the text stop, and err
  // keeps the real cause.
  bool more() {
    if (pos < len) return true;
    if (eof) return false;
    auto k = (*src)(buf.data(), buf.size());
    if (!k) err = k.error();
    if (!k || *k == 0) {
      eof = true;
      return false;
    }
    pos = 0;
    len = *k;
    return true;
  }

  void take(char c) {
    if (!inString) {
      if (c == '"') inString = true, stringLen = 0;
      return;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = false;
      return;
    }
    // With a limit of 65536 the 65537th byte of a string trips this. Pulling len back to pos and
    // setting eof together make more() answer false at once, although the buffer may hold further
    // text.
    if (++stringLen > stringLimit && *limitOn && !err) {
      err = Error(fmt::format("malformed message: a text longer than {} KiB", stringLimit >> 10), Kind::Protocol);
      eof = true;
      len = pos;  // the parser sees the end here
    }
  }
};

// Copies share one Feed, so advancing one moves them all, which suits a single pass only.
// Dereferencing does not refill: a comparison with the end has to come first, since that is what
// calls more().
class FeedIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  FeedIter() = default;
  explicit FeedIter(Feed* f) : f_(f) {}
  reference operator*() const { return f_->buf[f_->pos]; }
  FeedIter& operator++() {
    char c = f_->buf[f_->pos++];
    if (f_->stringLimit) f_->take(c);
    return *this;
  }
  FeedIter operator++(int) {
    FeedIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const FeedIter& a, const FeedIter& b) { return a.atEnd() == b.atEnd(); }
  friend bool operator!=(const FeedIter& a, const FeedIter& b) { return !(a == b); }

 private:
  bool atEnd() const { return !f_ || !f_->more(); }
  Feed* f_ = nullptr;
};

// Ignores case, so "Files" matches "files". The length check is needed because strncasecmp stops
// after key.size() characters: without it "di" would match "dir".
bool is(const std::string& key, const char* name) {
  return key.size() == std::strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
}

enum class Field { None, Size, MTime, Deleted, Dir, Origin, Base };

Field fieldOf(const std::string& k) {
  if (is(k, "s")) return Field::Size;
  if (is(k, "m")) return Field::MTime;
  if (is(k, "d")) return Field::Deleted;
  if (is(k, "dir")) return Field::Dir;
  if (is(k, "o")) return Field::Origin;
  if (is(k, "b")) return Field::Base;
  return Field::None;
}

const char* fieldName(Field f) {
  switch (f) {
    case Field::Size: return "s";
    case Field::MTime: return "m";
    case Field::Deleted: return "d";
    case Field::Dir: return "dir";
    case Field::Origin: return "o";
    case Field::Base: return "b";
    default: return "";
  }
}

// Casting a double outside the range of int64_t is undefined, so both ends are clamped first. The
// upper literal rounds to 2^63 as a double, hence the >=. 1e30 gives INT64_MAX, -1.5 gives -1, and
// NaN, which is unequal to itself, gives 0.
int64_t saturate(double d) {
  if (!(d == d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

// The parser's events turned into entries. Depth 1 is the document's
// object, 2 the "files" object, 3 one entry; a value that is neither is
// skipped whole (skip_ counts its open brackets).
class Sax {
 public:
  using Sink = std::function<void(std::string&&, Entry&&)>;
  Sax(IndexFrame& frame, const IndexReadOptions& opts, const Sink& sink) : frame_(frame), opts_(opts), sink_(sink) {}

  std::optional<Error> err;
  bool complete = false;
  bool inFiles = false;  // the parser is inside the "files" object

  bool null() { return scalar(SortedJson(nullptr)); }
  bool boolean(bool v) { return scalar(SortedJson(v)); }
  bool number_integer(int64_t v) { return scalar(SortedJson(v)); }
  bool number_unsigned(uint64_t v) { return scalar(SortedJson(v)); }
  bool number_float(double v, const std::string&) { return scalar(SortedJson(v)); }
  bool string(std::string& v) {
    if (!skip_ && depth_ == 3 && field_ == Field::Origin) {
      if (opts_.strict && v.size() > kDeviceIdChars) {
        if (!err) err = Error("malformed message: an origin longer than a device ID", Kind::Protocol);
        return false;
      }
      entry_.origin = origin(v);
      return true;
    }
    return scalar(SortedJson(std::move(v)));
  }
  bool binary(SortedJson::binary_t&) { return scalar(SortedJson()); }

  // For {"files":{"a":{"s":5}}} depth_ goes 1, 2, 3, and closing the innermost object emits the
  // entry a. For {"x":{"y":{}}} depth_ stays 1 while skip_ rises to 2 and falls back to 0.
  bool start_object(size_t) {
    if (!enter()) return false;
    if (skip_) return ++skip_, true;
    switch (depth_) {
      case 0: depth_ = 1; return true;
      case 1:
        if (!inFilesKey_) return ++skip_, true;
        frame_.filesSeen = true;
        frame_.filesNull = false;
        // A repeated "files" member overrides the verdict on an earlier one, though entries
        // already sent from that one stay sent.
        filesBad_ = false;
        depth_ = 2;
        inFiles = true;
        return true;
      case 2:
        entry_ = Entry{};
        depth_ = 3;
        return true;
      default:
        if (opts_.strict && field_ != Field::None) return wrongType();
        return ++skip_, true;
    }
  }
  bool end_object() {
    if (skip_) return --skip_, true;
    if (depth_ == 3) emit();
    if (--depth_ == 0) complete = true;
    inFiles = depth_ >= 2;
    return true;
  }
  bool start_array(size_t) {
    if (!enter()) return false;
    if (skip_) return ++skip_, true;
    if (depth_ == 0) return bad("message", "an object");
    if (opts_.strict && depth_ == 1 && inFilesKey_) return bad("files", "an object");
    if (opts_.strict && depth_ == 2) return bad("files", "an object");
    if (opts_.strict && depth_ == 3 && field_ != Field::None) return wrongType();
    // Without the strict rules this does not stop the parse: readIndexStream turns the mark into a
    // failure at the end, unless a later "files" has cleared it.
    if (depth_ == 1 && inFilesKey_) markFilesBad();
    return ++skip_, true;
  }
  bool end_array() {
    --skip_;
    return true;
  }
  bool key(std::string& k) {
    if (skip_) return true;
    if (depth_ == 1) {
      inFilesKey_ = is(k, "files");
      topKey_ = std::move(k);
    } else if (depth_ == 2) {
      path_ = std::move(k);
    } else if (depth_ == 3) {
      field_ = fieldOf(k);
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!err) err = Error(std::string("malformed message: ") + ex.what(), Kind::Protocol);
    return false;
  }

  bool filesBad() const { return filesBad_; }

 private:
  // Skipped values nest no deeper than any other JSON from outside.
  bool enter() {
    if (size_t(depth_ + skip_) < kMaxJsonDepth) return true;
    if (!err) err = Error("malformed message: nested more than " + std::to_string(kMaxJsonDepth) + " levels deep",
                          Kind::Protocol);
    return false;
  }
  bool bad(const char* key, const char* want) {
    if (!err) err = Error(std::string("malformed message: \"") + key + "\" is not " + want, Kind::Protocol);
    return false;
  }
  bool wrongType() {
    switch (field_) {
      case Field::Size:
      case Field::MTime:
      case Field::Base: return bad(fieldName(field_), "an integer");
      case Field::Deleted:
      case Field::Dir: return bad(fieldName(field_), "true or false");
      default: return bad(fieldName(field_), "a text");
    }
  }
  void markFilesBad() {
    frame_.filesSeen = true;
    frame_.filesNull = false;
    filesBad_ = true;
  }

  // Null is treated apart at each level inside the document: a null "files" is accepted and clears
  // an earlier bad mark, a null field keeps what the entry has, and a null entry counts only under
  // the strict rules.
  bool scalar(const SortedJson& v) {
    if (skip_) return true;
    switch (depth_) {
      case 0: return bad("message", "an object");
      case 1:
        if (inFilesKey_) {
          if (v.is_null()) {
            frame_.filesSeen = frame_.filesNull = true;
            filesBad_ = false;
            return true;
          }
          if (opts_.strict) return bad("files", "an object");
          markFilesBad();
          return true;
        }
        (*frame_.top)[topKey_] = v;
        return true;
      case 2:
        // On the wire a null entry is an empty one; in a file only objects count.
        if (opts_.strict) {
          if (!v.is_null()) return bad("files", "an object");
          entry_ = Entry{};
          emit();
        }
        return true;
      default: return field(v);
    }
  }

  bool field(const SortedJson& v) {
    if (v.is_null() || field_ == Field::None) return true;
    switch (field_) {
      case Field::Size: return integer(v, entry_.size);
      case Field::MTime: return integer(v, entry_.mtime);
      case Field::Base: return integer(v, entry_.base);
      case Field::Deleted: return flag(v, entry_.deleted);
      case Field::Dir: return flag(v, entry_.dir);
      default: return opts_.strict ? wrongType() : true;  // an origin that is not text
    }
  }
  // Unsigned is tested first because is_number_integer() is true for unsigned numbers as well. An
  // integer too large for 64 bits arrives from the parser as a float, so the strict rules refuse
  // it as mistyped while the lenient read saturates it.
  bool integer(const SortedJson& v, int64_t& out) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (opts_.strict && u > uint64_t(INT64_MAX)) return bad(fieldName(field_), "a 64-bit integer");
      out = int64_t(u);
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else if (v.is_number_float() && !opts_.strict) {
      out = saturate(v.get<double>());
    } else if (opts_.strict) {
      return wrongType();
    } else {
      out = 0;
    }
    return true;
  }
  bool flag(const SortedJson& v, bool& out) {
    if (v.is_boolean()) out = v.get<bool>();
    else if (opts_.strict) return wrongType();
    else out = false;
    return true;
  }
  // Interned once per distinct ID: an index names few devices many times.
  Origin origin(const std::string& id) {
    if (id.empty()) return Origin();
    auto it = origins_.find(id);
    if (it == origins_.end()) {
      // The answer is cached along with the ID: a refused ID stores an empty Origin, and the check
      // runs once per distinct ID in a document.
      bool keep = !opts_.origins || opts_.origins(id);
      it = origins_.emplace(id, keep ? Origin(id) : Origin()).first;
    }
    return it->second;
  }
  // path_ is cleared because a move leaves its content unspecified; entry_ needs no such care,
  // since each new entry starts by resetting it.
  void emit() {
    if (safeRel(path_)) sink_(std::move(path_), std::move(entry_));
    path_.clear();
  }

  IndexFrame& frame_;
  const IndexReadOptions& opts_;
  const Sink& sink_;
  int depth_ = 0;
  int skip_ = 0;
  bool inFilesKey_ = false;
  bool filesBad_ = false;
  std::string topKey_;
  std::string path_;
  Field field_ = Field::None;
  Entry entry_;
  std::map<std::string, Origin, std::less<>> origins_;
};

}  // namespace

ChunkSource textChunks(std::string_view text) {
  // Mutable because each call shortens the lambda's own view: 10 bytes read 4 at a time give 4, 4,
  // 2 and then 0, the end.
  return [text](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, text.size());
    std::memcpy(buf, text.data(), k);
    text.remove_prefix(k);
    return k;
  };
}

Status readIndexStream(const ChunkSource& src, IndexFrame& frame, const IndexReadOptions& opts,
                       const std::function<void(std::string&&, Entry&&)>& sink) {
  SortedJson top = SortedJson::object();
  // The handler writes through frame.top without testing it, so a caller who passes none gets a
  // local object, unhooked again below before it goes out of scope.
  if (!frame.top) frame.top = &top;
  Feed feed;
  feed.src = &src;
  Sax sax(frame, opts, sink);
  if (opts.strict) {
    feed.stringLimit = kMaxIndexText;
    feed.limitOn = &sax.inFiles;
  }
  bool ok = false;
  try {
    ok = SortedJson::sax_parse(FeedIter(&feed), FeedIter(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (!sax.err) sax.err = Error(std::string("malformed message: ") + e.what(), Kind::Protocol);
  }
  if (frame.top == &top) frame.top = nullptr;
  // The reader's error goes first: when src fails or a string is too long, the parser sees a text
  // cut short and may add a syntax error of its own, which would hide the cause.
  if (feed.err) return fail(*feed.err);
  if (sax.err) return fail(*sax.err);
  if (!ok || !sax.complete) return fail("malformed message: incomplete", Kind::Protocol);
  if (sax.filesBad()) return fail("malformed message: \"files\" is not an object", Kind::Protocol);
  return {};
}

}  // namespace tdx
