/*
 * Runs a parsed script's steps in order on the main dispatch queue, with resume() as the only
 * driver. execute() performs one step and returns true to move on; the waiting steps (await, wait,
 * sleep, frames, ended) instead install a Wait, which holds a poll function and a time budget, and
 * return false. resume() then re-polls whenever a poke posted by an event or an async answer
 * arrives, or when the timer fires. Callbacks touch only the fields guarded by mutex_ (listening_,
 * eventLog_, links_, asyncCall_, asyncResult_) and then poke. fail() and end() finish at most
 * once: they cancel the timer, remove every listener and pass the status to the environment.
 */
#include "platform/host/ScriptRunner.h"

#include <asio.hpp>
#include <cerrno>
#include <cstdlib>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/host/LinkingHandler.h"
#include "platform/rtc/WholeFile.h"

namespace kestrel::host {

using foundation::Value;
using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting step looks at conditions that nobody announces (frame counters, time).
constexpr std::chrono::milliseconds kPollInterval{10};
// The most a wait's time counts between two looks: far more than a running app leaves between
// them, far less than a step's time limit.
constexpr std::chrono::milliseconds kLongestLook{100};

// Text values appear bare, without quotes; every other value uses describe(). print, ${} insertion
// and file paths all go through this.
std::string render(const Value& v) {
  if (const std::string* t = v.asText()) return *t;
  return v.describe();
}

// The value without what a property list cannot hold (null, objects).
std::optional<Value> plistable(const Value& v) {
  // Arrays and dictionaries are rebuilt recursively with the unfit members left out, so [1, null,
  // "a"] becomes [1, "a"]; a container that ends up empty is still kept.
  if (v.isNull() || v.isObject()) return std::nullopt;
  if (const auto* a = v.asArray()) {
    Value::Array out;
    for (const auto& e : *a)
      if (auto p = plistable(e)) out.push_back(std::move(*p));
    return Value(std::move(out));
  }
  if (const auto* d = v.asDictionary()) {
    Value::Dictionary out;
    for (const auto& [k, e] : *d)
      if (auto p = plistable(e)) out.emplace(k, std::move(*p));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

// armed keeps at most one async_wait pending, so pokes that arrive before the timer fires do not
// stack more handlers.
struct ScriptTimer {
  explicit ScriptTimer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool armed = false;
};

// Hands out only a shared_ptr, which the weak_from_this() captures in poke, armTimer and every
// callback depend on.
std::shared_ptr<ScriptRunner> ScriptRunner::create(Script script, ScriptEnvironment& environment,
                                                   Value::Dictionary variables) {
  return std::shared_ptr<ScriptRunner>(
      new ScriptRunner(std::move(script), environment, std::move(variables)));
}

ScriptRunner::ScriptRunner(Script script, ScriptEnvironment& environment,
                           Value::Dictionary variables)
    : script_(std::move(script)),
      env_(environment),
      timer_(std::make_unique<ScriptTimer>(dispatch::mainQueue().context())),
      variables_(std::move(variables)) {}

// A pending timer handler is then called with an error code and returns without touching the
// runner.
ScriptRunner::~ScriptRunner() { timer_->timer.cancel(); }

// Calling it again does nothing; the first resume is posted to the queue rather than run inline.
void ScriptRunner::start() {
  if (started_) return;
  started_ = true;
  poke();
}

std::vector<std::string> ScriptRunner::eventLog() const {
  std::lock_guard lock(mutex_);
  return eventLog_;
}

// Captures a weak pointer, so a runner destroyed before the posted task runs is skipped. Extra
// pokes are harmless, because resume only re-polls the current wait.
void ScriptRunner::poke() {
  dispatch::mainQueue().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resume();
  });
}

// Fires at the sooner of the remaining budget and the poll interval: with 4ms left it fires after
// 4ms, with 3s left it fires after 10ms.
void ScriptRunner::armTimer() {
  if (timer_->armed) return;
  timer_->armed = true;
  const auto when = Clock::now() + std::min<Clock::duration>(wait_->left, kPollInterval);
  timer_->timer.expires_at(when);
  timer_->timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->timer_->armed = false;
    self->resume();
  });
}

// The limit becomes the remaining budget. The caller must return false from execute() so that
// resume() finds the wait.
void ScriptRunner::waitFor(std::function<bool()> poll, std::chrono::milliseconds limit,
                           std::string timeoutMessage) {
  wait_ = Wait{std::move(poll), limit, Clock::now(), std::move(timeoutMessage)};
}

