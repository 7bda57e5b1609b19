// A list of rows for the views, keyed by an identity (a folder ID, a device
// ID) and changed in place: replacing the rows with a new list removes,
// inserts and moves only the rows whose keys came or went or moved, and
// tells the views of a changed row with one dataChanged naming only the
// roles whose values differ. A view therefore keeps its delegates, its
// scroll position and whatever menu or sheet a row has open across a
// snapshot. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

class RowModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Rows come from the state model.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  struct Row {
    QString key;
    QList<QVariant> values;  // one per role, in the order of the role names
  };

  explicit RowModel(QList<QByteArray> roles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setRows(std::vector<Row> next);
  const std::vector<Row>& rows() const { return rows_; }
  const QList<QByteArray>& roleList() const { return roles_; }
  int count() const { return int(rows_.size()); }
  // The row with that key, or -1.
  Q_INVOKABLE int indexOf(const QString& key) const;
  // One row as a map of role name to value (empty past the end).
  Q_INVOKABLE QVariantMap get(int row) const;
  // The value of a named role in the row with that key.
  QVariant value(const QString& key, const QByteArray& role) const;

  // Rows inserted since the model was made: a snapshot that changes only
  // values inserts none.
  int64_t insertedRows() const { return inserted_; }

 signals:
  void countChanged();

 private:
  void update(int row, Row&& next);

  QList<QByteArray> roles_;
  std::vector<Row> rows_;
  int64_t inserted_ = 0;
};

}  // namespace tdx::app
