// demo-host [--nodes N] [--messages N [--order seq|rev|shuffled]] FOLDER (installed as
// /usr/libexec/tambix/demo-host): writes a small sample host into the folder (made if needed)
// so a newcomer can try the program on it. Prints nothing but errors, each named as the
// program was called; exit code 0 when written, 64 for a command line it cannot run (nothing
// written), 1 when a file cannot be written.
//
// The host: CONFIG.QV2 (one node, or N with --nodes, so that the program takes the header
// file's lock), a directory of six message subboards including MAIL with its index cache, and
// MAIL's header and member files with six members:
//   JOHN DOE        3 messages        MARY ANN SMITH  12 messages (interleaved with others)
//   PETER JONES     1 message         SUSAN MILLER    no messages
//   ALICE BROWN     4 messages, newest first
//   JÜRGEN MÜLLER   3 messages, 23 to 25; the name stored in code page 437 (Ü is byte 9A)
// Messages 15 and 22 are in no chain. With --messages N a seventh member, LONG CHAIN, has
// messages 26 to 25+N, linked in the order asked for (ascending, descending, or shuffled the
// same way on every machine), for trying a long walk. Paths are stored absolute when they fit the
// host's fields; otherwise the data path is left empty, and the host then works when the program
// runs inside the folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "host_writer.h"

namespace {

using tambix::testing::AbsoluteFolder;
using tambix::testing::AreaSpec;
using tambix::testing::Chain;
using tambix::testing::HostSpec;

constexpr int kExitUsage = 64;  // EX_USAGE
constexpr int kMaxNodes = 255;
// The long chain's messages at most: its header file stays below 2 GiB.
constexpr int32_t kMaxMessages = 8000000;
constexpr int32_t kDemoMessages = 25;  // the small host's own messages
constexpr uint32_t kShuffleSeed = 1;
// JÜRGEN MÜLLER as code page 437 stores it.
const char kJuergenMueller[] = "J\x9ARGEN M\x9ALLER";

// The usage after its first line ("usage: <the program as called> ...").
const char kUsageSynopsis[] = " [--nodes N] [--messages N [--order ORDER]] FOLDER\n";
const char kUsageText[] =
    "Writes a sample host for tambix into FOLDER (made if needed; the host's files there are\n"
    "overwritten, other files are left alone).\n"
    "  --nodes N     a host of N nodes (1 to 255; default 1): with 2 or more, tambix takes the\n"
    "                lock on bytes 0 to 11 of MAIL.HDR, as beside other nodes\n"
    "  --messages N  a seventh member, LONG CHAIN, with N messages more (1 to 8000000),\n"
    "                for trying a long walk: tambix P Long Chain\n"
    "  --order ORDER the long chain's order: seq (oldest first, the default), rev (newest\n"
    "                first) or shuffled (the same shuffle on every machine)\n"
    "  -h, --help    this text; nothing is written\n"
    "  --            ends the options (for a FOLDER whose name begins with -)\n";

enum class Order : uint8_t { kSequential, kReversed, kShuffled };

struct DemoOptions {
  bool help = false;
  int nodes = 1;
  int32_t messages = 0;  // of the long chain; 0: no long chain
  std::optional<Order> order{};
  std::string folder{};
};

// The program as it was called, for its usage; its last name part, for its error lines.
std::string called = "demo-host";
std::string CalledName() {
  const size_t slash = called.rfind('/');
  return slash == std::string::npos ? called : called.substr(slash + 1);
}

void SayUsage(FILE* to) {
  std::fprintf(to, "usage: %s%s%s", called.c_str(), kUsageSynopsis, kUsageText);
}

std::vector<int32_t> LongChain(int32_t count, Order order) {
  const int32_t first = kDemoMessages + 1;
  if (order == Order::kReversed) return Chain::Reversed(first + count - 1, count);
  if (order == Order::kShuffled) return Chain::Shuffled(first, count, kShuffleSeed);
  return Chain::Sequential(first, count);
}

HostSpec DemoHost(const std::string& folder, const DemoOptions& options) {
  HostSpec host;
  std::string area_path = folder.size() <= 81 ? folder : "./";
  host.areas = {
      {"GENERAL", area_path, 0, 0x00000001},  {"MAIL", area_path, 0x01, 0x00000003},
      {"BULLETIN", area_path, 0, 0x00000001}, {"SALES", area_path, 0, 0x00000005},
      {"TECHTALK", area_path, 0, 0x00000001}, {"SYSOP", area_path, 0x80, 0x00000010},
  };
  // Appended after the others, so their message numbers and chains stay as they always were;
  // the member tree is built over all names in the host's order (unsigned bytes).
  host.members = {
      {"MARY ANN SMITH", {1, 3, 4, 6, 8, 9, 10, 12, 13, 14, 16, 17}},
      {"JOHN DOE", {2, 7, 11}},
      {"PETER JONES", {5}},
      {"SUSAN MILLER", {}},
      {"ALICE BROWN", Chain::Reversed(21, 4)},
      {kJuergenMueller, Chain::Sequential(23, 3)},
  };
  host.header.records = kDemoMessages;
  if (options.messages > 0) {
    host.members.push_back(
        {"LONG CHAIN", LongChain(options.messages, options.order.value_or(Order::kSequential))});
    host.header.records += options.messages;
  }
  host.config.node_count = int16_t(options.nodes);
  host.write_index_cache = true;
  if (folder.size() <= 45) {
    host.config.data_path = folder;
  } else {
    host.data_path_is_host_folder = false;
  }
  return host;
}

// A whole number from 1 to most, or nothing when the text is none.
std::optional<int32_t> WholeNumber(const std::string& text, int32_t most) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const long number = std::atol(text.c_str());
  if (number < 1 || number > most) return std::nullopt;
  return int32_t(number);
}

