/*
 * Builds one unchanging set of switches: `current()` gathers the application's arguments and the
 * process environment on its first call, passes them to `parse()` and returns that same result
 * from then on.
 */
#include "app/support/tooling.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

namespace tdx::app {

namespace {

// Takes whatever follows the first match, even another flag: in `--snapshot --record f` the
// directory becomes "--record", and the record file is still f. A flag in last place counts as
// absent.
std::optional<std::string> after(const std::vector<std::string>& args, const char* flag) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == flag) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

}  // namespace

Switches Switches::parse(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  Switches s;
  s.snapshotDir = after(args, "--snapshot");
  s.recordFile = after(args, "--record");
  s.env = std::move(env);
  return s;
}

const Switches& Switches::current() {
  static const Switches s = [] {
    std::vector<std::string> args;
    // Needs the application object: without one Qt gives an empty list, and the static would keep
    // that for good.
    for (const QString& a : QCoreApplication::arguments()) args.push_back(a.toStdString());
    std::map<std::string, std::string> env;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (const QString& k : pe.keys()) env[k.toStdString()] = pe.value(k).toStdString();
    return parse(args, std::move(env));
  }();
  return s;
}

std::optional<std::string> Switches::recordingEnv(const char* name) const {
  if (!recording()) return std::nullopt;
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace tdx::app
