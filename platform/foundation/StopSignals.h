// The signals by which a user or the system stops a process, and how a process that took one
// still ends by it.
//
// kStopSignals: SIGINT (Ctrl-C), SIGTERM (a timeout, kill), SIGHUP (a hangup: the terminal or
// its session is gone) and SIGQUIT (Ctrl-\). A process that must clean up before it ends takes
// these four.
// isIgnored(): whether the signal's disposition is SIG_IGN now; only a plain handler counts, not
// an SA_SIGINFO one. A stop the process was started ignoring, as under nohup, stays ignored: no
// handler goes in its place. isAtDefault(): whether it is SIG_DFL now, i.e. the process has
// neither ignored nor handled it and a handler of ours takes nothing from it.
// endBySignal(): ends the process by `signal` at its default disposition, as if it had been
// neither handled nor blocked, so that its parent sees that signal in its wait status. stdio is
// flushed first. A signal whose default does not end the process (one ignored by default, or
// one that stops it, once it is continued) ends it with exit status 128 + signal, as a shell
// reports a signal.
// Threads: any thread. isStopSignal, isIgnored and isAtDefault are async-signal-safe;
// endBySignal is not (it flushes stdio): a handler ends the process by its own means.
#pragma once

#include <signal.h>

#include <array>

namespace kestrel::foundation {

inline constexpr std::array<int, 4> kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool isStopSignal(int signal);
bool isIgnored(int signal);
bool isAtDefault(int signal);
[[noreturn]] void endBySignal(int signal);

}  // namespace kestrel::foundation
