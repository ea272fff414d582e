// The JavaScript bundle as this host runs it: a small line-oriented script of JavaScript-side
// steps (no JavaScript engine). parseScript() reads the whole bundle first, so a malformed
// bundle is refused before any step runs, with "file:line: message".
//
// Syntax. One step per line; blank lines and lines whose first non-blank character is "#" are
// ignored. Words are separated by blanks; "=", "==" and "!=" are words of their own.
//   Values:   true  false  null  42  -1.5  "text"  $name  $name.key.key  env:NAME
//             A text takes the escapes \" \\ \n \t \$ and inserts ${name} or ${name.key} when
//             the step runs. env:NAME is the environment variable's text, or null when unset.
//   Names:    [A-Za-z_][A-Za-z0-9_]* ; Module.member names a native module's function,
//             constant or event ("Linking.url" is the JavaScript side's own link events).
//   Durations: 250ms, 10s, 1.5s (at most 10 minutes).
// Steps:
//   register NAME                        the module name this bundle provides ("main")
//   print VALUE...                       one line on stdout, values joined by blanks
//   let NAME = VALUE                     set a variable
//   default NAME = VALUE                 set it only when it is unset or null
//   get NAME = Module.constant           read a native module's constant
//   call [NAME =] Module.function(VALUE, ...)          call a synchronous function
//   await [NAME =] Module.function(VALUE, ...) [within DURATION]   an asynchronous one (10s)
//   listen Module.event                  add an event listener; its events queue up
//   unlisten Module.event                remove it (queued events are dropped)
//   wait [NAME =] Module.event [within DURATION]   take the event's next payload (10s)
//   sleep DURATION                       let time pass (events keep arriving)
//   capture NAME                         ask the media client for a screen-capture track; $NAME
//                                        then reads its counters (framesReceived,
//                                        framesPerSecond, width, height, ended)
//   frames NAME COUNT [within DURATION]  wait until track NAME has COUNT frames (10s)
//   ended NAME [within DURATION]         wait until track NAME has ended (10s)
//   save-frame NAME PATH                 write the JPEG of the track's last frame to PATH
//   play [NAME =] IN OUT                 play the WAV file IN through the media client's render
//                                        path into OUT; NAME gets the counters (blocks,
//                                        blocksFiltered, frames, sampleRate, channels)
//   stop-broadcast                       stop the running screen broadcast as a user would
//   expect VALUE [== VALUE | != VALUE]   fail unless true (or the comparison holds)
//   report PATH                          write the variables, plus "events" (native module
//                                        event names in the order received) and "links"
//                                        (URLs received), as an XML property list
//   exit [STATUS]                        end the app with the status (0); the end of the script
//                                        is "exit 0"
// A step that fails (a call's error, a time limit passed, an expectation not met, a file not
// written) ends the app with status 1 after writing "file:line: message" to stderr.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace kestrel::host {

// A value as written in the script; evaluated when its step runs.
struct Term {
  enum class Kind { literal, variable, environment, text };
  struct Piece {
    bool isVariable = false;
    std::string text;               // literal text, or the variable's name
    std::vector<std::string> keys;  // dictionary keys after the variable's name
  };
  Kind kind = Kind::literal;
  foundation::Value literal;
  std::string name;               // variable or environment variable
  std::vector<std::string> keys;  // variable: dictionary keys
  std::vector<Piece> pieces;      // text
};

struct Step {
  enum class Op {
    print,
    let,
    defaultLet,
    get,
    call,
    await,
    listen,
    unlisten,
    wait,
    sleep,
    capture,
    frames,
    ended,
    saveFrame,
    play,
    stopBroadcast,
    expect,
    report,
    exit
  };
  Op op = Op::print;
  int line = 0;
  std::string target;  // the variable a step assigns, or the track's name; "" when none
  std::string module;
  std::string member;
  std::vector<Term> args;
  std::string comparison;  // expect: "", "==" or "!="
  std::chrono::milliseconds limit{10000};
};

struct Script {
  std::string file;                     // for messages
  std::vector<std::string> registered;  // module names from "register" lines, in order
  std::vector<Step> steps;
};

// The script, or none with `error` set to "file:line: message".
std::optional<Script> parseScript(std::string_view text, const std::string& file,
                                  std::string& error);

}  // namespace kestrel::host
