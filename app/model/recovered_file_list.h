// The recovered files, newest first, as the recovered page lists them: each
// with the line under its name that says where it was, when it went and its
// size. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "app/client/records.h"
#include "app/model/list_model.h"

namespace tdx::app {

class RecoveredFileList : public tdx::app::ListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Recovered files come from the state model.")

 public:
  enum Role { path = Qt::UserRole, name, detail, folder, rel };
  Q_ENUM(Role)

  explicit RecoveredFileList(QObject* parent = nullptr);

  void show(const std::vector<RecoveredFile>& files, int64_t nowMs);

  // "Photos › Trips · 2 hours ago · 1.5 MB"
  static std::string detailOf(const RecoveredFile& r, int64_t nowMs);

 private:
  struct Row {
    std::string key;
    RecoveredFile file;
    QString words;
    QVariant value(int role) const;
  };
  struct Source {
    const RecoveredFile* file;
    QString words;
    const std::string& key() const { return file->path; }
  };

  std::vector<Row> rows_;
};

}  // namespace tdx::app
