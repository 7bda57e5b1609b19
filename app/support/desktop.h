// The desktop's side of staying around: the autostart entry that opens the
// application at login, the stored choice of what closing the main window
// means, and the fixed web addresses. Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QUrl>

namespace tdx::app {

// Opening at login through an XDG autostart entry, which needs no approval.
namespace LoginItem {
std::string entryPath();  // $XDG_CONFIG_HOME/autostart/tandrelle.desktop
bool isEnabled();
bool needsApproval();
// Writes or removes the entry; the error names what failed.
std::expected<void, std::string> set(bool on);
void openSettings();
// The Exec line for a program path, quoted as desktop entries require.
std::string execLine(const std::string& program);
}  // namespace LoginItem

// What closing the main window means: keep running (true) or quit (false);
// absent until the user first answers.
namespace MenuBarStay {
std::optional<bool> choice();
void setChoice(std::optional<bool> keep);

struct Hooks {
  std::function<bool()> askKeep;        // the question; true for "keep"
  std::function<void()> keepRunning;    // hide the main window, run on
  std::function<void()> quit;
};
void windowClosed(const Hooks& hooks);

// What the question and the account page's switch say. With a tray the
// application stays there; without one it runs on unseen, and starting it
// again is the way back to its window.
struct Texts {
  const char* question;
  const char* explanation;
  const char* keepButton;
  const char* quitButton;
  const char* switchTitle;
  const char* switchExplanation;
};
const Texts& texts(bool tray);
}  // namespace MenuBarStay

// The web addresses the application opens; the hosts are settings.
struct LinkHosts {
  // The host of the core's default service address, whose web pages the
  // service also serves.
  std::string serviceWeb = "https://rendezvous.tandrelle.app";
  std::string website = "https://tandrelle.app";     // the product's website
  std::string maker = "https://umbrek.com";          // the maker's website
};
namespace Links {
QUrl privacy(const LinkHosts& hosts = {});
QUrl otherDevices(const LinkHosts& hosts = {});
}  // namespace Links

// The About window's pages: the product's help and privacy pages and the
// maker's support page for this product.
namespace AboutLinks {
QUrl help(const LinkHosts& hosts = {});
QUrl support(const LinkHosts& hosts = {});
QUrl privacy(const LinkHosts& hosts = {});
std::optional<QUrl> byName(const std::string& name, const LinkHosts& hosts = {});
}  // namespace AboutLinks

}  // namespace tdx::app
