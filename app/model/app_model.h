// The application's state model: the latest snapshot as its session with
// the core reads it, the recovered files, the lists the pages show, changed
// in place, and the status texts and tones of the whole.
//
// Main thread only; its session does the waiting on the core elsewhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

#include "app/model/computer_list.h"
#include "app/model/folder_list.h"
#include "app/model/offered_list.h"
#include "app/model/recovered_file_list.h"
#include "app/model/session.h"
#include "app/support/tone.h"

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class Updates;

class AppModel : public QObject, private SnapshotSink {
  Q_OBJECT
  // What the views show of the snapshot as a whole: each told only when it
  // changed, so that a status that changes with every file does not re-run
  // what hangs on the sign-in or the recovered count.
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusChanged)
  Q_PROPERTY(tdx::app::Tones::Tone statusTone READ statusTone NOTIFY statusChanged)
  Q_PROPERTY(QString menuBarSymbol READ menuBarSymbol NOTIFY statusChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
  Q_PROPERTY(QString deviceName READ deviceNameText NOTIFY deviceNameChanged)
  Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY serviceConnectedChanged)
  Q_PROPERTY(int recoveredCount READ recoveredCount NOTIFY recoveredCountChanged)
  // The rows of the pages, changed in place on every snapshot.
  Q_PROPERTY(tdx::app::FolderList* folders READ folders CONSTANT)
  Q_PROPERTY(tdx::app::OfferedList* offered READ offered CONSTANT)
  Q_PROPERTY(tdx::app::ComputerList* computers READ computers CONSTANT)
  // The first folders, as many as the tray panel lists.
  Q_PROPERTY(tdx::app::FolderList* panelFolders READ panelFolders CONSTANT)
  // The recovered files, newest first, changed in place on every reload.
  Q_PROPERTY(tdx::app::RecoveredFileList* recovered READ recoveredRows CONSTANT)

 public:
  using Settings = ModelSettings;
  static constexpr size_t kPanelFolders = 6;

  explicit AppModel(Settings settings = {}, Clock* clock = &Clock::real(), QObject* parent = nullptr);
  ~AppModel() override;

  static AppModel& shared();

  // Opening the core, the pump, the background work and the alert.
  Session& session() { return session_; }
  const Session& session() const { return session_; }
  Updates& updates() { return *updates_; }

  // Takes a snapshot read elsewhere; the pump reads its next one afresh.
  void apply(const Snapshot& snap);
  // Asks for the recovered files in the background; `recoveredChanged` says
  // when they are in.
  void reloadRecovered();
  // Rebuilds the rows whose values depend on more than the snapshot (a
  // folder's access grant).
  void refreshRows();

  const Snapshot& snap() const { return snap_; }
  const std::vector<RecoveredFile>& recovered() const { return recovered_; }
  QString statusLine() const { return summary_.statusLine; }
  Tone statusTone() const { return summary_.statusTone; }
  QString menuBarSymbol() const { return summary_.menuBarSymbol; }
  bool signedIn() const { return snap_.signedIn; }
  bool serviceConnected() const { return snap_.service.connected; }
  int recoveredCount() const { return int(snap_.recovered); }

  FolderList* folders() { return &folders_; }
  FolderList* panelFolders() { return &panelFolders_; }
  OfferedList* offered() { return &offered_; }
  ComputerList* computers() { return &computers_; }
  RecoveredFileList* recoveredRows() { return &recoveredRows_; }

 signals:
  void snapChanged();
  void statusChanged();
  void signedInChanged();
  void deviceNameChanged();
  void serviceConnectedChanged();
  void recoveredCountChanged();
  void recoveredChanged();

 private:
  // What the session reads.
  void opened(std::optional<Snapshot> first) override;
  void take(Snapshot snap) override;
  void unchanged() override;
  // Reloads the recovered files when the snapshot counts some and the list has none.
  void retryRecovered();
  void setRecovered(std::vector<RecoveredFile> files);
  // Tells the views which of the whole's values differ from before.
  void updateSummary();
  QString deviceNameText() const { return QString::fromStdString(snap_.deviceName); }

  Snapshot snap_;
  std::vector<RecoveredFile> recovered_;

  FolderList folders_, panelFolders_{kPanelFolders};
  OfferedList offered_;
  ComputerList computers_;
  RecoveredFileList recoveredRows_;
  // Kept rather than worked out on each read: the status walks every folder.
  struct Summary {
    QString statusLine, menuBarSymbol, deviceName;
    Tone statusTone = Tone::Off;
    bool signedIn = false, serviceConnected = false;
    int recovered = 0;
  };
  Summary summarize() const;
  Summary summary_;
  uint64_t recoveredAsked_ = 0, recoveredAnswered_ = 0;
  std::unique_ptr<Updates> updates_;
  // Last: it goes first, waiting for the background work that reaches the
  // rest, before anything else of the model goes.
  Session session_;
};

// The views' AppModel singleton: the model of the engine's scope (never
// one of its own, which a default-constructible type would otherwise get).
struct AppModelForQml {
  Q_GADGET
  QML_FOREIGN(tdx::app::AppModel)
  QML_NAMED_ELEMENT(AppModel)
  QML_SINGLETON

 public:
  static AppModel* create(QQmlEngine* qml, QJSEngine* js);
};

}  // namespace tdx::app
