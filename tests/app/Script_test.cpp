// The bundle's script: what parses, and the errors a malformed bundle gets.
#include "platform/host/Script.h"

#include <gtest/gtest.h>

namespace kestrel::host {
namespace {

using foundation::Value;

// Uses a fixed file name, so every error begins with "main.jsbundle:"; `error` is optional.
std::optional<Script> parse(const std::string& text, std::string* error = nullptr) {
  std::string e;
  auto s = parseScript(text, "main.jsbundle", e);
  if (error) *error = e;
  return s;
}

// The comment line, the blank line and `register` produce no steps; `register` fills `registered`
// instead. The remaining 24 lines are steps 0 to 23 in order.
TEST(Script, ParsesEveryStep) {
  auto s = parse(R"(# the demo
register main

  print "hello ${who.name}" 42 -1.5 true null $x env:HOME
let x = "a \"quoted\" \\ \$ text"
default out = "."
get supported = ScreenBroadcast.isSupported
call RadioEq.setEnabled(true)
call r = Test.add(1, 2.5, "x, y")
await shown = ScreenBroadcast.showPicker() within 500ms
await Test.later()
listen ScreenBroadcast.onBroadcastStarted
wait e = ScreenBroadcast.onBroadcastStarted within 15s
wait Linking.url
unlisten ScreenBroadcast.onBroadcastStarted
sleep 1.5s
capture track
frames track 10 within 20s
ended track
save-frame track "${out}/last.jpg"
play radio = "${bundle}/voice.wav" "${out}/radio.wav"
play "in.wav" "out.wav"
stop-broadcast
expect $supported
expect $radio.blocksFiltered != 0
report "${out}/report.plist"
exit 3
)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->registered, std::vector<std::string>{"main"});
  ASSERT_EQ(s->steps.size(), 24u);
  const Step& print = s->steps[0];
  EXPECT_EQ(print.line, 4);
  // The seven arguments are the text, 42, -1.5, true, null, $x and env:HOME.
  ASSERT_EQ(print.args.size(), 7u);
  EXPECT_EQ(print.args[0].kind, Term::Kind::text);
  // The text splits into "hello " and the `${who.name}` reference, which is held as the name "who"
  // with the key path ["name"].
  ASSERT_EQ(print.args[0].pieces.size(), 2u);
  EXPECT_EQ(print.args[0].pieces[1].text, "who");
  EXPECT_EQ(print.args[0].pieces[1].keys, std::vector<std::string>{"name"});
  EXPECT_EQ(print.args[1].literal, Value(42));
  EXPECT_EQ(print.args[2].literal, Value(-1.5));
  EXPECT_EQ(print.args[6].kind, Term::Kind::environment);
  EXPECT_EQ(s->steps[1].args[0].pieces[0].text, "a \"quoted\" \\ $ text");
  const Step& add = s->steps[5];
  EXPECT_EQ(add.target, "r");
  EXPECT_EQ(add.module, "Test");
  EXPECT_EQ(add.member, "add");
  ASSERT_EQ(add.args.size(), 3u);
  // A comma inside quotes does not split the arguments.
  EXPECT_EQ(add.args[2].pieces[0].text, "x, y");
  EXPECT_EQ(s->steps[6].limit, std::chrono::milliseconds(500));
  // Step 7 is `await Test.later()`, which has no `within`.
  EXPECT_EQ(s->steps[7].limit, std::chrono::seconds(10));  // the default
  // Step 12 is `sleep 1.5s`, so fractional seconds become 1500 ms.
  EXPECT_EQ(s->steps[12].limit, std::chrono::milliseconds(1500));
  // Step 14 is `frames track 10`; the count is its first argument.
  EXPECT_EQ(*s->steps[14].args[0].literal.asInteger(), 10);
  // Step 21 is `expect $radio.blocksFiltered != 0`, whose left side keeps the key path.
  EXPECT_EQ(s->steps[21].comparison, "!=");
  EXPECT_EQ(s->steps[21].args[0].keys, std::vector<std::string>{"blocksFiltered"});
  EXPECT_EQ(*s->steps[23].args[0].literal.asInteger(), 3);
}

TEST(Script, MalformedLinesNameTheFileAndLine) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"jump 3", "main.jsbundle:1: unknown step \"jump\""},
           {"\n\nprint \"open", "main.jsbundle:3: unterminated text"},
           {"print hello",
            "main.jsbundle:1: expected a value, got \"hello\" (texts go in double quotes)"},
           {"call RadioEq.setEnabled", "main.jsbundle:1: missing \"(\" and the arguments"},
           {"call RadioEq.setEnabled(true", "main.jsbundle:1: missing \")\""},
           {"call setEnabled(true)",
            "main.jsbundle:1: expected a function as Module.name, got \"setEnabled\""},
           {"await A.b() within soon",
            "main.jsbundle:1: bad duration \"soon\" (e.g. 500ms, 10s; at most 10 minutes)"},
           {"sleep 11m",
            "main.jsbundle:1: bad duration \"11m\" (e.g. 500ms, 10s; at most 10 minutes)"},
           {"sleep 601s",
            "main.jsbundle:1: bad duration \"601s\" (e.g. 500ms, 10s; at most 10 minutes)"},
           {"let = 3", "main.jsbundle:1: expected a variable name, got \"=\""},
           {"let x 3", "main.jsbundle:1: expected \"=\", got \"3\""},
           {"frames t 0", "main.jsbundle:1: the frame count must be a whole number of at least 1"},
           {"frames t 2.5",
            "main.jsbundle:1: the frame count must be a whole number of at least 1"},
           {"exit 256", "main.jsbundle:1: the exit status must be a whole number from 0 to 255"},
           {"exit -1", "main.jsbundle:1: the exit status must be a whole number from 0 to 255"},
           {"stop-broadcast now", "main.jsbundle:1: unexpected \"now\" at the end of the step"},
           {"print \"${a.}\"", "main.jsbundle:1: bad variable in ${...}: \"a.\""},
           {"print \"\\q\"", "main.jsbundle:1: unknown escape \\q in text"},
           {"print $", "main.jsbundle:1: bad variable \"$\""},
           {"register", "main.jsbundle:1: missing a module name"},
           {"(", "main.jsbundle:1: a step starts with its name"},
       }) {
    std::string error;
    EXPECT_FALSE(parse(c.text, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Blank lines, indented comments and a CRLF ending all parse to a script with no steps and nothing
// registered.
TEST(Script, EmptyAndCommentOnlyBundlesHaveNoSteps) {
  for (std::string text : {"", "\n\n", "# only a comment\n   # another\r\n"}) {
    auto s = parse(text);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->steps.empty());
    EXPECT_TRUE(s->registered.empty());
  }
}

}  // namespace
}  // namespace kestrel::host
