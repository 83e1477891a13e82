// A subboard's message base (header, text and member files), the member lookup and the layouts
// of the member record and the message header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "datafile/datafile.h"

namespace tambix {

inline constexpr int kBaseHeaderSize = 128;
inline constexpr int kBaseHeaderOffset = 12;

// Open flags.
inline constexpr uint8_t kOpenHeaderFile = 1;
inline constexpr uint8_t kOpenTextFile = 2;
inline constexpr uint8_t kOpenMemberFile = 4;
// With kOpenHeaderFile: the header file is opened read-only, for a run that only reads it (a
// dry run, a list); its lock is then a read lock (LockDataFile).
inline constexpr uint8_t kOpenReadOnly = 8;

struct MessageBase {
  DataFile HeaderFile;
  DataFile TextFile;
  DataFile MemberFile;
  uint8_t Name[9] = {};  // length byte + up to 8 characters
  uint8_t BaseHeader[kBaseHeaderSize] = {};
};

extern MessageBase ActiveBase;

// MemberRecord: 128 bytes.
inline constexpr int kMemberRecordSize = 128;
namespace member_field {
inline constexpr int kLeftLink = 1;
inline constexpr int kRightLink = 5;
inline constexpr int kName = 17;  // length byte + at most 25 characters
inline constexpr int kNameMax = 25;
inline constexpr int kFirstMessage = 53;
}  // namespace member_field
struct MemberRecord {
  uint8_t Bytes[kMemberRecordSize] = {};
  int32_t FirstMessage() const { return GetI32(Bytes + member_field::kFirstMessage); }
};

// MessageHeader: 256 bytes.
inline constexpr int kMessageHeaderSize = 256;
namespace header_field {
inline constexpr int kProtected = 196;
inline constexpr int kNextMessage = 240;
}  // namespace header_field
struct MessageHeader {
  uint8_t Bytes[kMessageHeaderSize] = {};
  uint8_t& Protected() { return Bytes[header_field::kProtected]; }
  int32_t NextMessage() const { return GetI32(Bytes + header_field::kNextMessage); }
};

// Record sizes this program can handle: a record must hold every field the program reads
// (up to NextMessage, up to FirstMessage) and fit the program's one buffer. Files that declare
// another size are refused when the base is opened.
inline constexpr RecordSizes kHeaderRecordSizes = {.smallest = header_field::kNextMessage + 4,
                                                   .largest = kMessageHeaderSize};
inline constexpr RecordSizes kMemberRecordSizes = {.smallest = member_field::kFirstMessage + 4,
                                                   .largest = kMemberRecordSize};

// Looks the subboard up (message subboards) and opens the files the flags select from the
// folder its directory record names. A name that is not found opens nothing and gives false.
bool OpenMessageBase(const std::string& name, MessageBase& base, uint8_t flags);
// The folder of the base's files as the directory of message subboards gives it (the host's
// name); nothing when the directory has no such area.
std::optional<std::string> MessageBaseFolder(const std::string& name);
// The opening steps once the folder is known: prefix + name (all of it) + extension.
bool OpenMessageFiles(const std::string& prefix, const std::string& name, MessageBase& base,
                      uint8_t flags);
void CloseMessageBase(MessageBase& base);
void ReadBaseHeader(MessageBase& base);
void InitMessageBases();
void ExitMessageBases();
// Tests: close ActiveBase's files and forget all module state (call before InitMessageBases
// when the exit chain was reset).
void ResetMessageBases();

uint8_t CompareMemberNames(const uint8_t* key, const uint8_t* stored);
// Reads member record n (from 1) into record; false, nothing read, for a number below 1 or a
// member file whose record size kMemberRecordSizes does not admit.
bool ReadMemberRecord(MemberRecord& record, int32_t n);
void FindMember(std::string name, MemberRecord& record, int32_t& number);
// The same search for the name's bytes as they are, not upper-cased: the record of a stored
// name (one --all took from the member file), also one the host's search cannot reach.
void FindStoredMember(std::string name, MemberRecord& record, int32_t& number);
// The names of at most `most` members of ActiveBase's member file whose names, upper-cased as
// FindMember does, are within `limit` edits (a byte inserted, deleted or changed) of one of
// keys, the closest first and the first in the member tree's order among equals; a name equal
// to a key is none of them. None when the member tree is damaged.
std::vector<std::string> NearMemberNames(const std::vector<std::string>& keys, size_t most,
                                         int limit);

}  // namespace tambix
