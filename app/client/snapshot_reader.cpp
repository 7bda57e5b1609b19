#include "app/client/snapshot_reader.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tdx::app {

namespace {

struct Span {
  size_t begin = 0, end = 0;  // [begin, end) in the text
};

// Where the result's "folders" and "devices" lists are in a reply's text,
// and each of their elements.
struct Lists {
  std::optional<Span> inside[2];  // between the brackets
  std::vector<Span> elements[2];
};

constexpr const char* kListKeys[2] = {"folders", "devices"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the text once, strings and nesting only; nullopt for anything it
// does not follow (an escaped or repeated key where the lists are looked
// for, a list element that is not an object, unbalanced text), which the
// caller then reads whole.
std::optional<Lists> locate(std::string_view t) {
  struct Level {
    char kind;               // '{' or '['
    bool expectKey = false;  // in an object: the next string is a key
    std::string_view key;    // in an object: the key of the value being read
    int list = -1;           // in a list: which of the result's lists it is
    bool wantElement = true;  // in one of those lists: an element must come next, not a comma
    bool empty = true;        // in one of those lists: no element came yet
    bool result = false;     // the object is the reply's result
    bool seen[2] = {false, false};
  };
  Lists out;
  std::vector<Level> stack;
  bool seenResult = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (space(c)) continue;
    Level* top = stack.empty() ? nullptr : &stack.back();
    // Inside one of the lists only objects, commas and its end may come.
    if (top && top->list >= 0 && c != '{' && c != ',' && c != ']') return std::nullopt;
    switch (c) {
      case '"': {
        // To the closing quote: the next one after an even number of backslashes.
        size_t start = i + 1;
        for (i = start;; ++i) {
          const void* quote = std::memchr(t.data() + i, '"', t.size() - i);
          if (!quote) return std::nullopt;
          i = size_t(static_cast<const char*>(quote) - t.data());
          size_t slashes = 0;
          while (i - slashes > start && t[i - slashes - 1] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        if (top && top->kind == '{' && top->expectKey) {
          bool escaped = t.substr(start, i - start).find('\\') != std::string_view::npos;
          if (escaped && stack.size() <= 2) return std::nullopt;
          top->key = t.substr(start, i - start);
          top->expectKey = false;
          // A repeated key there: the later value counts, which only a whole reading tells.
          if (stack.size() == 1 && top->key == "result") {
            if (seenResult) return std::nullopt;
            seenResult = true;
          }
          if (top->result)
            for (int l = 0; l < 2; ++l)
              if (top->key == kListKeys[l]) {
                if (top->seen[l]) return std::nullopt;
                top->seen[l] = true;
              }
        }
        break;
      }
      case '{':
      case '[': {
        Level next{c};
        next.expectKey = c == '{';
        if (top && top->kind == '{') {
          next.result = stack.size() == 1 && top->key == "result" && c == '{';
          if (top->result && c == '[')
            for (int l = 0; l < 2; ++l)
              if (top->key == kListKeys[l]) next.list = l;
        }
        if (top && top->list >= 0) {
          // Two elements with no comma between them.
          if (!top->wantElement) return std::nullopt;
          top->wantElement = top->empty = false;
          out.elements[top->list].push_back({i, 0});
        }
        if (next.list >= 0) out.inside[next.list] = Span{i + 1, 0};
        stack.push_back(next);
        break;
      }
      case '}':
      case ']': {
        if (!top || top->kind != (c == '}' ? '{' : '[')) return std::nullopt;
        if (top->list >= 0 && top->wantElement && !top->empty) return std::nullopt;  // a comma before the end
        Level done = *top;
        stack.pop_back();
        if (done.list >= 0) out.inside[done.list]->end = i;
        if (!stack.empty() && stack.back().list >= 0) out.elements[stack.back().list].back().end = i + 1;
        break;
      }
      case ',':
        if (top && top->kind == '{') top->expectKey = true;
        if (top && top->list >= 0) {
          if (top->wantElement) return std::nullopt;  // a comma first or after another
          top->wantElement = true;
        }
        break;
      default:
        break;
    }
  }
  if (!stack.empty()) return std::nullopt;
  return out;
}

// Reads the elements of one list, each decoded again only when its text is
// not one read last time (looked for where it was first, then anywhere when
// the list's length changed).
template <class R>
std::optional<std::vector<R>> readList(std::string_view text, const std::vector<Span>& spans,
                                       const std::vector<std::shared_ptr<const std::pair<std::string, R>>>& kept,
                                       std::vector<std::shared_ptr<const std::pair<std::string, R>>>& next) {
  next.reserve(spans.size());
  std::unordered_map<std::string_view, size_t> byText;  // made at the first element not where it was
  std::vector<R> out;
  out.reserve(spans.size());
  for (size_t k = 0; k < spans.size(); ++k) {
    std::string_view e = text.substr(spans[k].begin, spans[k].end - spans[k].begin);
    const std::shared_ptr<const std::pair<std::string, R>>* was = nullptr;
    if (k < kept.size() && kept[k]->first == e) {
      was = &kept[k];
    } else if (spans.size() != kept.size()) {
      // Elements came or went: the rest are looked for by their text. With
      // as many as before, one not where it was is taken as changed, which
      // costs a decode instead of indexing every element's text.
      if (byText.empty())
        for (size_t n = 0; n < kept.size(); ++n) byText.emplace(kept[n]->first, n);
      if (auto it = byText.find(e); it != byText.end()) was = &kept[it->second];
    }
    if (was) {
      out.push_back((*was)->second);
      next.push_back(*was);
      continue;
    }
    auto j = parseCamel(e);
    if (!j) return std::nullopt;
    try {
      out.push_back(R::decode(*j));
    } catch (const DecodeError&) {
      return std::nullopt;
    }
    next.push_back(std::make_shared<const std::pair<std::string, R>>(std::string(e), out.back()));
  }
  return out;
}

}  // namespace

std::optional<Snapshot> SnapshotReader::readByParts(const std::string& text) {
  auto lists = locate(text);
  if (!lists) return std::nullopt;
  // The reply without the lists' elements, read as any reply.
  std::vector<Span> cut;
  for (const auto& inside : lists->inside)
    if (inside) cut.push_back(*inside);
  if (cut.size() == 2 && cut[1].begin < cut[0].begin) std::swap(cut[0], cut[1]);
  std::string rest;
  rest.reserve(text.size());
  size_t at = 0;
  for (const Span& s : cut) {
    rest.append(text, at, s.begin - at);
    at = s.end;
  }
  rest.append(text, at, std::string::npos);
  auto snap = Core::decodeReply<Snapshot>("snapshot", rest);
  if (!snap) return std::nullopt;

  // Both lists are read before either is kept: a failed reading keeps nothing.
  Kept<Folder> folders;
  Kept<Device> devices;
  if (lists->inside[0]) {
    auto list = readList<Folder>(text, lists->elements[0], folders_, folders);
    if (!list) return std::nullopt;
    snap->folders = std::move(*list);
  }
  if (lists->inside[1]) {
    auto list = readList<Device>(text, lists->elements[1], devices_, devices);
    if (!list) return std::nullopt;
    snap->devices = std::move(*list);
  }
  folders_ = std::move(folders);
  devices_ = std::move(devices);
  return std::move(*snap);
}

CoreResult<Snapshot> SnapshotReader::read(const std::string& text) {
  if (auto snap = readByParts(text)) return std::move(*snap);
  // Anything the parts do not read is read whole, which also names the fault.
  folders_.clear();
  devices_.clear();
  return Core::decodeReply<Snapshot>("snapshot", text);
}

}  // namespace tdx::app
