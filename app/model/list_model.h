// What the views' lists have in common: a QAbstractListModel whose rows are
// keyed by an identity (a folder ID, a device ID, a path) and follow a new
// list in place. A row whose source did not change is left alone; a changed
// one is made again and tells the views with one dataChanged naming only the
// roles whose values differ; rows that came, went or moved are inserted,
// removed or moved one by one. A view therefore keeps its delegates, its
// scroll position and whatever menu or sheet a row has open across a
// snapshot.
//
// Each list is a subclass with its own role enum, whose keys are the role
// names the views read, and its own rows, which it hands to this class to
// read them to the views. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaEnum>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

class ListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  QHash<int, QByteArray> roleNames() const override { return names_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  int count() const { return rowCount(); }
  // Rows inserted since the list was made: a snapshot that changes only
  // values inserts none.
  int64_t insertedRows() const { return inserted_; }

 signals:
  void countChanged();

 protected:
  // `roles`: the subclass's role enum, its first key at Qt::UserRole.
  // `rows`: the subclass's rows, each with `QVariant value(int role) const`
  // (kept by reference; the subclass holds them for as long as it lives).
  template <class Row>
  ListModel(QMetaEnum roles, const std::vector<Row>& rows, QObject* parent);

  // Makes `rows` follow `sources`. `Row` has a std::string `key` and
  // `QVariant value(int role) const`; `same(row, source)` says the row was
  // made from that source as it is now; `make(source)` makes a row.
  template <class Row, class Source, class Same, class Make>
  void follow(std::vector<Row>& rows, const std::vector<Source>& sources, Same same, Make make);

 private:
  template <class Row>
  void change(std::vector<Row>& rows, int at, Row&& next);
  template <class Row>
  void replace(std::vector<Row>& rows, std::vector<Row>&& next);

  QHash<int, QByteArray> names_;
  int64_t inserted_ = 0;
  // The subclass's rows, read through the two functions made for their type.
  const void* shown_;
  size_t (*size_)(const void* rows);
  QVariant (*value_)(const void* rows, size_t row, int role);
};

template <class Row>
ListModel::ListModel(QMetaEnum roles, const std::vector<Row>& rows, QObject* parent)
    : QAbstractListModel(parent),
      shown_(&rows),
      size_([](const void* r) { return static_cast<const std::vector<Row>*>(r)->size(); }),
      value_([](const void* r, size_t row, int role) {
        return (*static_cast<const std::vector<Row>*>(r))[row].value(role);
      }) {
  for (int i = 0; i < roles.keyCount(); ++i) names_.insert(roles.value(i), QByteArray(roles.key(i)));
}

template <class Row>
void ListModel::change(std::vector<Row>& rows, int at, Row&& next) {
  Row& cur = rows[size_t(at)];
  QList<int> changed;
  for (auto it = names_.cbegin(); it != names_.cend(); ++it)
    if (cur.value(it.key()) != next.value(it.key())) changed.push_back(it.key());
  cur = std::move(next);
  if (changed.isEmpty()) return;
  std::sort(changed.begin(), changed.end());
  QModelIndex i = index(at);
  emit dataChanged(i, i, changed);
}

template <class Row, class Source, class Same, class Make>
void ListModel::follow(std::vector<Row>& rows, const std::vector<Source>& sources, Same same, Make make) {
  // The usual snapshot: the same rows in the same order, most unchanged.
  bool inPlace = rows.size() == sources.size();
  for (size_t i = 0; inPlace && i < rows.size(); ++i) inPlace = rows[i].key == sources[i].key();
  if (inPlace) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (!same(rows[i], sources[i])) change(rows, int(i), make(sources[i]));
    return;
  }
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < rows.size(); ++i) at.emplace(rows[i].key, i);
  std::vector<Row> next;
  next.reserve(sources.size());
  for (const Source& s : sources) {
    auto it = at.find(s.key());
    if (it != at.end() && same(rows[it->second], s))
      next.push_back(rows[it->second]);
    else
      next.push_back(make(s));
  }
  replace(rows, std::move(next));
}

template <class Row>
void ListModel::replace(std::vector<Row>& rows, std::vector<Row>&& next) {
  const int before = int(rows.size());
  std::unordered_map<std::string, int> wanted;
  for (const Row& r : next) ++wanted[r.key];
  // Rows that went, from the end so the indexes ahead stay valid.
  for (int i = int(rows.size()) - 1; i >= 0; --i) {
    if (wanted.count(rows[size_t(i)].key)) continue;
    beginRemoveRows({}, i, i);
    rows.erase(rows.begin() + i);
    endRemoveRows();
  }
  for (int i = 0; i < int(next.size()); ++i) {
    Row& n = next[size_t(i)];
    if (i < int(rows.size()) && rows[size_t(i)].key == n.key) {
      change(rows, i, std::move(n));
      continue;
    }
    int from = -1;
    for (int j = i + 1; j < int(rows.size()); ++j)
      if (rows[size_t(j)].key == n.key) {
        from = j;
        break;
      }
    if (from >= 0) {
      beginMoveRows({}, from, from, {}, i);
      Row moved = std::move(rows[size_t(from)]);
      rows.erase(rows.begin() + from);
      rows.insert(rows.begin() + i, std::move(moved));
      endMoveRows();
      change(rows, i, std::move(n));
      continue;
    }
    beginInsertRows({}, i, i);
    rows.insert(rows.begin() + i, std::move(n));
    ++inserted_;
    endInsertRows();
  }
  // Left over only when the new list repeats a key.
  if (rows.size() > next.size()) {
    beginRemoveRows({}, int(next.size()), int(rows.size()) - 1);
    rows.resize(next.size());
    endRemoveRows();
  }
  if (int(rows.size()) != before) emit countChanged();
}

}  // namespace tdx::app
