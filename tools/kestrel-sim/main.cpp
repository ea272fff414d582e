// kestrel-sim: the simulated device's front door.
#include <sysexits.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/foundation/FileSizeLimit.h"
#include "platform/foundation/StandardDescriptors.h"
#include "tools/kestrel-sim/Subcommands.h"

namespace kestrel::sim {

namespace {

void printCommandUsage(const Subcommand& command, std::FILE* to) {
  std::fprintf(to, "usage: kestrel-sim %.*s\n", static_cast<int>(command.usage.size()),
               command.usage.data());
}

}  // namespace

int usageError(const Subcommand& command) {
  printCommandUsage(command, stderr);
  return 2;
}

int usageHelp(const Subcommand& command) {
  printCommandUsage(command, stdout);
  std::printf("%.*s\n", static_cast<int>(command.summary.size()), command.summary.data());
  return 0;
}

namespace {

const std::array<const Subcommand*, 2> kSubcommands{&kRadio, &kDemo};

void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: kestrel-sim <command> [args]\n");
  for (const Subcommand* c : kSubcommands)
    std::fprintf(out, "  %-28.*s %.*s\n", static_cast<int>(c->usage.size()), c->usage.data(),
                 static_cast<int>(c->summary.size()), c->summary.data());
}

}  // namespace
}  // namespace kestrel::sim

int main(int argc, char** argv) {
  // Before anything is opened: a file opened on a standard descriptor's number would take the
  // lines meant for it, and /dev/stdout would lead back to it.
  if (!kestrel::foundation::openStandardDescriptors()) return EX_OSERR;
  // A write past the file size limit fails as a write, and is reported as one.
  kestrel::foundation::failWritesPastFileSizeLimit();
  using namespace kestrel::sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    printUsage(stderr);
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    printUsage(stdout);
    return 0;
  }
  for (const Subcommand* c : kSubcommands)
    if (args[0] == c->name) return c->run(std::span<const std::string>(args).subspan(1));
  std::fprintf(stderr, "kestrel-sim: unknown command \"%s\"\n", args[0].c_str());
  printUsage(stderr);
  return 2;
}
