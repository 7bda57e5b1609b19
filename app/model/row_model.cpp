/*
 * Holds rows of plain values whose columns are the roles given at construction, the first at
 * Qt::UserRole. setRows() turns the current rows into a new list step by step, announcing each
 * removal, move, insertion and value change, so views can keep what they have for rows that stay.
 * Keys identify rows; the lookups search them in order.
 */
#include "app/model/row_model.h"

#include <algorithm>
#include <unordered_set>

namespace tdx::app {

RowModel::RowModel(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RowModel::data(const QModelIndex& index, int role) const {
  // Column 0 is Qt::UserRole, so a built-in role such as Qt::DisplayRole gives a negative column
  // and an empty value.
  int col = role - Qt::UserRole;
  if (!index.isValid() || index.row() >= int(rows_.size()) || col < 0 || col >= roles_.size()) return {};
  return rows_[size_t(index.row())].values.value(col);
}

QHash<int, QByteArray> RowModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names[Qt::UserRole + i] = roles_[i];
  return names;
}

int RowModel::indexOf(const QString& key) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return int(i);
  return -1;
}

QVariantMap RowModel::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= int(rows_.size())) return out;
  // A row with fewer values than roles gives an empty QVariant for the rest.
  for (int i = 0; i < roles_.size(); ++i) out[QString::fromUtf8(roles_[i])] = rows_[size_t(row)].values.value(i);
  return out;
}

QVariant RowModel::value(const QString& key, const QByteArray& role) const {
  int row = indexOf(key), col = int(roles_.indexOf(role));
  if (row < 0 || col < 0) return {};
  return rows_[size_t(row)].values.value(col);
}

void RowModel::update(int row, Row&& next) {
  Row& cur = rows_[size_t(row)];
  // The same values, shared: a row the model kept as it was.
  if (cur.values.constData() == next.values.constData() && cur.values.size() == next.values.size()) return;
  QList<int> changed;
  for (int i = 0; i < roles_.size(); ++i)
    if (cur.values.value(i) != next.values.value(i)) changed.push_back(Qt::UserRole + i);
  if (changed.isEmpty()) return;
  // Stored before the signal, because views read the new values while handling it.
  cur = std::move(next);
  QModelIndex at = index(row);
  emit dataChanged(at, at, changed);
}

void RowModel::setRows(std::vector<Row> next) {
  // The usual snapshot: the same rows in the same order.
  if (next.size() == rows_.size() &&
      std::equal(next.begin(), next.end(), rows_.begin(), [](const Row& a, const Row& b) { return a.key == b.key; })) {
    for (size_t i = 0; i < next.size(); ++i) update(int(i), std::move(next[i]));
    return;
  }
  int before = count();
  std::unordered_set<QString> wanted;
  for (const Row& r : next) wanted.insert(r.key);
  // Rows that went, from the end so the indexes ahead stay valid.
  for (int i = int(rows_.size()) - 1; i >= 0; --i) {
    if (wanted.count(rows_[size_t(i)].key)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // Before each step, the rows ahead of i already match the new list. Rows A, B, C following C, A,
  // B need one move: C goes from 2 to 0, and then A and B are in place.
  for (int i = 0; i < int(next.size()); ++i) {
    Row& n = next[size_t(i)];
    if (i < int(rows_.size()) && rows_[size_t(i)].key == n.key) {
      update(i, std::move(n));
      continue;
    }
    // The search starts after i, as the rows before it are settled.
    int from = -1;
    for (int j = i + 1; j < int(rows_.size()); ++j)
      if (rows_[size_t(j)].key == n.key) {
        from = j;
        break;
      }
    if (from >= 0) {
      // The destination i is always below from, so it is the same index before and after the row
      // is taken out, as the erase and insert below need.
      beginMoveRows({}, from, from, {}, i);
      Row moved = std::move(rows_[size_t(from)]);
      rows_.erase(rows_.begin() + from);
      rows_.insert(rows_.begin() + i, std::move(moved));
      endMoveRows();
      // The move carries the old values along; the new ones are announced separately, at the row's
      // new place.
      update(i, std::move(n));
      continue;
    }
    beginInsertRows({}, i, i);
    rows_.insert(rows_.begin() + i, std::move(n));
    ++inserted_;
    endInsertRows();
  }
  // Left over only when the new list repeats a key.
  if (rows_.size() > next.size()) {
    beginRemoveRows({}, int(next.size()), int(rows_.size()) - 1);
    rows_.resize(next.size());
    endRemoveRows();
  }
  // Compared with the count at the start, so a removal and an insertion that cancel out emit
  // nothing.
  if (count() != before) emit countChanged();
}

}  // namespace tdx::app
