// What the views of one QML engine reach beyond their own objects: the state
// model, the shell and the desktop services the tests replace. The shell
// attaches one scope to its engine before loading a view; the singletons
// registered for QML read it when the engine first asks for them, so each
// engine (each test's shell) gets its own. Main thread only.
#pragma once

#include <QJSEngine>
#include <QVariant>

namespace tdx::app {

class AppModel;
class FolderChooser;
class FolderIcons;
class FileManager;

struct Scope {
  AppModel* model = nullptr;
  QObject* shell = nullptr;
  FolderChooser* chooser = nullptr;
  FolderIcons* icons = nullptr;
  FileManager* files = nullptr;

  static void attach(QJSEngine* engine, Scope* scope) {
    engine->setProperty("tdxScope", QVariant::fromValue(quintptr(scope)));
  }
  static Scope& of(QJSEngine* engine) {
    static Scope none;
    auto* s = engine ? reinterpret_cast<Scope*>(engine->property("tdxScope").value<quintptr>()) : nullptr;
    return s ? *s : none;
  }
};

// A singleton object that the engine must not delete: it lives with its owner.
template <class T>
T* keptByOwner(T* object) {
  if (object) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

}  // namespace tdx::app
