/*
 * Checks how Bundle reads a folder's Info.plist, how the main bundle is found, where app group
 * containers are made, how folders are listed and how preferred languages come from the
 * environment. Most tests build files in a temporary folder with writePlist and writeText, then
 * compare what Bundle or the free functions report. ScopedEnv sets or unsets variables for one
 * scope and puts back their earlier state, so cases that read KESTREL_* and locale variables leave
 * the process as they found it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::foundation {
namespace {

namespace fs = std::filesystem;

// Writes the serialized bytes unchanged, XML unless told otherwise; a failed serialize stops only
// this helper, and the calling test goes on.
void writePlist(const fs::path& file, const Value& value,
                PropertyListFormat format = PropertyListFormat::xml) {
  auto bytes = serializePropertyList(value, format);
  ASSERT_TRUE(bytes);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// Replaces any earlier content; an empty view leaves an empty file, as the empty-file case and
// ".hidden" need.
void writeText(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the change, so the destructor can restore it; a null value means
  // unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is unset again rather than set to an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive this object; every use here
  // passes a literal.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to "": the language cases
  // depend on that difference.
  std::optional<std::string> old_;
};

TEST(Bundle, ReadsConfigurationIdentifierResourcesAndPlugIns) {
  testing::TempDir dir;
  const auto app = dir.path() / "Kestrel.app";
  fs::create_directories(app / "PlugIns" / "KestrelBroadcast.appex");
  // Binary format here, while other tests use the XML default, so both encodings are read.
  writePlist(app / "Info.plist",
             Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.kestrel.app")},
                                     {"RTCAppGroupIdentifier", Value("group.k")}}),
             PropertyListFormat::binary);
  writeText(app / "main.jsbundle", "script");

  auto bundle = Bundle::atPath(app);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.kestrel.app");
  ASSERT_TRUE(bundle->objectForInfoDictionaryKey("RTCAppGroupIdentifier"));
  EXPECT_EQ(*bundle->objectForInfoDictionaryKey("RTCAppGroupIdentifier"), Value("group.k"));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);
  // The resource is found as name plus "." plus extension in the bundle's own folder; a name with
  // no file gives nothing.
  EXPECT_EQ(bundle->urlForResource("main", "jsbundle"), app / "main.jsbundle");
  EXPECT_FALSE(bundle->urlForResource("other", "jsbundle"));
  EXPECT_EQ(bundle->builtInPlugInsURL(), app / "PlugIns");

  auto appex = Bundle::atPath(app / "PlugIns" / "KestrelBroadcast.appex");
  EXPECT_FALSE(appex);  // no Info.plist: no bundle
  fs::create_directories(dir.path() / "plain");
  // The identifier is a number, so bundleIdentifier() has no string to return, and without a
  // PlugIns folder there is no plug-ins URL.
  writePlist(dir.path() / "plain" / "Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", Value(5)}}));
  auto plain = Bundle::atPath(dir.path() / "plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->bundleIdentifier());  // not text
  EXPECT_FALSE(plain->builtInPlugInsURL());
}

TEST(Bundle, BadInfoPlistIsAnEmptyConfigurationThatKeepsWhy) {
  using Kind = PropertyListError::Kind;
  testing::TempDir dir;
  const auto file = dir.path() / "Info.plist";
  struct Case {
    std::string_view content;
    Kind kind;
    std::string_view reason;
  };
  // Every case rewrites the same Info.plist and reloads it; the reason text is expected after the
  // file path and ": ".
  const Case cases[] = {
      {"", Kind::notPropertyList, "empty file"},
      {"garbage <dict>", Kind::notPropertyList, "not a property list (neither XML nor binary)"},
      {"<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x.y</string>",
       Kind::truncated, "truncated XML property list (it ends before </plist>)"},
      {"<plist><array><string>x</string></array></plist>", Kind::notDictionary,
       "its top level is not a dictionary"},
  };
  for (const auto& c : cases) {
    writeText(file, c.content);
    auto bundle = Bundle::atPath(dir.path());
    ASSERT_TRUE(bundle);
    // A bad plist still yields a bundle, but with an empty dictionary and the error kept.
    EXPECT_TRUE(bundle->infoDictionary().empty());
    EXPECT_FALSE(bundle->bundleIdentifier());
    ASSERT_TRUE(bundle->infoError()) << c.content;
    EXPECT_EQ(bundle->infoError()->kind, c.kind) << c.content;
    EXPECT_EQ(bundle->infoError()->describe(), file.string() + ": " + std::string(c.reason));
  }
  ::chmod(file.c_str(), 0);  // unreadable (unless running as root)
  auto bundle = Bundle::atPath(dir.path());
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->bundleIdentifier());
  EXPECT_TRUE(bundle->infoError());
}

TEST(Bundle, AMissingInfoPlistIsToldApartFromAMalformedOne) {
  testing::TempDir dir;
  // Built directly on a folder with no Info.plist: the object exists and reports kind missing, not
  // a parse failure.
  Bundle missing(dir.path());
  ASSERT_TRUE(missing.infoError());
  EXPECT_EQ(missing.infoError()->kind, PropertyListError::Kind::missing);
  EXPECT_EQ(missing.infoError()->describe(), (dir.path() / "Info.plist").string() + ": no such file");

  writePlist(dir.path() / "Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", Value("x.y")}}),
             PropertyListFormat::binary);
  Bundle good(dir.path());
  EXPECT_FALSE(good.infoError());
  EXPECT_EQ(good.bundleIdentifier(), "x.y");
}

TEST(Bundle, MainBundleOverrideAndExecutableDirectory) {
  testing::TempDir dir;
  writePlist(dir.path() / "Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", Value("x.y")}}));
  // The explicit path takes effect first; clearing it lets KESTREL_MAIN_BUNDLE decide.
  Bundle::setMainBundlePath(dir.path());
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "x.y");
  EXPECT_EQ(Bundle::main()->bundlePath(), dir.path());
  Bundle::setMainBundlePath(std::nullopt);
  {
    ScopedEnv env("KESTREL_MAIN_BUNDLE", dir.path().c_str());
    EXPECT_EQ(Bundle::main()->bundleIdentifier(), "x.y");
    // Cleared again before the variable is restored, so the later main() call does not keep the
    // environment's folder.
    Bundle::setMainBundlePath(std::nullopt);
  }
  auto exe = Bundle::main();
  ASSERT_TRUE(exe);  // the test binary's folder: a main bundle, without configuration
  // With neither override, the main bundle is the folder of the running executable, read through
  // the /proc/self/exe link.
  EXPECT_EQ(exe->bundlePath(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(AppGroupContainer, GrantedOnlyToListedPlainIdentifiers) {
  testing::TempDir dir;
  // The device root is moved into the temporary folder, so containers land at
  // dev/AppGroups/<group>.
  ScopedEnv root("KESTREL_DEVICE_ROOT", (dir.path() / "dev").c_str());
  fs::create_directories(dir.path() / "b");
  writePlist(dir.path() / "b" / "Info.plist", Value(Value::Dictionary{}));
  // The list mixes one valid group with "..", "a/b", "" and ".", which are listed yet must be
  // refused.
  writePlist(dir.path() / "b" / "Entitlements.plist",
             Value(Value::Dictionary{{"com.apple.security.application-groups",
                                      Value(Value::Array{Value("group.k"), Value(".."), Value("a/b"),
                                                         Value(""), Value(".")})}}));
  auto bundle = Bundle::atPath(dir.path() / "b");
  ASSERT_TRUE(bundle);

  auto container = containerForSecurityApplicationGroup("group.k", bundle.get());
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir.path() / "dev" / "AppGroups" / "group.k");
  struct stat st {};
  ASSERT_EQ(::stat(container->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The container is made as a folder readable only by its owner; asking again returns the same
  // path.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(containerForSecurityApplicationGroup("group.k", bundle.get()), container);  // again

  // Listed but not one plain path component, or not listed at all: no container.
  for (std::string_view group : {std::string_view(".."), std::string_view("a/b"), std::string_view(""),
                                 std::string_view("."), std::string_view("group.other"),
                                 std::string_view("g\0x", 3)})
    EXPECT_FALSE(containerForSecurityApplicationGroup(group, bundle.get())) << group;
  // A refused "a/b" must not have made any "a" folder along the way.
  EXPECT_FALSE(fs::exists(dir.path() / "dev" / "AppGroups" / "a"));

  // A bundle without Entitlements.plist is granted nothing.
  fs::create_directories(dir.path() / "c");
  writePlist(dir.path() / "c" / "Info.plist", Value(Value::Dictionary{}));
  // The temporary bundle from atPath lives until the end of this full expression, so the raw
  // pointer stays valid for the call.
  EXPECT_FALSE(containerForSecurityApplicationGroup("group.k", Bundle::atPath(dir.path() / "c").get()));
}

TEST(AppGroupContainer, DefaultDeviceRoot) {
  // Unset so that the default rule is what gets checked: XDG_RUNTIME_DIR if set, else /tmp, each
  // with kestrel-<uid>.
  ScopedEnv root("KESTREL_DEVICE_ROOT", nullptr);
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77");
    EXPECT_EQ(deviceRoot(), fs::path("/run/user/77") / ("kestrel-" + std::to_string(::getuid())));
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(deviceRoot(), fs::path("/tmp") / ("kestrel-" + std::to_string(::getuid())));
}

TEST(DirectoryListing, ListsHiddenEntriesAndReportsErrors) {
  testing::TempDir dir;
  writeText(dir.path() / ".hidden", "");
  writeText(dir.path() / "a", "");
  fs::create_directories(dir.path() / "sub");
  std::error_code ec;
  // Hidden names are included while "." and ".." are not; the order is not fixed, hence the sort.
  auto names = contentsOfDirectory(dir.path(), ec);
  ASSERT_TRUE(names);
  EXPECT_FALSE(ec);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "sub"}));
  // A missing folder gives no list and reports the cause through ec.
  EXPECT_FALSE(contentsOfDirectory(dir.path() / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(PreferredLanguages, FromTheEnvironment) {
  struct Case {
    const char* kestrel;
    const char* language;
    const char* lcAll;
    const char* lang;
    std::vector<std::string> expected;
  };
  // KESTREL_LANGUAGES wins whenever it is set, even empty; items are trimmed. Otherwise LANGUAGE
  // is a colon list where "es_MX" becomes "es-MX", "@euro" and encodings are dropped, and C
  // entries are skipped. An empty LANGUAGE falls through to LC_ALL, whose C.UTF-8 yields nothing
  // even with LANG set.
  const Case cases[] = {
      {"es-MX,en-US", "fr_FR", nullptr, nullptr, {"es-MX", "en-US"}},
      {"", "fr_FR", nullptr, nullptr, {}},  // set but empty: no languages
      {" de , en ", nullptr, nullptr, nullptr, {"de", "en"}},
      {nullptr, nullptr, nullptr, "es_MX.UTF-8", {"es-MX"}},
      {nullptr, nullptr, nullptr, "C", {}},
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, "C.UTF-8", "es_ES.UTF-8", {}},
      {nullptr, "pt_BR:en_GB@euro:C", nullptr, "es_ES", {"pt-BR", "en-GB"}},
      {nullptr, "", "de_DE.UTF-8", "es_ES", {"de-DE"}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv k("KESTREL_LANGUAGES", c.kestrel);
    ScopedEnv l("LANGUAGE", c.language);
    ScopedEnv a("LC_ALL", c.lcAll);
    // Always unset, so a value on the host machine cannot change any case.
    ScopedEnv m("LC_MESSAGES", nullptr);
    ScopedEnv g("LANG", c.lang);
    EXPECT_EQ(preferredLanguages(), c.expected) << (c.kestrel ? c.kestrel : "-") << " "
                                                << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace kestrel::foundation
