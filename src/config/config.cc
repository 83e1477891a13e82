// Configuration state, start-up, closing and the fields of the loaded record.
#include "config/config.h"

#include <cstring>

namespace tambix {

std::string ConfigDir;
uint8_t ConfigRecord[kConfigRecordSize];
FileVar ConfigFile, NodesFile, ChatFile;
int16_t ConfigVersion = 0, NodeNumber = 0, NodeCount = 0;
uint8_t CurrentNode[kNodeRecordSize];

void InitConfig() {
  FileOpenMode = kOpenReadWriteDenyNone;
  // Forgotten, not closed: a fresh start owns no handle of an earlier one.
  for (FileVar* f : {&ConfigFile, &NodesFile, &ChatFile}) {
    f->Mode = FileMode::kClosed;
    f->Handle = -1;
  }
  ConfigDir.clear();
  std::memset(ConfigRecord, 0, sizeof ConfigRecord);
  // Also forget what an earlier load copied, so that a fresh start is complete.
  ConfigVersion = 0;
  NodeNumber = 0;
  NodeCount = 0;
  std::memset(CurrentNode, 0, sizeof CurrentNode);
}

void CloseConfig() {
  CloseFile(ConfigFile);  // each only if open
  CloseFile(NodesFile);
  CloseFile(ChatFile);
}

void AddBackslash(std::string& path) {
  if (path.empty()) return;
  char last = path.back();
  // A path that already ends in a POSIX separator is left alone too.
  if (last == ':' || last == '\\' || last == '/') return;
  path += '\\';
}

std::string DataPath() {
  return GetPString(ConfigRecord + config_field::kDataPath, config_field::kDataPathMax);
}

std::string ChatPath() { return GetPString(ConfigRecord + config_field::kChatPath, kMaxString); }

uint8_t TextColorSetting() { return ConfigRecord[config_field::kTextColor]; }

}  // namespace tambix