std::optional<Order> OrderNamed(const std::string& name) {
  if (name == "seq") return Order::kSequential;
  if (name == "rev") return Order::kReversed;
  if (name == "shuffled") return Order::kShuffled;
  return std::nullopt;
}

// An error line, named as the program was called; always false, for the parse to return.
bool Misuse(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", CalledName().c_str(), line.c_str());
  return false;
}

// The value of the option at args[*at], given as "--name VALUE" or "--name=VALUE" (*at moved
// past it), or nothing when the option has none.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, size_t* at,
                                       const std::string& name) {
  const std::string& arg = args[*at];
  if (arg != name) return arg.substr(name.size() + 1);
  if (*at + 1 == args.size()) return std::nullopt;
  return args[++*at];
}

// Takes the option at args[*at] that has a value (--nodes, --messages, --order); on misuse
// says why on standard error and returns false.
bool TakeValued(const std::vector<std::string>& args, size_t* at, const std::string& name,
                DemoOptions& options) {
  const std::optional<std::string> value = OptionValue(args, at, name);
  if (name == "--nodes") {
    if (!value) return Misuse("--nodes needs a number of nodes");
    const std::optional<int32_t> nodes = WholeNumber(*value, kMaxNodes);
    if (!nodes) {
      return Misuse("--nodes " + *value + ": the number of nodes must be 1 to " +
                    std::to_string(kMaxNodes));
    }
    options.nodes = *nodes;
  } else if (name == "--messages") {
    if (!value) return Misuse("--messages needs a number of messages");
    const std::optional<int32_t> messages = WholeNumber(*value, kMaxMessages);
    if (!messages) {
      return Misuse("--messages " + *value + ": the number of messages must be 1 to " +
                    std::to_string(kMaxMessages));
    }
    options.messages = *messages;
  } else {
    if (!value) return Misuse("--order needs an order: seq, rev or shuffled");
    options.order = OrderNamed(*value);
    if (!options.order) return Misuse("--order " + *value + ": the order is seq, rev or shuffled");
  }
  return true;
}

// The option's name when arg is one of those that take a value, alone or with "=VALUE".
std::optional<std::string> ValuedOption(const std::string& arg) {
  for (const char* name : {"--nodes", "--messages", "--order"}) {
    const std::string option = name;
    if (arg == option || arg.rfind(option + "=", 0) == 0) return option;
  }
  return std::nullopt;
}

// Reads the command line (options and the folder in any order, "--" ends the options); on
// misuse says why on standard error and returns nothing.
std::optional<DemoOptions> ParseArguments(const std::vector<std::string>& args) {
  DemoOptions options;
  std::vector<std::string> folders;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      folders.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (const std::optional<std::string> option = ValuedOption(arg)) {
      if (!TakeValued(args, &i, *option, options)) return std::nullopt;
    } else {
      Misuse("unknown option " + arg);
      return std::nullopt;
    }
  }
  if (options.help) return options;
  if (options.order && options.messages == 0) {
    Misuse("--order needs --messages: it orders the long chain");
    return std::nullopt;
  }
  if (folders.size() != 1 || folders[0].empty()) {
    Misuse(folders.empty()      ? "no folder given"
           : folders[0].empty() ? "the folder's name is empty"
                                : "more than one folder given");
    return std::nullopt;
  }
  options.folder = folders[0];
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') called = argv[0];
  const std::optional<DemoOptions> options =
      ParseArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!options) {
    SayUsage(stderr);
    return kExitUsage;
  }
  if (options->help) {
    SayUsage(stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  try {
    std::string folder = AbsoluteFolder(options->folder);
    tambix::testing::WriteHost(folder, DemoHost(folder, *options));
  } catch (const std::exception& error) {
    Misuse(error.what());
    return 1;
  }
  return 0;
}
