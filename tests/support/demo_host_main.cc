// tambix_demo_host <folder>: writes a small sample host into the folder (made if needed) so a
// newcomer can try the program on it. Prints nothing but errors; exit code 0 when written.
//
// The host: CONFIG.QV2 (one node), a directory of six message subboards including MAIL with its
// index cache, and MAIL's header and member files with five members:
//   JOHN DOE        3 messages        MARY ANN SMITH  12 messages (interleaved with others)
//   PETER JONES     1 message         SUSAN MILLER    no messages
//   ALICE BROWN     4 messages, newest first
// Paths are stored absolute when they fit the host's fields; otherwise the data path is left
// empty, and the host then works when the program runs inside the folder.
#include <cstdio>
#include <exception>
#include <string>

#include "host_writer.h"

namespace {

using tambix::testing::AbsoluteFolder;
using tambix::testing::AreaSpec;
using tambix::testing::Chain;
using tambix::testing::HostSpec;

HostSpec DemoHost(const std::string& folder) {
  HostSpec host;
  std::string area_path = folder.size() <= 81 ? folder : "./";
  host.areas = {
      {"GENERAL", area_path, 0, 0x00000001},  {"MAIL", area_path, 0x01, 0x00000003},
      {"BULLETIN", area_path, 0, 0x00000001}, {"SALES", area_path, 0, 0x00000005},
      {"TECHTALK", area_path, 0, 0x00000001}, {"SYSOP", area_path, 0x80, 0x00000010},
  };
  host.members = {
      {"MARY ANN SMITH", {1, 3, 4, 6, 8, 9, 10, 12, 13, 14, 16, 17}},
      {"JOHN DOE", {2, 7, 11}},
      {"PETER JONES", {5}},
      {"SUSAN MILLER", {}},
      {"ALICE BROWN", Chain::Reversed(21, 4)},
  };
  host.header.records = 22;  // one more message than the chains use: a deleted one
  host.write_index_cache = true;
  if (folder.size() <= 45) {
    host.config.data_path = folder;
  } else {
    host.data_path_is_host_folder = false;
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: tambix_demo_host <folder>\n");
    return 2;
  }
  try {
    std::string folder = AbsoluteFolder(argv[1]);
    tambix::testing::WriteHost(folder, DemoHost(folder));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tambix_demo_host: %s\n", error.what());
    return 1;
  }
  return 0;
}
