// The programs an end-to-end test of the application runs beside it: the
// local test service (rendezvous service and account server, which prints
// every e-mail code it sends) and a second core hosted by tdxhost. Both are
// children of the test, read through the event loop, and end with it.
#pragma once

#include <chrono>
#include <string>

#include <QProcessEnvironment>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "app/tests/app_test_util.h"
#include "app/tests/spawned.h"

namespace tdx::app::test {

// Lines a child prints, gathered as they come.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop() { proc_.stop(); }
  const QStringList& lines() const { return proc_.lines(); }

 protected:
  Spawned proc_;
};

// tdxservice on a loopback port of the system's choice.
class TestService : public Child {
 public:
  explicit TestService(const QString& dataDir) {
    proc_.start(QString(TDX_BINARY_DIR) + "/tdxservice", {"--listen", "127.0.0.1:0", "--data", dataDir});
    const QString prefix = "tdxservice listening on ";
    eventually([&] {
      for (const QString& l : lines())
        if (l.startsWith(prefix)) base_ = l.mid(prefix.size()).toStdString();
      return !base_.empty();
    });
  }
  // "http://127.0.0.1:PORT", empty when it did not start.
  const std::string& base() const { return base_; }

  // The newest code printed for the address after `skip` codes of it, or "".
  std::string codeFor(const QString& email, int skip = 0) {
    std::string found;
    eventually([&] {
      int seen = 0;
      for (const QString& l : lines())
        if (l.startsWith("code " + email + " ") && seen++ >= skip) found = l.mid(6 + email.size()).toStdString();
      return !found.empty();
    });
    return found;
  }

 private:
  std::string base_;
};

// A second core of the account, asked through tdxhost's request lines.
class HostCore : public Child {
 public:
  HostCore(const QString& dataDir, const std::string& service, const QString& name, const QString& platform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TDX_ACCOUNT", QString::fromStdString(service));
    env.insert("TDX_PLATFORM", platform);
    proc_.start(QString(TDX_BINARY_DIR) + "/tdxhost",
                {"--data", dataDir, "--opt", "service=" + QString::fromStdString(service), "--opt", "no_listen=true",
                 "run"},
                env.toStringList());
    // The open's "name" option is only a default for a device without a
    // name of its own, and every device here has the machine's host name:
    // the name is given the way a user gives it, before the sign-in that
    // tells the account.
    renamed_ = call(QString::fromStdString(
                        nlohmann::json{{"method", "rename_device"}, {"params", {{"name", name.toStdString()}}}}.dump()))
                   .contains(R"("ok":true)");
  }
  // Whether the device took the name it was made with.
  bool named() const { return renamed_; }

  // Sends one request line and gives its reply line ("" when none came).
  QString call(const QString& line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    qsizetype from = lines().size();
    proc_.write((line + "\n").toUtf8());
    QString reply;
    eventually(
        [&] {
          for (qsizetype i = from; i < lines().size(); ++i)
            if (lines()[i] != R"({"changed":true})") {
              reply = lines()[i];
              return true;
            }
          return false;
        },
        limit);
    return reply;
  }

 private:
  bool renamed_ = false;
};

}  // namespace tdx::app::test
