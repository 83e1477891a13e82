// tambix_interop_host <folder> <messages> [shuffled]: writes a four-node host into the folder
// (made if needed) for the tests beside file servers: CONFIG.QV2 naming four nodes, the
// subboard directory with MAIL, and MAIL's files with one member, WALKER, whose chain holds
// every message (in order, or shuffled with a fixed seed). Paths are stored absolute when they
// fit the host's fields, else left empty (the host then works from inside the folder).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/host_writer.h"

namespace {

using tambix::testing::AbsoluteFolder;
using tambix::testing::Chain;
using tambix::testing::HostSpec;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: tambix_interop_host <folder> <messages> [shuffled]\n");
    return 2;
  }
  try {
    const std::string folder = AbsoluteFolder(argv[1]);
    const int32_t messages = std::atoi(argv[2]);
    HostSpec host;
    host.config.node_count = 4;
    const std::string area_path = folder.size() <= 81 ? folder : "";
    host.areas = {{"GENERAL", area_path}, {"MAIL", area_path, 0x01, 3}, {"SALES", area_path}};
    host.members = {
        {"WALKER", argc == 4 ? Chain::Shuffled(1, messages, 7) : Chain::Sequential(1, messages)}};
    if (folder.size() <= 45) {
      host.config.data_path = folder;
    } else {
      host.data_path_is_host_folder = false;
    }
    tambix::testing::WriteHost(folder, host);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tambix_interop_host: %s\n", error.what());
    return 1;
  }
  return 0;
}
