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
  std::function<void()> keepRunning;    // hide the main window, stay in the tray
  std::function<void()> quit;
};
void windowClosed(const Hooks& hooks);

inline constexpr const char* kQuestion = "Keep Tandrelle in the system tray?";
inline constexpr const char* kExplanation =
    "Your folders sync only while Tandrelle is running. It can stay in the system tray after you close its "
    "window, where you can open it again or quit. You can change this on the Account page.";
inline constexpr const char* kKeepButton = "Keep in System Tray";
inline constexpr const char* kQuitButton = "Quit Tandrelle";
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
