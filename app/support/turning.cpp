#include "app/support/turning.h"

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "app/support/clock.h"

namespace tdx::app {

// The one timer, made with the application and gone with it.
class Turning::Beat : public QObject {
 public:
  static QPointer<Beat>& current() {
    static QPointer<Beat> beat;
    return beat;
  }
  static Beat& get() {
    if (!current()) current() = new Beat;
    return *current();
  }

  void join(Turning* t) {
    turning_.push_back(t);
    if (turning_.size() == 1) step();
    t->show(quarter_);
  }

  void leave(Turning* t) {
    std::erase(turning_, t);
    if (turning_.empty()) timer_.stop();
  }

 private:
  Beat() : QObject(QCoreApplication::instance()) {
    timer_.setSingleShot(true);
    // Precise: a coarse timer may move the step by a few milliseconds, off
    // the beat another spinner keeps.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Beat::step);
  }

  void step() {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(Clock::real().mono().time_since_epoch());
    // Rounded: a timer fires a little early or late.
    const int64_t beat = (now + kStep / 2) / kStep;
    quarter_ = int(beat % 4);
    timer_.start((beat + 1) * kStep - now);
    for (Turning* t : std::vector(turning_)) t->show(quarter_);
  }

  QTimer timer_;
  std::vector<Turning*> turning_;
  int quarter_ = 0;
};

Turning::Turning(QObject* parent) : QObject(parent) {}

Turning::~Turning() { setRunning(false); }

void Turning::setRunning(bool on) {
  if (on == running_) return;
  running_ = on;
  if (on)
    Beat::get().join(this);
  else if (Beat* beat = Beat::current())  // none once the application has gone
    beat->leave(this);
  emit runningChanged();
}

void Turning::show(int quarter) {
  if (quarter == quarter_) return;
  quarter_ = quarter;
  emit quarterChanged();
}

}  // namespace tdx::app
