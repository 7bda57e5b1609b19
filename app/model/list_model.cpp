/*
 * Reads the subclass's rows through size_ and value_; an index without a row gives an empty
 * QVariant.
 */
#include "app/model/list_model.h"

namespace tdx::app {

int ListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(size_(shown_)); }

QVariant ListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  return value_(shown_, size_t(index.row()), role);
}

}  // namespace tdx::app
