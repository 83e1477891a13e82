// The host's configuration: CONFIG.QV2 (found in the current folder or through RIZUV) and the
// per-node files NODES.QV2 and CHAT.QV2. CONFIG.QV2 is never written.
#pragma once

#include <cstdint>
#include <string>

#include "common/common.h"

namespace tambix {

inline constexpr int32_t kConfigRecordSize = 6858;
inline constexpr int32_t kNodeRecordSize = 128;
inline constexpr int32_t kChatRecordSize = 512;

// Offsets of the interpreted fields of the configuration record.
namespace config_field {
inline constexpr int kNodeNumber = 57;
inline constexpr int kNodeCount = 59;
inline constexpr int kVersion = 61;
inline constexpr int kDataPath = 155;  // length byte + at most 45 characters
inline constexpr int kDataPathMax = 45;
inline constexpr int kChatPath = 201;  // length byte + text
inline constexpr int kTimingMethod = 816;
inline constexpr int kTextColor = 2147;
}  // namespace config_field

// LoadConfig flags.
inline constexpr uint8_t kLoadConfigRecord = 1;
inline constexpr uint8_t kLoadNodeFile = 2;
inline constexpr uint8_t kLoadChatFile = 4;

extern std::string ConfigDir;
extern uint8_t ConfigRecord[kConfigRecordSize];
extern FileVar ConfigFile, NodesFile, ChatFile;
extern int16_t ConfigVersion, NodeNumber, NodeCount;
extern uint8_t CurrentNode[kNodeRecordSize];

// Start-up (and a fresh start for tests): open mode 42h, nothing open, ConfigDir empty, the
// record and the copies of its fields zero.
void InitConfig();
// True when every step asked for succeeded; prints nothing on a false result. A wrong size or
// a version below 200 prints the version-mismatch line and halts with exit code 1. Without
// kLoadConfigRecord the record is reread from the open ConfigFile (false when none is open).
// A file that an earlier load left open is closed before the same step opens it again.
bool LoadConfig(uint8_t flags);
void CloseConfig();
// Where CONFIG.QV2 is, as LoadConfig looks for it, before anything of it is read: true when it
// is found, ConfigDir then naming its folder; false (ConfigDir as it was) when it is not.
bool LocateConfig();
// Appends a backslash unless the path is empty or ends in ':', '\\' or '/'.
void AddBackslash(std::string& path);
// Reads the one record from ConfigFile; a failed or short read is a run-time error.
void ReadConfigRecord();

// Fields of the loaded record.
std::string DataPath();
std::string ChatPath();
uint8_t TextColorSetting();

}  // namespace tambix
