// demo-host [--nodes N] FOLDER (installed as /usr/libexec/tambix/demo-host): writes a small
// sample host into the folder (made if needed) so a newcomer can try the program on it. Prints
// nothing but errors; exit code 0 when written, 64 for a command line it cannot run (nothing
// written), 1 when a file cannot be written.
//
// The host: CONFIG.QV2 (one node, or N with --nodes, so that the program takes the header
// file's lock), a directory of six message subboards including MAIL with its index cache, and
// MAIL's header and member files with six members:
//   JOHN DOE        3 messages        MARY ANN SMITH  12 messages (interleaved with others)
//   PETER JONES     1 message         SUSAN MILLER    no messages
//   ALICE BROWN     4 messages, newest first
//   JÜRGEN MÜLLER   3 messages, 23 to 25; the name stored in code page 437 (Ü is byte 9A)
// Messages 15 and 22 are in no chain. Paths are stored absolute when they fit the host's
// fields; otherwise the data path is left empty, and the host then works when the program runs
// inside the folder.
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
// JÜRGEN MÜLLER as code page 437 stores it.
const char kJuergenMueller[] = "J\x9ARGEN M\x9ALLER";

const char kUsage[] =
    "usage: /usr/libexec/tambix/demo-host [--nodes N] FOLDER\n"
    "Writes a sample host for tambix into FOLDER (made if needed; the host's files there are\n"
    "overwritten, other files are left alone).\n"
    "  --nodes N   a host of N nodes (1 to 255; default 1): with 2 or more, tambix takes the\n"
    "              lock on bytes 0 to 11 of MAIL.HDR, as beside other nodes\n"
    "  -h, --help  this text; nothing is written\n"
    "  --          ends the options (for a FOLDER whose name begins with -)\n";

struct DemoOptions {
  bool help = false;
  int nodes = 1;
  std::string folder{};
};

HostSpec DemoHost(const std::string& folder, int nodes) {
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
  host.header.records = 25;
  host.config.node_count = int16_t(nodes);
  host.write_index_cache = true;
  if (folder.size() <= 45) {
    host.config.data_path = folder;
  } else {
    host.data_path_is_host_folder = false;
  }
  return host;
}

// The node count of --nodes, or nothing when the text is no whole number in range.
std::optional<int> NodeCount(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const int nodes = std::atoi(text.c_str());
  if (nodes < 1 || nodes > kMaxNodes) return std::nullopt;
  return nodes;
}

// Takes --nodes N or --nodes=N, the option at args[*at] (moved past its value); on misuse says
// why on standard error and returns false.
bool TakeNodes(const std::vector<std::string>& args, size_t* at, DemoOptions& options) {
  const std::string& arg = args[*at];
  const bool joined = arg != "--nodes";
  if (!joined && *at + 1 == args.size()) {
    std::fprintf(stderr, "demo-host: --nodes needs a number of nodes\n");
    return false;
  }
  const std::string value = joined ? arg.substr(std::string("--nodes=").size()) : args[++*at];
  const std::optional<int> nodes = NodeCount(value);
  if (!nodes) {
    std::fprintf(stderr, "demo-host: --nodes %s: the number of nodes must be 1 to %d\n",
                 value.c_str(), kMaxNodes);
    return false;
  }
  options.nodes = *nodes;
  return true;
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
    } else if (arg == "--nodes" || arg.rfind("--nodes=", 0) == 0) {
      if (!TakeNodes(args, &i, options)) return std::nullopt;
    } else {
      std::fprintf(stderr, "demo-host: unknown option %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  if (options.help) return options;
  if (folders.size() != 1 || folders[0].empty()) {
    std::fprintf(stderr, "demo-host: %s\n",
                 folders.empty()      ? "no folder given"
                 : folders[0].empty() ? "the folder's name is empty"
                                      : "more than one folder given");
    return std::nullopt;
  }
  options.folder = folders[0];
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<DemoOptions> options =
      ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  try {
    std::string folder = AbsoluteFolder(options->folder);
    tambix::testing::WriteHost(folder, DemoHost(folder, options->nodes));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo-host: %s\n", error.what());
    return 1;
  }
  return 0;
}
