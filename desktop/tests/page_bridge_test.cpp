#include "qt/window.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <vector>

#include "corvane/async/runtime.hpp"

namespace qen::desktop {
namespace {

// A bridge on a dispatcher with one command, whose answers and pushes are
// noted; `on_app_page` says what the page holds.
class Bridging : public ::testing::Test {
 protected:
  Bridging() {
    std::map<std::string, Body, std::less<>> routes;
    routes["notification_previews"] = AtOnceBody([this](const Args&) -> Result {
      ++ran;
      return Answer::json("true");
    });
    dispatcher.emplace(runtime.executor(), std::move(routes));
    bridge.emplace(*dispatcher, nullptr);
    bridge->serve([this] { return on_app_page; });
    QObject::connect(&*bridge, &PageBridge::answered, [this](const QString& id, bool, bool, const QString&) {
      answers.push_back(id.toStdString());
    });
    QObject::connect(&*bridge, &PageBridge::pushed,
                     [this](const QString& event, const QString&) { pushes.push_back(event.toStdString()); });
  }

  static int& argc() {
    static int n = 1;
    return n;
  }
  static char** argv() {
    static char name[] = "page_bridge_test";
    static char* args[] = {name, nullptr};
    return args;
  }

  QCoreApplication app{argc(), argv()};
  corvane::Runtime runtime{1, 1};
  std::optional<Dispatcher> dispatcher;
  std::optional<PageBridge> bridge;
  bool on_app_page = false;
  int ran = 0;
  std::vector<std::string> answers;
  std::vector<std::string> pushes;
};

TEST_F(Bridging, AnotherDocumentGetsNoAnswerNoEventAndRunsNothing) {
  bridge->push("qen://event", "{}");
  bridge->ready();
  bridge->invoke("call", "notification_previews", "{}");
  bridge->begin_raw("raw", "notification_previews", "");
  bridge->end_raw("raw");
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(pushes.empty());

  // Back on the program's page: the held event comes once it subscribes.
  on_app_page = true;
  bridge->ready();
  EXPECT_EQ(pushes, std::vector<std::string>{"qen://event"});
  bridge->invoke("mine", "notification_previews", "{}");
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(answers, std::vector<std::string>{"mine"});

  // A call answered after the page has gone: the answer is not sent to what came instead.
  bridge->invoke("late", "notification_previews", "{}");
  on_app_page = false;
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(answers, std::vector<std::string>{"mine"});
  // Nor an event, though the program's page had subscribed before it went.
  bridge->push("while-away", "{}");
  EXPECT_EQ(pushes, std::vector<std::string>{"qen://event"});
}

TEST_F(Bridging, EventsPushedDuringAReloadWaitForTheNewPage) {
  on_app_page = true;
  bridge->ready();
  bridge->push("before", "{}");
  bridge->page_loading();
  bridge->push("during", "{}");
  EXPECT_EQ(pushes, std::vector<std::string>{"before"});
  bridge->ready();
  EXPECT_EQ(pushes, (std::vector<std::string>{"before", "during"}));
}

}  // namespace
}  // namespace qen::desktop
