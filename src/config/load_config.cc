// Finding and reading CONFIG.QV2, and bringing NODES.QV2 and CHAT.QV2 up to NodeCount + 1
// records.
#include <cstring>
#include <optional>

#include "common/coding.h"
#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix {
namespace {

constexpr size_t kRizuvMax = 60;
constexpr const char* kConfigName = "CONFIG.QV2";

// The version-mismatch stop; why names what was found in the CONFIG.QV2 that was read.
[[noreturn]] void VersionMismatch(const std::string& why) {
  NoteFailure({.what = "configuration version mismatch",
               .host_name = ConfigDir + kConfigName,
               .reason = why,
               .remedy = "this CONFIG.QV2 is not the host's current configuration: run the "
                         "host's CONFIG program, or point RIZUV at the right folder"});
  WriteLn("Version mismatch -- Please run CONFIG program");
  CloseConfig();
  Halt(1);
}

// CONFIG.QV2 was found nowhere: said only when the run then fails (without a configuration
// the other files are looked for in the current folder). The line names the last place tried,
// as the host would name it and as the Linux path it became.
void NoteConfigNotFound(const std::optional<std::string>& rizuv) {
  std::string where = "not in the current folder; RIZUV is not set";
  if (rizuv) {
    where = "not in RIZUV's folder, nor in the current folder " + LinuxPathOf("");
  } else if (!ConfigDir.empty()) {
    where = "not in the configuration folder given";
  }
  NoteCircumstance({.what = "CONFIG.QV2 not found",
                    .host_name = ConfigDir + kConfigName,
                    .reason = where,
                    .remedy = "run tambix in the host's configuration folder, or set RIZUV to it "
                              "(without CONFIG.QV2 the host's files are looked for in the current "
                              "folder)"});
}

// RIZUV names the configuration folder in at most 60 characters; a longer value is cut, and
// the cut is said, since the folder then searched is another one.
std::string ConfigFolderOf(const std::string& rizuv) {
  if (rizuv.size() <= kRizuvMax) return rizuv;
  std::string cut = rizuv.substr(0, kRizuvMax);
  NoteWarning({.what = "RIZUV is " + std::to_string(rizuv.size()) +
                       " characters long, longer than the " + std::to_string(kRizuvMax) +
                       " a configuration folder may have",
               .reason = "only " + cut + " was searched",
               .remedy = "give the configuration a shorter folder (a symbolic link will do)"});
  return cut;
}

DosCode FindConfig(FindResult& found) {
  AddBackslash(ConfigDir);
  return FindFile(ConfigDir + kConfigName, kSearchFiles, &found);
}

// Looks for CONFIG.QV2: in ConfigDir (the current folder while it is empty), then, only when
// ConfigDir was empty, in the folder that RIZUV names (*rizuv_tried: that folder, when set).
// ConfigDir is left at the folder searched last.
DosCode SearchConfig(std::optional<std::string>* rizuv_tried) {
  FindResult found;
  DosCode code = FindConfig(found);
  if (code != dos::kOk && ConfigDir.empty()) {
    std::optional<std::string> rizuv = CurrentEnv().GetEnvironment("RIZUV");
    ConfigDir = rizuv ? ConfigFolderOf(*rizuv) : std::string();
    if (rizuv && !rizuv->empty()) *rizuv_tried = ConfigDir;
    code = FindConfig(found);
  }
  return code;
}

// Finds and opens CONFIG.QV2. Its size is taken from the file opened, not from the search: the
// record is read only from a file of a configuration record's size, and of any other file
// nothing but its size is said.
bool OpenConfigFile() {
  std::optional<std::string> rizuv_tried;
  DosCode code = SearchConfig(&rizuv_tried);
  if (code != dos::kOk) {
    NoteConfigNotFound(rizuv_tried);
    return false;
  }
  CloseFile(ConfigFile);  // a second load must not leak the first handle
  code = OpenFileReadOnly(ConfigFile, ConfigDir + kConfigName);  // never written
  if (code != dos::kOk) {
    // Said at every end, also of a run that then succeeds: the run worked without the host's
    // configuration (its node count, its data path), which the sysop must know.
    NoteWarning({.what = "cannot open the configuration",
                 .host_name = FileNameOf(ConfigFile),
                 .status = AnswerOf(ConfigFile, code),
                 .remedy = "the run went on without it, as on a multinode host, with the host's "
                           "files in the current folder",
                 .access = Access::kRead});
    return false;
  }
  const int64_t size = FileSizeOrStop(ConfigFile, {.what = "cannot measure the configuration"});
  if (size != kConfigRecordSize) {
    VersionMismatch("it holds " + std::to_string(size) + " bytes, a configuration record has " +
                    std::to_string(kConfigRecordSize));
  }
  return true;
}

// The data path as the record holds it: a length byte beyond the field's 45 characters is cut
// to them, and said; an empty path means the current folder, which a failing run says.
void CheckDataPath() {
  const uint8_t length = ConfigRecord[config_field::kDataPath];
  const std::string config_name = FileNameOf(ConfigFile);
  if (length > config_field::kDataPathMax) {
    NoteWarning({.host_name = config_name,
                 .reason = "the configuration's data path claims " + std::to_string(length) +
                           " characters, more than the " +
                           std::to_string(config_field::kDataPathMax) + " its field holds: only " +
                           DataPath() + " was used",
                 .remedy = "set the data path again with the host's CONFIG program",
                 .access = Access::kRead});
  } else if (length == 0) {
    NoteCircumstance({.what = "empty data path",
                      .host_name = config_name,
                      .reason = "the configuration's data path is empty, so the current folder "
                                "was used"});
  }
}

// Takes the interpreted fields from the record just read; returns whether ChatPath is empty.
bool TakeRecordFields() {
  const uint8_t* rec = ConfigRecord;
  ConfigVersion = GetI16(rec + config_field::kVersion);
  bool chat_path_empty = rec[config_field::kChatPath] == 0;
  MultiNode = GetI16(rec + config_field::kNodeCount) > 1;
  TimingMethod = rec[config_field::kTimingMethod];
  if (ConfigVersion < 200) {
    // Nothing of a record that is none is quoted: the file may be any file of the right size.
    VersionMismatch("its version field is below 200, the oldest version tambix reads");
  }
  NodeNumber = GetI16(rec + config_field::kNodeNumber);
  NodeCount = GetI16(rec + config_field::kNodeCount);
  CheckDataPath();
  return chat_path_empty;
}

// Writes all-zero records from the first missing whole record up to record NodeCount.
void ExtendWithZeroRecords(FileVar& f, uint16_t record_size) {
  int64_t count = FileSizeOrStop(f, {.what = "cannot measure"}) / record_size;
  if (count > NodeCount) return;
  uint8_t zeros[kChatRecordSize] = {};
  for (int32_t i = int32_t(count); i <= NodeCount; ++i) {
    WriteBlock(f, zeros, i * int32_t(record_size), record_size);
  }
}

bool OpenExisting(FileVar& f, const std::string& name) {
  AssignFile(f, name);
  return OpenFileShared(f) == dos::kOk;
}

bool LoadNodeFile() {
  CloseFile(NodesFile);
  if (!OpenExisting(NodesFile, DataPath() + "NODES.QV2") &&
      !OpenExisting(NodesFile, ConfigDir + "NODES.QV2")) {
    return false;
  }
  ExtendWithZeroRecords(NodesFile, kNodeRecordSize);
  ReadBlock(NodesFile, CurrentNode, int32_t(NodeNumber) * kNodeRecordSize, kNodeRecordSize);
  return true;
}

bool LoadChatFile(bool chat_path_empty) {
  CloseFile(ChatFile);
  std::string name = (chat_path_empty ? DataPath() : ChatPath()) + "CHAT.QV2";
  if (!OpenExisting(ChatFile, name) && CreateFile(ChatFile) != dos::kOk) return false;
  // Open from here: CloseConfig closes it whatever happens next.
  ExtendWithZeroRecords(ChatFile, kChatRecordSize);
  return true;
}

}  // namespace

bool LocateConfig() {
  const std::string given = ConfigDir;
  std::optional<std::string> rizuv_tried;
  if (SearchConfig(&rizuv_tried) == dos::kOk) return true;
  ConfigDir = given;
  return false;
}

void ReadConfigRecord() {
  std::memset(ConfigRecord, 0, sizeof ConfigRecord);
  ReadFile(ConfigFile, 0, ConfigRecord, kConfigRecordSize, OnFailure::kStop,
           {.what = "cannot read the configuration record"});
}

bool LoadConfig(uint8_t flags) {
  bool result = true;
  if (flags & kLoadConfigRecord) {
    result = OpenConfigFile();
  } else if (!ConfigFile.IsOpen()) {
    result = false;  // nothing to reread the record from
  }
  bool chat_path_empty = true;
  if (result) {
    ReadConfigRecord();
    chat_path_empty = TakeRecordFields();
  }
  if (result && (flags & kLoadNodeFile)) result = LoadNodeFile();
  if (result && (flags & kLoadChatFile)) result = LoadChatFile(chat_path_empty);
  if (!result) CloseConfig();
  return result;
}

}  // namespace tambix
