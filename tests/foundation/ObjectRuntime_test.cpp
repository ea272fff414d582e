/*
 * Tests the object runtime: classes registered by name under a superclass, methods found by
 * selector on instances or on the class itself, and typed implementations found only under the
 * signature they were added with. Then it tests Value's kinds and typed reads, and the system log
 * as a LogCapture records it.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

namespace kestrel::foundation {
namespace {

TEST(ObjectRuntime, ClassesBySelectorsAndSuperclasses) {
  Class& base = Runtime::registerClass("TestBase");
  Class& derived = Runtime::registerClass("TestDerived", &base);
  base.addMethod("greet", [](Object*, std::span<const Value>) { return Value("hi"); });
  base.addClassMethod("shared", [](Object*, std::span<const Value>) { return Value(7); });

  EXPECT_EQ(Runtime::classNamed("TestDerived"), &derived);
  EXPECT_EQ(Runtime::classNamed("NoSuchClass"), nullptr);
  EXPECT_TRUE(derived.isSubclassOf(base));
  EXPECT_TRUE(derived.isSubclassOf(Runtime::rootClass()));
  EXPECT_TRUE(derived.instancesRespondTo("greet"));
  // greet is an instance method, so the class itself does not answer it, while the class method
  // shared is inherited from base.
  EXPECT_FALSE(derived.respondsTo("greet"));
  EXPECT_TRUE(derived.respondsTo("shared"));
  EXPECT_EQ(derived.perform("shared"), Value(7));
  // A selector no one answers performs to a null Value.
  EXPECT_TRUE(derived.perform("missing").isNull());

  derived.addImplementation<int(int)>("twice", [](int x) { return 2 * x; });
  EXPECT_EQ(derived.implementation<int(int)>("twice")(21), 42);
  EXPECT_FALSE(derived.implementation<long(int)>("twice"));  // wrong signature is no answer
  // An implementation added to a subclass is not seen by its superclass.
  EXPECT_FALSE(base.implementation<int(int)>("twice"));

  Runtime::unregisterClass("TestDerived");
  EXPECT_EQ(Runtime::classNamed("TestDerived"), nullptr);
}

TEST(Value, KindsAndTypedReads) {
  Value::Dictionary d{{"n", Value(3)}, {"t", Value("x")}, {"b", Value(true)}};
  Value v(d);
  ASSERT_NE(v.find("n"), nullptr);
  EXPECT_EQ(v.find("n")->asInteger(), 3);
  // A boolean does not count as a number, and a string gives no integer.
  EXPECT_FALSE(v.find("b")->isNumber());
  EXPECT_FALSE(v.find("t")->asInteger());
  EXPECT_EQ(v.find("missing"), nullptr);
  // A fraction is cut off (2.9 reads as 2), and a value past the range gives INT64_MAX.
  EXPECT_EQ(Value(2.9).asInteger(), 2);
  EXPECT_EQ(Value(1e300).asInteger(), INT64_MAX);
  // An empty object pointer makes a null Value.
  EXPECT_EQ(Value(std::shared_ptr<Object>{}).kind(), Value::Kind::null);
}

TEST(SystemLog, CaptureSeesLinesInOrder) {
  LogCapture capture;
  systemLog("[Test] one");
  systemLog("[Test] two — dash");
  // The lines come back unchanged, the non-ASCII dash included, in the order they were logged.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Test] one", "[Test] two — dash"}));
}

}  // namespace
}  // namespace kestrel::foundation