void ScriptRunner::resume() {
  while (!finished_) {
    if (wait_) {
      const Step& step = script_.steps[pc_];
      // The poll may itself call fail(), for example on an await error or a track ending early.
      // That sets finished_, so the step must not advance.
      if (wait_->poll()) {
        wait_.reset();
        if (finished_) return;
        ++pc_;
        continue;
      }
      const auto now = Clock::now();
      // Each look charges at most 100ms of elapsed time, so a long stall costs little budget: with
      // a 10s limit, a 3s gap between looks counts as only 100ms.
      wait_->left -= std::min<Clock::duration>(now - wait_->lastLook, kLongestLook);
      wait_->lastLook = now;
      if (wait_->left <= Clock::duration::zero()) {
        std::string message = wait_->timeoutMessage;
        wait_.reset();
        // An empty message marks a sleep, where running out of time is the success and the script
        // moves on.
        if (message.empty()) {
          ++pc_;
          continue;
        }
        fail(step, message);
        return;
      }
      // Not ready and time is left: return, and let the timer or an earlier poke call resume
      // again.
      armTimer();
      return;
    }
    // Running past the last step is the same as "exit 0".
    if (pc_ >= script_.steps.size()) {
      end(0);
      return;
    }
    // A false return either installed a wait, in which case the loop goes round and polls it at
    // once, or finished the script.
    if (execute(script_.steps[pc_])) {
      ++pc_;
    } else if (!wait_) {
      return;  // the script is over
    }
  }
}

// Once finished, later failures are ignored, so stderr only ever gets the first message.
void ScriptRunner::fail(const Step& step, const std::string& message) {
  if (finished_) return;
  env_.writeError(script_.file + ":" + std::to_string(step.line) + ": " + message);
  end(1);
}

// Listeners are swapped out under the lock and removed after it is released. An enqueue racing
// with this finds no entry and drops its event.
void ScriptRunner::end(int status) {
  if (finished_) return;
  finished_ = true;
  status_ = status;
  wait_.reset();
  timer_->timer.cancel();
  std::map<std::string, Listening> listening;
  {
    std::lock_guard lock(mutex_);
    listening.swap(listening_);
  }
  for (const auto& [key, l] : listening) {
    if (l.linkToken) LinkingHandler::removeListener(l.linkToken);
    if (l.subscription) env_.modules().removeListener(l.subscription);
  }
  env_.finish(status);
}

// An empty target means the step assigns nothing.
void ScriptRunner::setTarget(const Step& step, const Value& value) {
  if (!step.target.empty()) variables_[step.target] = value;
}

// A track name shadows a variable of the same name, and its counters are read fresh on every
// lookup.
std::optional<Value> ScriptRunner::lookup(const std::string& name,
                                          const std::vector<std::string>& keys) const {
  Value v;
  if (auto t = tracks_.find(name); t != tracks_.end()) {
    v = Value(t->second->counters());
  } else if (auto it = variables_.find(name); it != variables_.end()) {
    v = it->second;
  } else {
    return std::nullopt;
  }
  for (const auto& k : keys) {
    const Value* inner = v.find(k);
    v = inner ? *inner : Value();  // a missing key reads null, as in JavaScript
  }
  return v;
}

// On failure this has already called fail() and sets ok to false; the returned value is then
// meaningless.
Value ScriptRunner::evaluate(const Term& term, const Step& step, bool& ok) {
  switch (term.kind) {
    case Term::Kind::literal:
      return term.literal;
    case Term::Kind::environment: {
      const char* v = std::getenv(term.name.c_str());
      return v ? Value(std::string(v)) : Value();
    }
    case Term::Kind::variable: {
      if (auto v = lookup(term.name, term.keys)) return *v;
      fail(step, "unknown variable $" + term.name);
      ok = false;
      return {};
    }
    case Term::Kind::text: {
      std::string out;
      for (const auto& p : term.pieces) {
        if (!p.isVariable) {
          out += p.text;
          continue;
        }
        auto v = lookup(p.text, p.keys);
        if (!v) {
          fail(step, "unknown variable ${" + p.text + "}");
          ok = false;
          return {};
        }
        out += render(*v);
      }
      return Value(std::move(out));
    }
  }
  return {};
}

// Events for keys that are no longer listened to are dropped. The event log keeps only the part
// after the dot, so a key "A.b" logs "b". A link without a text "url" is recorded as "".
void ScriptRunner::enqueue(const std::string& eventKey, Value::Dictionary body, bool moduleEvent) {
  {
    std::lock_guard lock(mutex_);
    auto it = listening_.find(eventKey);
    if (it == listening_.end()) return;
    if (moduleEvent)
      eventLog_.push_back(eventKey.substr(eventKey.find('.') + 1));
    else
      links_.push_back(body.count("url") && body["url"].asText() ? *body["url"].asText() : "");
    it->second.queued.push_back(std::move(body));
  }
  poke();
}

