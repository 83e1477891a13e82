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
    // The cast matters because std::tolower is undefined for negative char values other than EOF.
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
  // utimensat takes the access time first and the modification time second; both get the model's
  // modification time.
  timespec times[2] = {st.st_mtim, st.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path + ": " + std::strerror(errno));
  }
}

// Works on a copy, so the plan stays as given. A loop replaces any loop_to the member already had
// and applies to every member of that name; an unknown name throws, so a misspelt plan does not
// silently produce a host without its loop.
std::vector<MemberSpec> ApplyLoops(const HostSpec& plan) {
  std::vector<MemberSpec> members = plan.members;
  for (const auto& [name, target] : plan.loops) {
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

// Needs the directory file to exist with its final time, because without an explicit cache time
// the cache takes over the directory's.
void WriteIndexCacheFile(const HostSpec& plan, const HostLayout& layout) {
  WriteFileBytes(layout.index_cache, IndexCacheBytes(layout.areas));
  if (plan.index_cache_time) {
    SetFileDosTime(layout.index_cache, *plan.index_cache_time);
  } else {
    CopyFileTime(layout.directory, layout.index_cache);
  }
}

}  // namespace

HostLayout WriteHost(const std::string& dir, const HostSpec& plan) {
  HostLayout layout;
  // The slash is needed because path() below simply joins folder and file name. The empty test
  // must come first, as back() on an empty string is undefined.
  layout.dir = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
  MakeFolders(layout.dir);
  auto path = [&](const char* name) { return layout.dir + FileName(name, plan.lower_case_names); };
  layout.config = path("CONFIG.QV2");
  layout.directory = path("SUBBOARD.QV2");
  layout.index_cache = path("SUBBOARD.SQX");
  layout.header = path("MAIL.HDR");
  layout.member = path("MAIL.MBR");
  layout.areas = plan.areas;
  for (AreaSpec& area : layout.areas) {
    // Filled in on the layout's copy, so the directory file, the index cache and the returned
    // layout work from the same areas.
    if (area.dir_path.empty()) area.dir_path = layout.dir;
  }
  layout.members = ApplyLoops(plan);
  layout.header_options = plan.header;
  // Stores the count actually used, so callers can pass these options on to the header helpers:
  // chains {1, 2} and {5} with no count set give 5.
  layout.header_options.records = HeaderRecordCount(layout.members, plan.header);

  if (plan.write_config) {
    ConfigSpec config = plan.config;
    if (config.data_path.empty() && plan.data_path_is_host_folder) config.data_path = layout.dir;
    WriteConfig(layout.config, config);
  }
  WriteDirectory(layout.directory, layout.areas, plan.directory);
  // Must follow the write, which would change the time again, and precede the index cache, which
  // may copy it.
  if (plan.directory_time) SetFileDosTime(layout.directory, *plan.directory_time);
  if (plan.write_index_cache) WriteIndexCacheFile(plan, layout);
  if (plan.write_header_file) {
    WriteHeaderFile(layout.header, layout.members, layout.header_options);
  }
  if (plan.write_member_file) {
    WriteMemberFile(layout.member, layout.members, plan.member_file);
  }
  // The layout names all paths, including those of files the plan told this function not to write.
  return layout;
}

}  // namespace tambix::testing
