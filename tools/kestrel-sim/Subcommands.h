// The subcommands of kestrel-sim. Each lives in its own file and answers the process's exit
// status: 0 on success, 1 on failure, 2 on a usage error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrel::sim {

struct Subcommand {
  std::string_view name;
  std::string_view usage;                         // e.g. "radio IN.wav OUT.wav"
  std::string_view summary;                       // one line for the help text
  int (*run)(std::span<const std::string> args);  // args after the subcommand's name
};

// Prints "usage: kestrel-sim <usage>" to stderr and answers 2.
int usageError(const Subcommand& command);
// Prints the usage and the summary line to stdout and answers 0: the answer to --help.
int usageHelp(const Subcommand& command);

// kestrel-sim radio IN.wav OUT.wav
int runRadio(std::span<const std::string> args);
extern const Subcommand kRadio;

// kestrel-sim demo [--out DIR]
int runDemo(std::span<const std::string> args);
extern const Subcommand kDemo;

}  // namespace kestrel::sim