// Track counters override a variable of the same name, and "events" and "links" override variables
// with those names. Null and object values are dropped.
bool ScriptRunner::writeReport(const std::string& path, std::string& error) {
  Value::Dictionary report;
  for (const auto& [name, value] : variables_)
    if (auto p = plistable(value)) report.emplace(name, std::move(*p));
  for (const auto& [name, track] : tracks_)
    if (auto p = plistable(Value(track->counters()))) report[name] = std::move(*p);
  Value::Array events, links;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : eventLog_) events.emplace_back(e);
    for (const auto& l : links_) links.emplace_back(l);
  }
  report["events"] = Value(std::move(events));
  report["links"] = Value(std::move(links));
  auto bytes = foundation::serializePropertyList(Value(std::move(report)),
                                                 foundation::PropertyListFormat::xml);
  if (!bytes) {
    error = "cannot serialise the report";
    return false;
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return rtc::writeWholeFile(path, content, error);
}

// Every argument is evaluated first, so an unknown variable fails the step before any native call
// is made.
bool ScriptRunner::execute(const Step& step) {
  using Op = Step::Op;
  bool ok = true;
  std::vector<Value> args;
  for (const auto& t : step.args) {
    args.push_back(evaluate(t, step, ok));
    if (!ok) return false;
  }
  auto assign = [this, &step](const Value& v) { setTarget(step, v); };

  switch (step.op) {
    case Op::print: {
      std::string line;
      // Values are joined by single blanks; a print with no values writes an empty line.
      for (const auto& a : args) line += (line.empty() ? "" : " ") + render(a);
      env_.writeLine(line);
      return true;
    }
    case Op::let:
      assign(args[0]);
      return true;
    // Assigns only when the variable is unset or null, so a value passed in at creation wins over
    // the script's default.
    case Op::defaultLet: {
      auto it = variables_.find(step.target);
      if (it == variables_.end() || it->second.isNull()) assign(args[0]);
      return true;
    }
    case Op::get: {
      JsResult r = env_.modules().constant(step.module, step.member);
      if (!r.ok()) {
        fail(step, r.error);
        return false;
      }
      assign(r.value);
      return true;
    }
    case Op::call: {
      JsResult r = env_.modules().call(step.module, step.member, Value::Array(args));
      if (!r.ok()) {
        fail(step, r.error);
        return false;
      }
      assign(r.value);
      return true;
    }
    case Op::await: {
      // Each await bumps the id and clears the old result, so a late answer to an earlier await
      // that timed out fails the id check below and is discarded.
      std::uint64_t id;
      {
        std::lock_guard lock(mutex_);
        id = ++asyncCall_;
        asyncResult_.reset();
      }
      env_.modules().callAsync(step.module, step.member, Value::Array(args),
                               [weak = weak_from_this(), id](JsResult r) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 {
                                   std::lock_guard lock(self->mutex_);
                                   if (id != self->asyncCall_) return;
                                   self->asyncResult_ = std::move(r);
                                 }
                                 self->poke();
                               });
      // Takes the answer out under the lock. An error answer still returns true, after fail() has
      // finished the script.
      waitFor(
          [this, &step] {
            std::optional<JsResult> r;
            {
              std::lock_guard lock(mutex_);
              r.swap(asyncResult_);
            }
            if (!r) return false;
            if (!r->ok())
              fail(step, r->error);
            else
              setTarget(step, r->value);
            return true;
          },
          step.limit, "no answer from " + key(step) + " within the time limit");
      return false;
    }
    // Listening twice is a no-op. The entry is created before registering, so events delivered
    // during registration are already queued.
    case Op::listen: {
      const std::string k = key(step);
      {
        std::lock_guard lock(mutex_);
        if (listening_.count(k)) return true;
        listening_[k];
      }
      // The JavaScript side's own link events go through LinkingHandler instead of the native
      // modules.
      if (step.module == "Linking") {
        if (step.member != "url") {
          fail(step, "Linking has no event \"" + step.member + "\" (it has \"url\")");
          return false;
        }
        auto token = LinkingHandler::addListener([weak = weak_from_this()](const std::string& url) {
          if (auto self = weak.lock()) self->enqueue("Linking.url", {{"url", url}}, false);
        });
        std::lock_guard lock(mutex_);
        listening_[k].linkToken = token;
        return true;
      }
      JsResult r = env_.modules().addListener(
          step.module, step.member, [weak = weak_from_this(), k](const Value::Dictionary& body) {
            if (auto self = weak.lock()) self->enqueue(k, body, true);
          });
      if (!r.ok()) {
        {
          std::lock_guard lock(mutex_);
          listening_.erase(k);
        }
        fail(step, r.error);
        return false;
      }
      std::lock_guard lock(mutex_);
      // The subscription is stored as an integer; a non-integer reply stores 0, which end() and
      // unlisten then skip.
      listening_[k].subscription = r.value.asInteger().value_or(0);
      return true;
    }
    // Events still queued are dropped with the entry. The removal calls are made after the lock is
    // released.
    case Op::unlisten: {
      Listening l;
      {
        std::lock_guard lock(mutex_);
        auto it = listening_.find(key(step));
        if (it == listening_.end()) {
          // Nothing to remove: the JavaScript side ignores it too.
          return true;
        }
        l = std::move(it->second);
        listening_.erase(it);
      }
      if (l.linkToken) LinkingHandler::removeListener(l.linkToken);
      if (l.subscription) env_.modules().removeListener(l.subscription);
      return true;
    }
    // Requires an earlier listen; each wait takes the oldest queued payload and stores it as a
    // dictionary.
    case Op::wait: {
      const std::string k = key(step);
      bool listening;
      {
        std::lock_guard lock(mutex_);
        listening = listening_.count(k) > 0;
      }
      if (!listening) {
        fail(step, "not listening to " + k + " (add \"listen " + k + "\" first)");
        return false;
      }
      waitFor(
          [this, &step, k] {
            Value::Dictionary body;
            {
              std::lock_guard lock(mutex_);
              auto it = listening_.find(k);
              if (it == listening_.end() || it->second.queued.empty()) return false;
              body = std::move(it->second.queued.front());
              it->second.queued.pop_front();
            }
            setTarget(step, Value(std::move(body)));
            return true;
          },
          step.limit, "no " + k + " event within the time limit");
      return false;
    }
    // The poll is never satisfied, and the empty message makes the expiry a success rather than a
    // failure.
    case Op::sleep: {
      waitFor([] { return false; }, step.limit, "");
      return false;
    }
    // Capturing again under the same name replaces the earlier track.
    case Op::capture: {
      std::string error;
      auto track = env_.screenCaptureTrack(error);
      if (!track) {
        fail(step, "no screen-capture track: " + error);
        return false;
      }
      tracks_[step.target] = std::move(track);
      return true;
    }
    case Op::frames:
    case Op::ended:
    case Op::saveFrame: {
      auto it = tracks_.find(step.target);
      if (it == tracks_.end()) {
        fail(step, "no track named " + step.target + " (use \"capture " + step.target + "\")");
        return false;
      }
      auto track = it->second;
      if (step.op == Op::saveFrame) {
        auto jpeg = track->lastFrameJpeg();
        if (jpeg.empty()) {
          fail(step, "track " + step.target + " has no frame yet");
          return false;
        }
        std::string error;
        const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        if (!rtc::writeWholeFile(render(args[0]), bytes, error)) {
          fail(step, error);
          return false;
        }
        return true;
      }
      if (step.op == Op::ended) {
        waitFor([track] { return track->isEnded(); }, step.limit,
                "track " + step.target + " did not end within the time limit");
        return false;
      }
      // framesReceived is a running total, not a count since this step: if a track is at 30
      // frames, "frames T 20" succeeds at once.
      auto count = static_cast<std::uint64_t>(*args[0].asInteger());
      waitFor(
          [this, &step, track, count] {
            auto n = track->framesReceived();
            if (n >= count) return true;
            // An ended track can get no more frames, so the step fails at once instead of waiting
            // out the limit.
            if (track->isEnded()) {
              fail(step, "track " + step.target + " ended after " + std::to_string(n) +
                             " frames, before " + std::to_string(count));
              return true;
            }
            return false;
          },
          step.limit,
          "track " + step.target + " got fewer than " + std::to_string(count) +
              " frames within the time limit");
      return false;
    }
    case Op::play: {
      std::string error;
      // The first argument is the input WAV path and the second the output path; the returned
      // counters become the target's value.
      auto counters = env_.playThroughRenderPath(render(args[0]), render(args[1]), error);
      if (!counters) {
        fail(step, error);
        return false;
      }
      assign(Value(std::move(*counters)));
      return true;
    }
    case Op::stopBroadcast:
      if (!env_.stopBroadcast()) {
        fail(step, "no screen broadcast is running");
        return false;
      }
      return true;
    // Without a comparison only the exact value true passes, so 1 or "true" fails.
    case Op::expect: {
      if (step.comparison.empty()) {
        if (args[0] == Value(true)) return true;
        fail(step, "expected true, got " + args[0].describe());
        return false;
      }
      bool equal = args[0] == args[1];
      // The step passes when equality matches the operator: equal values with "==" pass, and so do
      // unequal values with "!=".
      if (equal == (step.comparison == "==")) return true;
      fail(step,
           "expected " + args[0].describe() + " " + step.comparison + " " + args[1].describe());
      return false;
    }
    case Op::report: {
      std::string error;
      if (!writeReport(render(args[0]), error)) {
        fail(step, error);
        return false;
      }
      return true;
    }
    // Returning false with finished_ set ends the loop in resume().
    case Op::exit:
      end(args.empty() ? 0 : static_cast<int>(*args[0].asInteger()));
      return false;
  }
  return true;
}

}  // namespace kestrel::host
