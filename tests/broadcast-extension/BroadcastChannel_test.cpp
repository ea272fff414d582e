/*
 * Pins the channel's pure helpers. It checks the two-way mapping between events and their
 * notification text, and the numeric end codes with their English and Spanish messages. It also
 * checks the rule that picks Spanish and how an app-group value is read from a property-list
 * value. Each test compares exact outputs, so any change in wording or matching fails here.
 */
#include <gtest/gtest.h>

#include "broadcast-extension/BroadcastChannel.h"

namespace kestrel::BroadcastChannel {
namespace {

using foundation::Value;

TEST(BroadcastChannel, EventsAndTheirTextValues) {
  EXPECT_EQ(textValue(Event::started), "broadcast.started");
  EXPECT_EQ(textValue(Event::stopped), "broadcast.stopped");
  EXPECT_EQ(eventFromText("broadcast.started"), Event::started);
  EXPECT_EQ(eventFromText("broadcast.stopped"), Event::stopped);
  // Matching is exact: a case change, a trailing space, a bare suffix, a bare prefix or an empty
  // string all yield no event.
  for (std::string_view other : {"Broadcast.started", "broadcast.started ", "", "started", "broadcast."})
    EXPECT_FALSE(eventFromText(other)) << other;
  EXPECT_EQ(notificationName("group.k", Event::started), "group.k.broadcast.started");
  // The name is the group, a dot, then the event text, so an empty group still leaves the leading
  // dot.
  EXPECT_EQ(notificationName("", Event::stopped), ".broadcast.stopped");
}

TEST(BroadcastChannel, EndReasonCodesAndMessagesByteForByte) {
  EXPECT_EQ(code(EndReason::stopped), 1);
  EXPECT_EQ(code(EndReason::appNotReady), 2);
  EXPECT_EQ(code(EndReason::unavailable), 3);
  const std::vector<std::string> en{"en-US"}, es{"es"};
  EXPECT_EQ(message(EndReason::stopped, en), "Bodycam stopped.");
  EXPECT_EQ(message(EndReason::appNotReady, en), "Open Kestrel and start your bodycam from there.");
  EXPECT_EQ(message(EndReason::unavailable, en),
            "Screen sharing isn\x27t available in this build of Kestrel.");
  EXPECT_EQ(message(EndReason::stopped, es), "Bodycam detenida.");
  EXPECT_EQ(message(EndReason::appNotReady, es), "Abre Kestrel y empieza la bodycam desde ah\xC3\xAD.");
  EXPECT_EQ(message(EndReason::unavailable, es),
            "Compartir pantalla no est\xC3\xA1 disponible en esta versi\xC3\xB3n de Kestrel.");
}

TEST(BroadcastChannel, LanguageRule) {
  struct Case {
    std::vector<std::string> languages;
    bool spanish;
  };
  // An empty list counts as Spanish. Otherwise only the first tag is tested for a case-sensitive
  // "es" prefix, so "est" and "es_ES" pass while "ES-es" and "" fail.
  const Case cases[] = {
      {{}, true},
      {{"es"}, true},
      {{"es-MX"}, true},
      {{"es-419"}, true},
      {{"est"}, true},  // a plain prefix test
      {{"es_ES"}, true},
      {{"en-US", "es-ES"}, false},  // only the first tag counts
      {{"ES-es"}, false},           // case-sensitive
      {{"Es"}, false},
      {{"e"}, false},
      {{""}, false},
      {{"fr-FR"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefersSpanish(c.languages), c.spanish) << (c.languages.empty() ? "(empty)" : c.languages[0]);
    // The stopped message follows the same rule, so message() and prefersSpanish cannot disagree.
    EXPECT_EQ(message(EndReason::stopped, c.languages),
              c.spanish ? "Bodycam detenida." : "Bodycam stopped.");
  }
}

TEST(BroadcastChannel, AppGroupOnlyFromText) {
  EXPECT_FALSE(appGroupFromValue(nullptr));  // key missing
  const Value number(42), real(1.5), yes(true), no(false), data(Value::Data{1}),
      array(Value::Array{Value("g")}), dict(Value::Dictionary{{"g", Value("g")}}),
      date(foundation::Date{1.0});
  // Every non-text value gives no group, even an array or dictionary that holds text.
  for (const Value* v : {&number, &real, &yes, &no, &data, &array, &dict, &date})
    EXPECT_FALSE(appGroupFromValue(v)) << v->describe();
  const Value empty(""), group("group.com.kestrel.app"), spaced(" g ");
  EXPECT_EQ(appGroupFromValue(&empty), "");  // present, and empty
  EXPECT_EQ(appGroupFromValue(&group), "group.com.kestrel.app");
  // Text comes back untrimmed.
  EXPECT_EQ(appGroupFromValue(&spaced), " g ");  // exactly as stored
}

}  // namespace
}  // namespace kestrel::BroadcastChannel
