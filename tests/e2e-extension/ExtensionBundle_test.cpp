// The extension process over a broken bundle: it ends at once with status 70 and one line that
// says what is wrong, before it announces anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e-extension/DeviceFixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty subclass, so these tests run under their own suite name with the device fixture.
class ExtensionBundle : public DeviceFixture {};

// A missing file gives an empty string, which the size check below rejects.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string xmlOf(const foundation::Value& value) {
  auto bytes = foundation::serializePropertyList(value, foundation::PropertyListFormat::xml);
  // Gives an empty string when serialization fails.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST_F(ExtensionBundle, ABrokenInfoPlistEndsWithStatus70AndWhy) {
  // The extension's own Info.plist, as the build lays it out beside the executable.
  const std::string shipped = readAll(fs::path(KESTREL_BROADCAST_EXE).parent_path() / "Info.plist");
  // The shipped file must be longer than 300 bytes, or the 300-byte cut would not truncate it.
  ASSERT_GT(shipped.size(), 300u);
  using foundation::Value;
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no Info.plist
    // PATH is replaced below with this case's Info.plist path.
    std::string line;                    // after "KestrelBroadcast: "; PATH is the Info.plist
  };
  const Case cases[] = {
      {"cut at 300 bytes", shipped.substr(0, 300),
       "no NSExtensionPrincipalClass in PATH: truncated XML property list (it ends before "
       "</plist>)"},
      {"missing", std::nullopt, "no NSExtensionPrincipalClass in PATH: no such file"},
      {"with a list at its top", xmlOf(Value(Value::Array{Value("SampleHandler")})),
       "no NSExtensionPrincipalClass in PATH: its top level is not a dictionary"},
      {"without NSExtension", xmlOf(Value(Value::Dictionary{{"CFBundleIdentifier", Value("x")}})),
       "no NSExtensionPrincipalClass in PATH"},
      {"naming an unknown class",
       xmlOf(Value(Value::Dictionary{
           {"NSExtension",
            Value(Value::Dictionary{{"NSExtensionPrincipalClass", Value("NoSuchHandler")}})}})),
       "no broadcast sample handler class named NoSuchHandler"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory (bundle-0, bundle-1, and so on), so one case's Info.plist
    // never carries over into the next.
    const fs::path dir = root.path() / ("bundle-" + std::to_string(n++));
    fs::create_directories(dir);
    // The "missing" case writes nothing and leaves the directory empty.
    if (c.content) std::ofstream(dir / "Info.plist", std::ios::binary) << *c.content;
    std::string line = "KestrelBroadcast: " + c.line + "\n";
    // Only the first PATH is replaced. For the second case it becomes <root>/bundle-1/Info.plist.
    if (auto at = line.find("PATH"); at != std::string::npos)
      line.replace(at, 4, (dir / "Info.plist").string());

    auto ext = startExtension({}, {"KESTREL_MAIN_BUNDLE=" + dir.string()});
    ASSERT_TRUE(ext && ext->pid > 0);
    auto status = ext->wait(20s);
    ASSERT_TRUE(status) << "the extension did not end";
    EXPECT_EQ(*status, 70);
    EXPECT_EQ(ext->stderrText, line);
  }
  // Gives a late notification time to arrive before the check that none was posted.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(seen().empty());  // no broadcast began
}

}  // namespace
}  // namespace kestrel::testing
