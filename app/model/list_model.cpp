#include "app/model/list_model.h"

namespace tdx::app {

ListModel::ListModel(QMetaEnum roles, QObject* parent) : QAbstractListModel(parent) {
  for (int i = 0; i < roles.keyCount(); ++i) names_.insert(roles.value(i), QByteArray(roles.key(i)));
}

}  // namespace tdx::app
