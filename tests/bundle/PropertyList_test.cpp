#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/PropertyList.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::foundation {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Value sample() {
  return Value(Value::Dictionary{
      {"text", Value("grüße ahí")},
      {"empty", Value("")},
      {"yes", Value(true)},
      {"no", Value(false)},
      {"int", Value(42)},
      {"negative", Value(std::int64_t{-7})},
      {"real", Value(2.5)},
      {"data", Value(Value::Data{0, 1, 2, 255})},
      {"list", Value(Value::Array{Value("a"), Value(1), Value(Value::Dictionary{})})},
      {"nested", Value(Value::Dictionary{{"k", Value("v")}})},
  });
}

TEST(PropertyList, XmlAndBinaryRoundTrip) {
  for (auto format : {PropertyListFormat::xml, PropertyListFormat::binary}) {
    auto bytes = serializePropertyList(sample(), format);
    ASSERT_TRUE(bytes);
    auto back = parsePropertyList(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample()) << back->describe();
  }
}

TEST(PropertyList, ReadsHandWrittenXml) {
  constexpr std::string_view xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>RTCAppGroupIdentifier</key><string>group.com.kestrel.app</string>
  <key>Count</key><integer>3</integer>
  <key>On</key><true/>
</dict></plist>)";
  auto v = parsePropertyList(bytesOf(xml));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("RTCAppGroupIdentifier"), Value("group.com.kestrel.app"));
  EXPECT_EQ(*v->find("Count"), Value(3));
  EXPECT_EQ(*v->find("On"), Value(true));
}

TEST(PropertyList, GarbageMissingAndUnserialisableGiveNothing) {
  EXPECT_FALSE(parsePropertyList(bytesOf("")));
  EXPECT_FALSE(parsePropertyList(bytesOf("not a plist at all")));
  EXPECT_FALSE(parsePropertyList(bytesOf("<plist><dict><key>a</key>")));
  EXPECT_FALSE(parsePropertyList(bytesOf("bplist00\x01\x02")));
  EXPECT_FALSE(readPropertyList("/nonexistent/kestrel/Info.plist"));
  testing::TempDir dir;
  EXPECT_FALSE(readPropertyList(dir.path()));  // a directory is no file
  EXPECT_FALSE(serializePropertyList(Value(), PropertyListFormat::xml));
  EXPECT_FALSE(serializePropertyList(Value(Value::Array{Value()}), PropertyListFormat::binary));
}

}  // namespace
}  // namespace kestrel::foundation
