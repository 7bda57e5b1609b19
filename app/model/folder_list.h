// The folders of this computer as the folders page and the tray panel list
// them: each row's place written for a person, its status with its tone, its
// details, and whether this program may reach it. Main thread only.
#pragma once

#include <string>
#include <vector>

#include <QLocale>
#include <QString>

#include "app/client/records.h"
#include "app/model/list_model.h"
#include "app/support/tone.h"

namespace tdx::app {

class FolderList : public tdx::app::ListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Folders come from the state model.")

 public:
  enum Role { folderId = Qt::UserRole, label, path, displayPath, status, tone, detail, missing, covered };
  Q_ENUM(Role)

  // `limit`: at most this many rows, the first folders (0: all).
  explicit FolderList(size_t limit = 0, QObject* parent = nullptr);

  // Follows the snapshot's folders; rows whose folder, access grant and
  // locale are as before stay as they are.
  void show(const std::vector<Folder>& folders);

  static Tone toneOf(const Folder& f);
  // "3 files · 1.5 KB · also on Attic and Desk"
  static std::string detailOf(const Folder& f);

 private:
  struct Row {
    std::string key;
    Folder folder;
    bool covered = false;
    QString label, path, displayPath, status, detail;
    Tone tone = Tone::Off;
    QVariant value(int role) const;
  };
  struct Source {
    const Folder* folder;
    bool covered;
    const std::string& key() const { return folder->id; }
  };

  size_t limit_;
  std::vector<Row> rows_;
  QLocale locale_;  // the locale the rows were made in
};

}  // namespace tdx::app
