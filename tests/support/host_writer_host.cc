// A whole host in one folder: configuration, subboard directory, its index cache and the MAIL
// subboard's header and member files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host_writer.h"

namespace tambix::testing {
namespace {

std::string FileName(const std::string& name, bool lower_case) {
  std::string result = name;
  if (lower_case) {
    for (char& c : result) c = char(std::tolower(uint8_t(c)));
  }
  return result;
}

// Gives `path` exactly the modification time of `model`, to the nanosecond.
void CopyFileTime(const std::string& model, const std::string& path) {
  struct stat st;
  if (stat(model.c_str(), &st) != 0) {
    throw std::runtime_error("cannot read the time of " + model + ": " + std::strerror(errno));
  }
  timespec times[2] = {st.st_mtim, st.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path + ": " + std::strerror(errno));
  }
}

std::vector<MemberSpec> ApplyLoops(const HostSpec& spec) {
  std::vector<MemberSpec> members = spec.members;
  for (const auto& [name, target] : spec.loops) {
    bool found = false;
    for (MemberSpec& member : members) {
      if (member.name == name) {
        member.loop_to = target;
        found = true;
      }
    }
    if (!found) throw std::runtime_error("loop for a member that is not in the host: " + name);
  }
  return members;
}

void WriteIndexCacheFile(const HostSpec& spec, const HostLayout& layout) {
  WriteFileBytes(layout.index_cache, IndexCacheBytes(layout.areas));
  if (spec.index_cache_time) {
    SetFileDosTime(layout.index_cache, *spec.index_cache_time);
  } else {
    CopyFileTime(layout.directory, layout.index_cache);
  }
}

}  // namespace

HostLayout WriteHost(const std::string& dir, const HostSpec& spec) {
  HostLayout layout;
  layout.dir = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
  MakeFolders(layout.dir);
  auto path = [&](const char* name) { return layout.dir + FileName(name, spec.lower_case_names); };
  layout.config = path("CONFIG.QV2");
  layout.directory = path("SUBBOARD.QV2");
  layout.index_cache = path("SUBBOARD.SQX");
  layout.header = path("MAIL.HDR");
  layout.member = path("MAIL.MBR");
  layout.areas = spec.areas;
  for (AreaSpec& area : layout.areas) {
    if (area.dir_path.empty()) area.dir_path = layout.dir;
  }
  layout.members = ApplyLoops(spec);
  layout.header_options = spec.header;
  layout.header_options.records = HeaderRecordCount(layout.members, spec.header);

  if (spec.write_config) {
    ConfigSpec config = spec.config;
    if (config.data_path.empty() && spec.data_path_is_host_folder) config.data_path = layout.dir;
    WriteConfig(layout.config, config);
  }
  WriteDirectory(layout.directory, layout.areas, spec.directory);
  if (spec.directory_time) SetFileDosTime(layout.directory, *spec.directory_time);
  if (spec.write_index_cache) WriteIndexCacheFile(spec, layout);
  if (spec.write_header_file) {
    WriteHeaderFile(layout.header, layout.members, layout.header_options);
  }
  if (spec.write_member_file) {
    WriteMemberFile(layout.member, layout.members, spec.member_file);
  }
  return layout;
}

}  // namespace tambix::testing
