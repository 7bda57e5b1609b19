// IndexStore: a folder's index between runs, kept so that recording a change
// costs what the change is, not what the folder is. Three files in the data
// directory's "index" directory, named by the folder ID:
//   ".json"          the snapshot: {"gen":N,"files":{...}}, the format every
//                    earlier version wrote, so an existing index loads as it is;
//   ".journal"       the changes since, appended: one {"gen":N,"files":{...}}
//                    object per line, each holding at most a few thousand
//                    entries, the generation being the one after them; a
//                    line with "intent":true names a change about to be
//                    made on disk (see FolderIndex::intend);
//   ".journal.old"   the journal a compaction set aside while it writes the
//                    next snapshot; gone once that snapshot is in place.
// Loading reads the snapshot, then the set-aside journal, then the journal,
// later lines replacing earlier entries. A line without its line break (a
// process killed while appending) ends the journal there and is cut off.
// Replaying a journal over a snapshot that already holds its changes gives
// the same index, so every step of a compaction may be interrupted.
//
// Owner: one FolderIndex, which calls every operation under the folder's lock
// (the compaction's slow flush runs outside it, see FolderIndex::compact).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder/entry.h"
#include "core/kit/error.h"
#include "core/kit/fsx.h"

namespace tdx {

struct IndexFile {
  int64_t gen = 0;
  Index files;
};

class IndexStore {
 public:
  // dir is the "index" directory; compactAt is the journal size below which
  // no compaction is asked for, whatever the snapshot's size.
  IndexStore(std::string dir, std::string id, int64_t compactAt);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Reads snapshot and journals into files (expected empty) and returns the
  // generation (0 when nothing was stored). A torn journal tail is cut off
  // the file so that later lines follow a whole one, unless cutTornTail is
  // false. intents receives the intended changes that no later line recorded
  // as made.
  int64_t load(Index& files, Index* intents = nullptr, bool cutTornTail = true);
  // The stored index without keeping anything open (tests, tools). It may
  // run beside the folder's own process, whose line in the middle of being
  // written looks torn: it is read up to it and left alone.
  static IndexFile read(const std::string& dir, const std::string& id);
  // Deletes the stored index: the snapshot and both journals.
  static void remove(const std::string& dir, const std::string& id);

  // Appends the entries as journal lines and hands them to the kernel: from
  // here a killed process loses none of them (a power cut still may, until
  // sync). On failure the journal is cut back to where it was.
  Status append(int64_t gen, const std::vector<Index::const_iterator>& changed, bool intent = false);
  // Flushes the appended lines to stable storage.
  Status sync();

  // Whether the journal has grown past what a compaction should fold in.
  bool wantsCompaction() const;

  // A compaction in three steps. begin (under the owner's lock): sets the
  // journal aside when none is set aside already, and writes the whole
  // index to the snapshot's temporary file. flush (without the lock): makes
  // that file durable. finish (under the lock again): moves it into place
  // and drops the set-aside journal. Any failure leaves the stored index
  // loading as before; cancel removes the temporary file.
  Status beginCompaction(int64_t gen, const Index& files);
  Status flushCompaction();
  Status finishCompaction();
  void cancelCompaction();

  std::string snapshotPath() const { return base_ + ".json"; }
  std::string journalPath() const { return base_ + ".journal"; }
  std::string oldJournalPath() const { return base_ + ".journal.old"; }

 private:
  Status openJournal();
  void readJournal(const std::string& path, Index& files, Index* intents, int64_t& gen, bool cutTail);

  const std::string dir_;
  const std::string base_;
  const int64_t compactAt_;
  UniqueFd journal_;
  int64_t journalBytes_ = 0;   // whole lines in the journal
  int64_t oldBytes_ = 0;       // in the set-aside journal
  int64_t snapshotBytes_ = 0;
  bool unsynced_ = false;
  UniqueFd snapTmp_;           // an ongoing compaction's file
  int64_t snapTmpBytes_ = 0;
};

}  // namespace tdx
