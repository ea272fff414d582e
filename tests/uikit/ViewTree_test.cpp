/*
 * Checks three behaviours of the view layer: how subviews attach to and move between superviews,
 * how a button dispatches its actions for an event mask, and how only one window across all
 * connected scenes is key. Each test builds its objects fresh. The ViewTree fixture resets the
 * shared Application afterwards, so scenes and a key window left by one test do not reach the
 * next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/uikit/Application.h"
#include "platform/uikit/Button.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/View.h"
#include "platform/uikit/Window.h"

namespace kestrel::uikit {
namespace {

class ViewTree : public ::testing::Test {
 protected:
  // Application::shared() is process-wide, so without this reset OneKeyWindowAcrossScenes would
  // leave its connected scenes behind for later tests.
  void TearDown() override { Application::shared().reset(); }
};

TEST_F(ViewTree, SubviewsKeepOrderAndMoveBetweenSuperviews) {
  auto a = View::create(makeRect(1, 2, 3, 4));
  auto b = View::create();
  auto child1 = View::create();
  auto child2 = View::create();
  EXPECT_EQ(a->frame(), makeRect(1, 2, 3, 4));

  a->addSubview(child1);
  a->addSubview(child2);
  ASSERT_EQ(a->subviews().size(), 2u);
  EXPECT_EQ(a->subviews()[0], child1);
  EXPECT_EQ(a->subviews()[1], child2);
  EXPECT_EQ(child1->superview(), a);

  // Adding an attached view moves it: `a` drops it and keeps its other subview in place, so child2
  // becomes index 0.
  b->addSubview(child1);  // leaves `a` first
  ASSERT_EQ(a->subviews().size(), 1u);
  EXPECT_EQ(a->subviews()[0], child2);
  EXPECT_EQ(child1->superview(), b);

  a->addSubview(a);       // refused: itself
  child2->addSubview(a);  // refused: its own ancestor
  // Neither refused call may have changed either tree: `a` still has one subview and child2 still
  // has none.
  EXPECT_EQ(a->subviews().size(), 1u);
  EXPECT_TRUE(child2->subviews().empty());

  child1->removeFromSuperview();
  EXPECT_TRUE(b->subviews().empty());
  EXPECT_EQ(child1->superview(), nullptr);
  // A second removal on a detached view must do nothing and must not fail.
  child1->removeFromSuperview();  // nothing to leave
}

TEST_F(ViewTree, RemovingTheLastHolderReleasesTheView) {
  auto parent = View::create();
  std::weak_ptr<View> weak;
  {
    auto child = View::create();
    weak = child;
    parent->addSubview(child);
  }
  // The local `child` has gone out of scope, so the superview's reference is the only one left.
  ASSERT_FALSE(weak.expired());  // the superview holds it
  // The temporary from lock() keeps the view alive during the call; once the statement ends, no
  // reference is left.
  weak.lock()->removeFromSuperview();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(parent->subviews().empty());
}

// Actions for one event run in the order they were added, whether closure or target actions. The
// test expects a target action to be skipped once its target is gone, so the button must not keep
// the target alive.
TEST_F(ViewTree, ButtonRunsActionsForItsEventsInOrderAndSkipsGoneTargets) {
  auto button = Button::create();
  std::vector<std::string> calls;
  auto target = std::make_shared<foundation::Object>();
  button->addAction([&](Button&) { calls.push_back("closure"); }, controlEventTouchUpInside);
  button->addTarget(
      target, [&](foundation::Object& t, Button&) { calls.push_back(&t == target.get() ? "target" : "?"); },
      controlEventTouchUpInside);
  button->addAction([&](Button&) { calls.push_back("down"); }, controlEventTouchDown);

  EXPECT_EQ(controlEventTouchUpInside, 64u);
  button->sendActionsForControlEvents(controlEventTouchUpInside);
  EXPECT_EQ(calls, (std::vector<std::string>{"closure", "target"}));

  calls.clear();
  target.reset();
  // With the target released, the or'd mask runs the closure for touch-up-inside and then the
  // touch-down action; the target action is skipped.
  button->sendActionsForControlEvents(controlEventTouchUpInside | controlEventTouchDown);
  EXPECT_EQ(calls, (std::vector<std::string>{"closure", "down"}));

  calls.clear();
  // Only the touch-up-inside actions go; the touch-down action stays but is not sent here.
  button->removeActions(controlEventTouchUpInside);
  button->sendActionsForControlEvents(controlEventTouchUpInside);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ViewTree, OneKeyWindowAcrossScenes) {
  auto& app = Application::shared();
  auto scene1 = WindowScene::create();
  auto scene2 = WindowScene::create();
  // A plain Scene that is not a WindowScene still counts among the connected scenes, giving 3
  // below.
  auto plain = Scene::create("CPTemplateApplicationSceneSessionRoleApplication");
  app.connectScene(scene1);
  app.connectScene(scene2);
  app.connectScene(plain);
  EXPECT_EQ(app.connectedScenes().size(), 3u);

  auto w1 = Window::create(scene1);
  auto w2 = Window::create(scene1);
  auto w3 = Window::create(scene2);
  ASSERT_EQ(scene1->windows().size(), 2u);
  EXPECT_EQ(scene1->windows()[0], w1);
  EXPECT_EQ(scene1->windows()[1], w2);
  EXPECT_EQ(w3->windowScene(), scene2);
  EXPECT_EQ(app.keyWindow(), nullptr);

  w2->makeKeyWindow();
  EXPECT_TRUE(w2->isKeyWindow());
  EXPECT_FALSE(w1->isKeyWindow());
  // Making a window of another scene key takes the key status from w2.
  w3->makeKeyAndVisible();
  EXPECT_FALSE(w2->isKeyWindow());
  EXPECT_EQ(app.keyWindow(), w3);

  auto view = View::create();
  w3->addSubview(view);
  EXPECT_EQ(view->window(), w3);
  // For a window, window() answers the window itself.
  EXPECT_EQ(w3->window(), w3);

  app.disconnectScene(scene2);  // its key window stops being key
  EXPECT_EQ(app.keyWindow(), nullptr);
  EXPECT_EQ(app.connectedScenes().size(), 2u);
  w1->makeKeyWindow();
  // Detaching w1 from its scene ends its key status and removes it from scene1's windows, leaving
  // only w2.
  w1->setWindowScene(nullptr);
  EXPECT_FALSE(w1->isKeyWindow());
  EXPECT_EQ(scene1->windows().size(), 1u);
}

}  // namespace
}  // namespace kestrel::uikit
