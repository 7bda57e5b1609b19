// The folders other computers of the account offer to this one, as the
// folders page lists them under "Offered": each with the computer it comes
// from and whether that computer can be reached now. Main thread only.
#pragma once

#include <string>
#include <vector>

#include <QString>

#include "app/client/records.h"
#include "app/model/list_model.h"

namespace tdx::app {

class OfferedList : public tdx::app::ListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Offered folders come from the state model.")

 public:
  enum Role { folderId = Qt::UserRole, label, from, fromId, reachable, suggestedPath, source };
  Q_ENUM(Role)

  explicit OfferedList(QObject* parent = nullptr);

  void show(const std::vector<OfferedFolder>& offered);

 private:
  struct Row {
    std::string key;
    OfferedFolder folder;
    QString source;  // "on Robin's Laptop · offline now"
    QVariant value(int role) const;
  };
  struct Source {
    const OfferedFolder* folder;
    const std::string& key() const { return folder->id; }
  };

  std::vector<Row> rows_;
};

}  // namespace tdx::app
