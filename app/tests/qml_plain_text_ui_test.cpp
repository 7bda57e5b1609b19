// Text from other devices, the core and the download host shows as the
// characters it holds: a name or label written as markup is neither laid out
// as markup nor makes the views fetch an image, in any text item the views
// show, tool tips included.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QHostAddress>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/model/updates.h"
#include "app/shell/page_selection.h"
#include "app/support/crash.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using Json = nlohmann::json;

// A local web server that records the path of every request it is sent.
class Listener {
 public:
  Listener() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
          QByteArray line = s->readLine();
          paths.push_back(QString::fromLatin1(line.split(' ').value(1)));
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString image(const QString& name) const {
    return QString("<img src=\"http://127.0.0.1:%1/%2.png\">").arg(server_.serverPort()).arg(name);
  }
  QStringList paths;

 private:
  QTcpServer server_;
};

// Every visible text item under root that can lay out markup.
void textItems(QQuickItem* root, QList<QQuickItem*>& out) {
  if (!root || !root->isVisible()) return;
  if (root->inherits("QQuickText") || root->inherits("QQuickTextEdit")) out.push_back(root);
  for (QQuickItem* child : root->childItems()) textItems(child, out);
}

// The visible text items of the window holding marker.
QList<QQuickItem*> holding(QQuickWindow* window, const QString& marker) {
  QList<QQuickItem*> items, out;
  textItems(window->contentItem(), items);
  for (QQuickItem* item : items)
    if (item->property("text").toString().contains(marker)) out.push_back(item);
  return out;
}

// What a text item holding outside text must be: laid out as plain text,
// whatever its text looks like.
void expectPlain(const QList<QQuickItem*>& items, const std::string& where) {
  for (QQuickItem* item : items)
    EXPECT_EQ(item->property("textFormat").toInt(), int(Qt::PlainText))
        << where << ": " << item->metaObject()->className() << " shows "
        << item->property("text").toString().toStdString();
}

// A tool tip's text item: a text in a popup.
bool inToolTip(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
    if (p->inherits("QQuickPopupItem")) return true;
  return false;
}

// Moves the pointer onto the middle of item, as a user's hover.
void hover(QQuickWindow* window, QQuickItem* item) {
  QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseMove(window, centre.toPoint());
  QCoreApplication::processEvents();
}

// Hovers every item of the window that holds marker; the number of tool tips
// that showed it, each checked.
int hoverAll(QQuickWindow* window, const QString& marker, const std::string& where) {
  int tips = 0;
  for (QQuickItem* item : holding(window, marker)) {
    if (inToolTip(item)) continue;
    hover(window, item);
    ui::grab(window);
    QList<QQuickItem*> now = holding(window, marker);
    expectPlain(now, where + ", hovered");
    for (QQuickItem* shown : now) tips += inToolTip(shown);
  }
  return tips;
}

TEST(PlainText, OutsideTextShowsItsCharactersAndFetchesNothing) {
  tdxfake_reset();
  tdxfake_set_settle_ms(0);
  Listener web;
  const QString marker = "<b>x</b>";
  const std::string hostile = (marker + web.image("view")).toStdString();
  Json snap = Json::parse(R"({"signed_in": true, "removed": false, "device_id": "d1", "service": {"connected": true},
                              "network": {}, "updates": "tell"})");
  snap["device_name"] = hostile;
  snap["devices"] = Json::array({{{"id", "d1"}, {"name", hostile}, {"state", "this"}, {"text", "This computer"}},
                                 {{"id", "d2"}, {"name", hostile}, {"state", "lan"}, {"text", hostile}}});
  snap["folders"] = Json::array({{{"id", "f1"}, {"label", hostile}, {"path", "/tmp/" + hostile}, {"status", hostile},
                                  {"files", 3}, {"bytes", 1500}}});
  snap["available"] = Json::array({{{"id", "f2"}, {"label", hostile}, {"from", hostile}, {"from_id", "d2"},
                                    {"reachable", true}, {"suggested_path", "/tmp/" + hostile}}});
  snap["update"] = {{"version", hostile},
                    {"files", {{{"os", "linux"}, {"arch", Crash::arch()}, {"kind", "deb"}, {"file", "t.deb"},
                                {"url", "http://127.0.0.1:1/t.deb"}, {"size", 4}, {"sha256", std::string(64, '0')}}}}};
  snap["recovered"] = 1;
  tdxfake_set_snapshot(snap.dump().c_str());
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  tdxfake_set_recovered(Json::array({{{"path", "/tmp/r/" + hostile}, {"folder", hostile}, {"folder_id", "f1"},
                                      {"rel", hostile}, {"name", hostile}, {"when", now}, {"size", 20},
                                      {"expires", now + 30LL * 24 * 3600 * 1000}}})
                            .dump()
                            .c_str());

  test::UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "mainView"));
  int tips = 0;
  for (const char* page : {"folders", "devices", "recovered", "account"}) {
    app.shell->pages().setPage(*pageFromRaw(page));
    ASSERT_TRUE(eventually([&] {
      ui::grab(w);  // laid out and drawn, as a user sees it
      return !holding(w, marker).isEmpty();
    })) << page << " shows none of the outside text";
    expectPlain(holding(w, marker), page);
    tips += hoverAll(w, marker, page);
  }

  // The tray's panel.
  app.shell->togglePanel();
  if (QQuickWindow* panel = app.shell->panel()) {
    ASSERT_TRUE(eventually([&] {
      ui::grab(panel);
      return !holding(panel, marker).isEmpty();
    }));
    expectPlain(holding(panel, marker), "panel");
    tips += hoverAll(panel, marker, "panel");
  }
  EXPECT_GT(tips, 0) << "no tool tip showed the outside text";

  // About's update line.
  ASSERT_TRUE(eventually([&] { return app.model->updates().line().contains(marker); }));
  app.shell->openAbout();
  QQuickWindow* about = app.shell->aboutWindow();
  ASSERT_TRUE(about);
  ui::grab(about);
  QList<QQuickItem*> line = holding(about, marker);
  EXPECT_EQ(line.size(), 1);
  expectPlain(line, "about");

  // The views asked for nothing: an item that does read markup, made after
  // them, fetches its image, and by then theirs would have come first.
  QQmlComponent rich(&app.shell->engine());
  rich.setData(QString("import QtQuick\nText { textFormat: Text.RichText; text: '%1' }")
                   .arg(web.image("control"))
                   .toUtf8(),
               QUrl());
  std::unique_ptr<QObject> control(rich.create());
  ASSERT_TRUE(control);
  qobject_cast<QQuickItem*>(control.get())->setParentItem(w->contentItem());
  ASSERT_TRUE(eventually([&] { return web.paths.contains("/control.png"); })) << "the listener hears nothing";
  for (const QString& path : web.paths) EXPECT_EQ(path, "/control.png");
  app.model->session().stop();
}

}  // namespace
}  // namespace tdx::app
