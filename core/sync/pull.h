// Pull: one pull of one folder from one peer over one "sync" stream. It
// judges the peer's index against this device's entries as it arrives,
// orders the changes it wants, receives them (files asked for ahead of their
// turn) and runs received files through the arrival pipeline: their bytes
// gather in groups that are flushed to disk on the flusher while the next
// ones arrive, then placed in order, the versions they replaced freed on
// the retirer.
//
// Made and run by one of the puller's workers; lives on that thread only.
// Every way out, the destructor included, waits for the flush, the writes
// and the retiring it started, since they use the folder.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/folder/arrival.h"
#include "core/folder/folder.h"
#include "core/kit/clock.h"
#include "core/kit/executor.h"
#include "core/kit/signal.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_table.h"
#include "core/sync/proto.h"

namespace tdx {

struct PullSettings;
class SmallWrites;
struct PendingWrite;

// What a pull borrows from its puller.
struct PullParts {
  const PullSettings& set;
  const ProtoSettings& proto;
  Dur sameTime;
  const Clock& clock;
  PeerTable& peers;
  LinkRegistry& links;
  Executor& flusher;  // flushes a group of received files
  Executor& retirer;  // frees the versions placed files replaced
  Executor& writer;   // writes small received files
  // Shows a folder's progress ("" clears it).
  std::function<void(const std::string& folderId, const std::string& text)> status;
};

class Pull {
 public:
  // name: the peer's name, for the log and the folder's status.
  Pull(PullParts parts, FolderState& folder, LinkInfo& link, std::string name);
  ~Pull();
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;

  // The whole pull; an error is the first change that failed or what broke
  // the stream.
  Status run();

 private:
  // A change in the order it is applied, pointing into remote_.
  struct Change {
    int cls;
    const std::string* rel;
    const Entry* e;
  };
  // Received files waiting for one flush, then placed in the order they came.
  struct Group {
    std::vector<Arrival> files;
    std::vector<std::shared_ptr<PendingWrite>> writes;  // one per file, null for one written on arrival
    Status flushed;
    Signal ready;
  };

  // Waits for the first scan, opens the stream and asks for the index.
  Status open();
  // Reads the peer's index, judging it a batch of paths at a time.
  Status judgeIndex();
  void judgeBatch();
  // Puts the wanted changes in the order they are applied.
  void orderWork();
  // The file of this device that keeps rel's directory from being made, or "".
  std::string blockedBy(const std::string& rel) const;
  // Whether the i-th change is a file asked of the peer.
  bool fetched(int i) const;
  void askAhead(int upTo);
  // Applies every change in order, and places what arrived.
  void receive();
  // took: the change was a file taken off the stream, counted once placed.
  Status applyOne(int i, bool& took);
  // Takes the i-th change's file off the stream into the open group.
  Status takeFile(int i);
  void saveNow();
  void saveAsDue();
  // Counts one change's outcome; a failure may stop the pull.
  void note(const std::string& rel, const Status& r);
  // The arrival pipeline.
  void closeGroupIfFull();
  void closeGroup();
  void placeFlushing();
  void placeAll();
  void retire(std::vector<Arrival>& files);
  void retireSome(size_t keep);
  Status finish();

  const PullParts parts_;
  FolderState& f_;
  LinkInfo& link_;
  const std::string name_;
  std::unique_ptr<Session> s_;

  // The index, judged.
  std::map<std::string, Entry> remote_;  // the changes wanted
  std::vector<std::string> rels_;        // the batch being judged
  std::vector<Entry> ents_;
  int ahead_ = 0;  // entries dated over an hour ahead
  int64_t aheadLimit_ = 0;
  // The work, ordered.
  std::set<std::string> comesBack_;  // lower-cased names of deletions that come back in another case
  std::vector<Change> order_;
  std::vector<char> skip_;  // files kept away: only recorded
  int asked_ = 0;           // changes up to here have been asked for when they are files
  Status askErr_;

  // The outcome.
  std::optional<Error> first_;
  std::vector<std::string> failed_;  // the first few failures, named in the log
  int failures_ = 0;
  int done_ = 0;
  bool stop_ = false;     // a connection error or one that stops the pull
  bool discard_ = false;  // the folder cannot take anything more
  std::vector<char> dropped_;  // the bytes of files refused here

  // Durable as the pull goes.
  int sinceSave_ = 0;
  Mono lastSave_{};
  bool saveDue_ = false;

  // The arrival pipeline. The small writes go before the arrivals they
  // write into (members end in reverse order).
  std::vector<Arrival> open_;
  std::vector<std::shared_ptr<PendingWrite>> openWrites_;
  std::unique_ptr<SmallWrites> writes_;
  int64_t openBytes_ = 0;
  int openDirs_ = 0;  // directories held open for it
  Mono openSince_{};
  std::shared_ptr<Group> flushing_;
  std::deque<std::vector<std::shared_ptr<Signal>>> retiring_;  // a group's chunks each
};

}  // namespace tdx
