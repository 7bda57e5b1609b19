// tdxdemo: the other side of the demonstration that recording mode plays
// against the real core. It starts the local test service (rendezvous
// service and account server) and a second computer in tdxhost, signs the
// demo account up there with the password from the environment, shares a
// folder of photos from that computer, then runs the program it was given
// with the environment pointing at the service, and ends with its status.
//
//   tdxdemo PROGRAM [ARGS...]
//
// TDX_REC_PASSWORD (required) is the demo account's password; TDX_REC_EMAIL
// its address (robin@example.com). The program gets TDX_SERVICE and
// TDX_ACCOUNT, and TDX_REC_REMOTE (a photo on the other computer) unless it
// is set. Every line of the program goes to this one's standard error as it
// comes; "demo: " lines are this program's own. None of them reaches a
// session bus (see below).
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/tests/service_processes.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

void say(const QString& line) {
  QByteArray text = ("demo: " + line + "\n").toUtf8();
  std::fwrite(text.data(), 1, size_t(text.size()), stderr);
  std::fflush(stderr);
}

bool ok(const QString& reply) { return reply.contains(R"("ok":true)"); }

// One request as a JSON line, so that no value is split at a blank.
QString request(const std::string& method, const Json& params) {
  return QString::fromStdString(Json{{"method", method}, {"params", params}}.dump());
}

bool writeFile(const QString& path, qsizetype bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(QByteArray(bytes, 'p')) == bytes;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: tdxdemo PROGRAM [ARGS...]\n");
    return 2;
  }
  const QString password = qEnvironmentVariable("TDX_REC_PASSWORD");
  if (password.isEmpty()) {
    say("error: TDX_REC_PASSWORD is not set: the demo account's password comes from the environment");
    return 2;
  }
  const QString email = qEnvironmentVariable("TDX_REC_EMAIL", "robin@example.com");
  QTemporaryDir work;
  if (!work.isValid()) {
    say("error: no room for the other computer's files");
    return 1;
  }

  // No process of the demonstration reaches a session bus: with nobody at
  // the screen a keyring would ask for its password and each core would
  // wait a minute for the answer before it opens. The device keys stay in
  // files of the throw-away data folders instead.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QDir().mkpath(work.filePath("run"));
  QFile::setPermissions(work.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", work.filePath("run").toUtf8());

  tdx::app::test::TestService service(work.filePath("service"));
  if (service.base().empty()) {
    say("error: the test service did not start");
    return 1;
  }
  const std::string base = service.base();
  tdx::app::test::HostCore laptop(work.filePath("laptop"), base, "Robin's Laptop", "linux-laptop");
  auto failed = [&](const QString& what, const QString& reply) {
    say("error: " + what + (reply.isEmpty() ? QString(" (no answer)") : ": " + reply));
    return 1;
  };
  if (!laptop.named()) return failed("the other computer did not take its name", {});
  QString reply = laptop.call(request("email_code", {{"email", email.toStdString()}}));
  if (!ok(reply)) return failed("no code was sent for " + email, reply);
  std::string code = service.codeFor(email);
  if (code.empty()) return failed("the service printed no code for " + email, {});
  reply = laptop.call(request("email_signup", {{"email", email.toStdString()},
                                               {"code", code},
                                               {"password", password.toStdString()}}));
  if (!ok(reply)) return failed("the demo account was not made", reply);

  const QString photos = work.filePath("laptop-files/Photos");
  QDir().mkpath(photos);
  for (const char* name : {"beach.jpg", "harbour.jpg", "hills.jpg"})
    if (!writeFile(photos + "/" + name, 240000)) return failed("could not write the other computer's photos", {});
  reply = laptop.call(request("add_folder", {{"path", photos.toStdString()}}));
  if (!ok(reply)) return failed("the other computer did not share its photos", reply);
  say("the other computer shares " + photos + " with " + email);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TDX_SERVICE", QString::fromStdString(base));
  env.insert("TDX_ACCOUNT", QString::fromStdString(base));
  if (!env.contains("TDX_REC_REMOTE")) env.insert("TDX_REC_REMOTE", photos + "/beach.jpg");
  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(args.takeFirst(), args);
  if (!program.waitForStarted(30000)) return failed("could not start the program", program.errorString());
  // The test service and the other computer answer through this event loop.
  tdx::app::test::eventually([&] { return program.state() == QProcess::NotRunning; }, std::chrono::hours(1));
  laptop.stop();
  service.stop();
  return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : 1;
}
