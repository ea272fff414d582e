// Runs a parsed script (Script.h) as the JavaScript side of the app: every step on the main
// thread, through the main queue, never blocking it: a step that waits (an asynchronous result,
// an event, frames, time) leaves the main queue free and resumes when its condition holds or its
// time limit passes. Events and results arrive on other threads and are queued to the script.
// A wait's time (its limit, or a sleep's length) counts only while the app runs: a stretch
// between two looks longer than any a running app leaves (the process was stopped by job
// control, say) counts as one short look's, so a paused app's step goes on where it was.
//
// What the steps reach of the app goes through ScriptEnvironment, so the runner runs against
// fakes in tests and against the real media client and broadcast service in the app.
//
// Threads: create, start and everything else on the main thread; the environment's module
// registry may call back from any thread. Ownership: callbacks hold the runner weakly; keep the
// runner (and the environment, which it references) alive until finished() or the main loop ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/host/Script.h"

namespace asio {
class io_context;
}

namespace kestrel::host {

struct ScriptTimer;

// A screen-capture track as the JavaScript side sees it.
class CaptureTrack {
 public:
  virtual ~CaptureTrack() = default;
  // framesReceived, framesPerSecond, width, height, ended.
  virtual foundation::Value::Dictionary counters() const = 0;
  virtual std::uint64_t framesReceived() const = 0;
  virtual bool isEnded() const = 0;
  // The JPEG of the last frame, empty before the first.
  virtual std::vector<std::uint8_t> lastFrameJpeg() const = 0;
};

class ScriptEnvironment {
 public:
  virtual ~ScriptEnvironment() = default;
  virtual ModuleRegistry& modules() = 0;
  // The media client's screen-capture track; null with `error` set when it cannot be made.
  virtual std::shared_ptr<CaptureTrack> screenCaptureTrack(std::string& error) = 0;
  // Plays IN through the render path into OUT; the counters, or none with `error` set.
  virtual std::optional<foundation::Value::Dictionary> playThroughRenderPath(
      const std::string& in, const std::string& out, std::string& error) = 0;
  // Stops the running broadcast as a user would; false when none runs.
  virtual bool stopBroadcast() = 0;
  virtual void writeLine(const std::string& line) = 0;   // stdout
  virtual void writeError(const std::string& line) = 0;  // stderr
  // The script is over: the app ends with this status.
  virtual void finish(int status) = 0;
};

class ScriptRunner : public std::enable_shared_from_this<ScriptRunner> {
 public:
  // `variables` are set before the first step (e.g. "bundle", the bundle's folder).
  static std::shared_ptr<ScriptRunner> create(Script script, ScriptEnvironment& environment,
                                              foundation::Value::Dictionary variables = {});
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Queues the first step on the main queue.
  void start();
  bool finished() const { return finished_; }
  int status() const { return status_; }
  // Native module event names in the order they arrived (any thread).
  std::vector<std::string> eventLog() const;

 private:
  struct Wait {
    // Checked on the main thread: completes the step (or fails the script) and answers true,
    // or answers false to keep waiting.
    std::function<bool()> poll;
    std::chrono::steady_clock::duration left;        // of its time limit
    std::chrono::steady_clock::time_point lastLook;  // when its time was last counted
    std::string timeoutMessage;                      // empty: the end of its time ends it well
  };
  struct Listening {
    std::int64_t subscription = 0;  // registry subscription, 0 for Linking
    std::uint64_t linkToken = 0;
    std::deque<foundation::Value::Dictionary> queued;
  };

  ScriptRunner(Script script, ScriptEnvironment& environment,
               foundation::Value::Dictionary variables);

  void resume();
  // Runs one step; false when the script must wait (wait_ is set) or is over.
  bool execute(const Step& step);
  void waitFor(std::function<bool()> poll, std::chrono::milliseconds limit,
               std::string timeoutMessage);
  void armTimer();
  void poke();  // from any thread: re-check the wait on the main queue
  void fail(const Step& step, const std::string& message);
  void end(int status);

  void setTarget(const Step& step, const foundation::Value& value);
  foundation::Value evaluate(const Term& term, const Step& step, bool& ok);
  std::optional<foundation::Value> lookup(const std::string& name,
                                          const std::vector<std::string>& keys) const;
  std::string key(const Step& step) const { return step.module + "." + step.member; }
  void enqueue(const std::string& eventKey, foundation::Value::Dictionary body, bool moduleEvent);
  bool writeReport(const std::string& path, std::string& error);

  Script script_;
  ScriptEnvironment& env_;
  std::size_t pc_ = 0;
  bool started_ = false;
  bool finished_ = false;
  int status_ = 0;
  std::optional<Wait> wait_;
  std::unique_ptr<ScriptTimer> timer_;

  foundation::Value::Dictionary variables_;
  std::map<std::string, std::shared_ptr<CaptureTrack>> tracks_;

  mutable std::mutex mutex_;  // guards listening_, eventLog_, links_, asyncResult_
  std::map<std::string, Listening> listening_;
  std::vector<std::string> eventLog_;
  std::vector<std::string> links_;
  std::optional<JsResult> asyncResult_;
  std::uint64_t asyncCall_ = 0;  // which await the result belongs to
};

}  // namespace kestrel::host
