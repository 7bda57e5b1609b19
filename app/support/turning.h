// What a spinner shows of its one turn a second: a quarter, stepping on the
// quarter seconds of the steady clock while it runs. Every spinner steps
// off one timer, so the spinners on screen turn in the same frame, and the
// timer runs only while some spinner does. Main thread only.
#pragma once

#include <chrono>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

class Turning : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  // 0 to 3: how many quarters of the turn it shows.
  Q_PROPERTY(int quarter READ quarter NOTIFY quarterChanged)

 public:
  static constexpr std::chrono::milliseconds kStep{250};

  explicit Turning(QObject* parent = nullptr);
  ~Turning() override;

  bool running() const { return running_; }
  void setRunning(bool on);
  int quarter() const { return quarter_; }

 signals:
  void runningChanged();
  void quarterChanged();

 private:
  class Beat;
  void show(int quarter);

  bool running_ = false;
  int quarter_ = 0;
};

}  // namespace tdx::app
