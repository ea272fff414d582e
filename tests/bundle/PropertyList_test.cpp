/*
 * Checks the property-list reader and writer. Values built in memory are serialised to XML or
 * binary and parsed back equal, hand-written XML is read, and bad input gives no value. Two
 * helpers build inputs: shippedInfo serialises a nested app-style dictionary so tests can cut it
 * short or change one byte, and nested builds XML arrays of a chosen depth. The error tests pass a
 * PropertyListError to parse or read and compare its kind, reason and describe() text. For bytes
 * the description is the reason alone; for files the path and a colon come first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::foundation {
namespace {

// Views the string's characters as bytes without copying, so the span is valid only while the
// string it views lives; bytesOf("ab") has size 2 and no terminator.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Covers each value kind the round trip must keep: non-ASCII text, the empty string, both
// booleans, a positive and a negative integer, a real exactly representable in binary, data
// including 0 and 255, a mixed array holding an empty dictionary, and a nested dictionary.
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
    // Parsing gets no format hint, so the reader must tell XML from binary by the bytes alone.
    auto back = parsePropertyList(*bytes);
    ASSERT_TRUE(back);
    // sample() is called again, so equality is judged against a freshly built value; on a mismatch
    // describe() prints what was parsed.
    EXPECT_EQ(*back, sample()) << back->describe();
  }
}

TEST(PropertyList, ReadsHandWrittenXml) {
  // The raw string keeps the declaration and DOCTYPE lines the reader must skip, and uses the
  // empty-element form <true/> for a boolean.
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
  // The integer tag must parse to the same Value as Value(3), so the type must match as well as
  // the number.
  EXPECT_EQ(*v->find("Count"), Value(3));
  EXPECT_EQ(*v->find("On"), Value(true));
}

TEST(PropertyList, GarbageMissingAndUnserialisableGiveNothing) {
  // These byte inputs must give no value: nothing at all, plain text, XML that stops inside the
  // dict, and a binary header followed by only two bytes.
  EXPECT_FALSE(parsePropertyList(bytesOf("")));
  EXPECT_FALSE(parsePropertyList(bytesOf("not a plist at all")));
  EXPECT_FALSE(parsePropertyList(bytesOf("<plist><dict><key>a</key>")));
  EXPECT_FALSE(parsePropertyList(bytesOf("bplist00\x01\x02")));
  // A missing file and a directory both give no value rather than an exception or a partial
  // result.
  EXPECT_FALSE(readPropertyList("/nonexistent/kestrel/Info.plist"));
  testing::TempDir dir;
  EXPECT_FALSE(readPropertyList(dir.path()));  // a directory is no file
  // A default Value has no property-list form: serialising gives no bytes, whether it stands alone
  // in XML or sits inside an array in binary.
  EXPECT_FALSE(serializePropertyList(Value(), PropertyListFormat::xml));
  EXPECT_FALSE(serializePropertyList(Value(Value::Array{Value()}), PropertyListFormat::binary));
}

// The Info.plist the app ships, in both formats, to cut short.
Value::Data shippedInfo(PropertyListFormat format) {
  // config is the one entry of the scene configuration array, three dictionaries deep, so the
  // serialised file has enough nesting and length to be cut.
  Value::Dictionary config{{"UISceneConfigurationName", Value("Default Configuration")},
                           {"UISceneDelegateClassName", Value("HostSceneDelegate")}};
  Value info(Value::Dictionary{
      {"CFBundleIdentifier", Value("com.kestrel.app")},
      {"CFBundleExecutable", Value("Kestrel")},
      {"RTCAppGroupIdentifier", Value("group.com.kestrel.app")},
      {"RTCScreenSharingExtension", Value("com.kestrel.app.broadcast")},
      {"UIApplicationSceneManifest",
       Value(Value::Dictionary{
           {"UISceneConfigurations",
            Value(Value::Dictionary{
                {"UIWindowSceneSessionRoleApplication", Value(Value::Array{Value(config)})}})}})}});
  auto bytes = serializePropertyList(info, format);
  // A serialisation failure gives empty data, which the caller's size assertions catch before any
  // slicing.
  return bytes ? *bytes : Value::Data{};
}

// Wraps depth opening <array> tags and as many closing ones in one plist; nested(2) is <plist
// version="1.0"><array><array></array></array></plist>.
std::string nested(int depth) {
  std::string xml = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) xml += "<array>";
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</plist>";
}

TEST(PropertyList, RefusedBytesSayWhy) {
  using Kind = PropertyListError::Kind;
  const Value::Data xml = shippedInfo(PropertyListFormat::xml);
  const Value::Data binary = shippedInfo(PropertyListFormat::binary);
  // The slices below take the first 300 and 120 bytes, so each file must be longer than that.
  ASSERT_GT(xml.size(), 300u);
  ASSERT_GT(binary.size(), 120u);
  // Cutting the XML at 300 bytes leaves out the closing </plist>; cutting the binary at 120 bytes
  // leaves its trailer outside the kept bytes.
  const std::string cutXml(xml.begin(), xml.begin() + 300);
  const std::string cutBinary(binary.begin(), binary.begin() + 120);
  // A full-length copy with one byte changed, so only the bad marker, not the length, can make it
  // fail.
  std::string badObject(binary.begin(), binary.end());
  badObject[8] = '\xF0';  // the top object's marker: no such type
  struct Case {
    std::string bytes;
    Kind kind;
    std::string reason;
  };
  // Each case gives the expected kind and exact reason; cut XML and the unclosed fragment share
  // one reason, as do cut binary and the short binary header.
  const Case cases[] = {
      {"", Kind::notPropertyList, "empty file"},
      {"not a plist at all", Kind::notPropertyList, "not a property list (neither XML nor binary)"},
      {cutXml, Kind::truncated, "truncated XML property list (it ends before </plist>)"},
      {"<plist><dict><key>a</key>", Kind::truncated,
       "truncated XML property list (it ends before </plist>)"},
      {"<?xml version=\"1.0\"?><plist><dict><key>a</key><strin>b</string></dict></plist>",
       Kind::malformed, "malformed XML property list"},
      {cutBinary, Kind::truncated,
       "truncated binary property list (its trailer does not fit the file)"},
      {badObject, Kind::malformed, "malformed binary property list"},
      {"bplist00\x01\x02", Kind::truncated,
       "truncated binary property list (its trailer does not fit the file)"},
      {nested(300), Kind::tooDeep, "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    PropertyListError error;
    // The overload taking an error fills kind and reason on failure; streaming c.reason names the
    // failing case.
    EXPECT_FALSE(parsePropertyList(bytesOf(c.bytes), error)) << c.reason;
    EXPECT_EQ(error.kind, c.kind) << c.reason;
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(error.describe(), c.reason);  // no file: no path
  }
  // Within the depth the reader follows, the same shape is read.
  PropertyListError error;
  // nested(300) passes the 256-level limit while nested(200) stays under it, so the earlier
  // refusal comes from depth and not from the shape.
  EXPECT_TRUE(parsePropertyList(bytesOf(nested(200)), error)) << error.reason;
}

TEST(PropertyList, UnreadableFilesSayWhyWithTheirPath) {
  using Kind = PropertyListError::Kind;
  testing::TempDir dir;
  const auto cut = dir.path() / "Info.plist";
  const Value::Data xml = shippedInfo(PropertyListFormat::xml);
  // Writes only the first 300 bytes of the serialised XML, the same cut as in the byte tests, so
  // the truncated reason must match.
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(xml.data()), 300);
  const auto huge = dir.path() / "huge.plist";
  // An empty file grown by resize_file to one byte over 64 MiB: 64 << 20 is 67108864, plus 1 gives
  // the 67108865 in the expected reason.
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, (64 << 20) + 1);  // sparse: no 64 MiB written
  struct Case {
    std::filesystem::path path;
    Kind kind;
    std::string reason;
  };
  // A path through a regular file counts as missing, like one through an absent folder, while the
  // directory itself is reported as not a regular file.
  const Case cases[] = {
      {dir.path() / "missing.plist", Kind::missing, "no such file"},
      {dir.path() / "no-folder" / "Info.plist", Kind::missing, "no such file"},
      {cut / "Info.plist", Kind::missing, "no such file"},  // a file where a folder should be
      {dir.path(), Kind::unreadable, "not a regular file"},
      {huge, Kind::tooLarge, "too large (67108865 bytes; at most 64 MiB)"},
      {cut, Kind::truncated, "truncated XML property list (it ends before </plist>)"},
  };
  for (const auto& c : cases) {
    PropertyListError error;
    EXPECT_FALSE(readPropertyList(c.path, error)) << c.path;
    EXPECT_EQ(error.kind, c.kind) << c.path;
    EXPECT_EQ(error.path, c.path);
    // With a path, the description is the path, a colon and a space, then the reason.
    EXPECT_EQ(error.describe(), c.path.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace kestrel::foundation
