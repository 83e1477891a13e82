// The message base: a subboard's header, text and member files, opened from the folder that the
// subboard's directory record names.
#include "msgbase/msgbase.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/common.h"
#include "common/scope_exit.h"
#include "console/console.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"

namespace tambix {

MessageBase ActiveBase;

namespace {

// The exit procedure that was registered before ours, and whether ours is in the chain (a
// second start-up must not chain the procedure to itself).
ExitProcedure previous_exit = nullptr;
bool exit_registered = false;

// Longest file name a FileVar holds; a longer one would be cut to a different name.
constexpr size_t kMaxFileName = sizeof(FileVar::Name) - 1;

// The DirPath field may not claim more bytes than the directory record buffer holds.
constexpr size_t kDirPathCapacity = kDirRecordBuffer - dir_field::kDirPath - 1;

// Stores the values every open starts from and binds the name.
void PrepareFile(DataFile& f, uint16_t record_size, int32_t data_offset, const std::string& name) {
  f.RecordSize = record_size;
  f.DataOffset = data_offset;
  AssignFile(f.File, name);
}

// Opens one prepared file; false when it did not open or was refused. A name too long for the
// file variable is not opened at all: cut short it could name another file.
bool OpenChecked(DataFile& f, const std::string& name, const RecordSizes& accepted,
                 Access access = Access::kReadWrite) {
  if (name.size() > kMaxFileName) {
    NoteFailure({.what = "cannot open",
                 .reason = "the file name " + name + " is longer than the " +
                           std::to_string(kMaxFileName) + " characters a DOS file name may have",
                 .remedy = "give the subboard a shorter folder in the host's CONFIG program"});
    ReportLine("File name too long: " + name);
    return false;
  }
  return OpenDataFile(f, accepted, access);
}

void SetName(MessageBase& base, const std::string& name) {
  std::memset(base.Name, 0, sizeof base.Name);
  size_t length = name.size() < 8 ? name.size() : 8;
  base.Name[0] = uint8_t(length);
  std::memcpy(base.Name + 1, name.data(), length);
}

}  // namespace

bool OpenMessageFiles(const std::string& prefix, const std::string& name, MessageBase& base,
                      uint8_t flags) {
  const std::string stem = prefix + name;
  bool failed = false;
  if (flags & kOpenHeaderFile) {
    CloseMessageBase(base);
    const std::string file = stem + ".HDR";
    PrepareFile(base.HeaderFile, 256, 8320, file);
    failed = !OpenChecked(base.HeaderFile, file, kHeaderRecordSizes,
                          (flags & kOpenReadOnly) ? Access::kRead : Access::kReadWrite);
    if (!failed) {
      SetName(base, name);
      ReadBaseHeader(base);
      UpdateSubboardEntry(name, base.BaseHeader);
    }
  }
  if (flags & kOpenTextFile) {
    const std::string file = stem + ".MSG";
    PrepareFile(base.TextFile, 256, 128, file);
    // The text file's records are never read here: any size the file layer accepts will do.
    if (!failed) failed = !OpenChecked(base.TextFile, file, RecordSizes{}, Access::kRead);
  }
  if (flags & kOpenMemberFile) {
    const std::string file = stem + ".MBR";
    PrepareFile(base.MemberFile, 0, 0, file);
    if (!failed) {
      failed = !OpenChecked(base.MemberFile, file, kMemberRecordSizes, Access::kRead);
    }
  }
  return !failed;
}

bool OpenMessageBase(const std::string& name, MessageBase& base, uint8_t flags) {
  // A copy of its own, so that no lookup can change the name under it.
  const std::string wanted = name;  // NOLINT(performance-unnecessary-copy-initialization)
  const uint8_t* record = FindSubboard(wanted, kMessageAreas);
  if (record == nullptr) {
    NoteFailure({.what = "cannot open the " + wanted + " subboard",
                 .host_name = FileNameOf(ListOf(kMessageAreas)->DirFile.File),
                 .reason = "the subboard directory has no area named " + wanted,
                 .remedy = "create it with the host's CONFIG program"});
    return false;
  }
  const std::string prefix = GetPString(record + dir_field::kDirPath, kDirPathCapacity);
  return OpenMessageFiles(prefix, wanted, base, flags);
}

std::optional<std::string> MessageBaseFolder(const std::string& name) {
  const uint8_t* record = FindSubboard(name, kMessageAreas);
  if (record == nullptr) return std::nullopt;
  return GetPString(record + dir_field::kDirPath, kDirPathCapacity);
}

void CloseMessageBase(MessageBase& base) {
  // Writing the header file's cached records can end the program; the other files are closed
  // all the same on the way out (an unlocked file closes without writing anything).
  ScopeExit close_at_end([&base] {
    for (DataFile* f : {&base.TextFile, &base.MemberFile}) {
      if (f->IsOpen() && f->LockDepth == 0) CloseDataFile(*f);
    }
  });
  if (base.HeaderFile.IsOpen()) CloseDataFile(base.HeaderFile);
  if (base.TextFile.IsOpen()) CloseDataFile(base.TextFile);
  if (base.MemberFile.IsOpen()) CloseDataFile(base.MemberFile);
}

void ReadBaseHeader(MessageBase& base) {
  // A closed file has nothing to read; a locked one is being changed by this program.
  if (!base.HeaderFile.IsOpen() || base.HeaderFile.LockDepth != 0) return;
  ReadBlock(base.HeaderFile.File, base.BaseHeader, kBaseHeaderOffset, kBaseHeaderSize);
}

void InitMessageBases() {
  InitDataFile(ActiveBase.HeaderFile);
  InitDataFile(ActiveBase.TextFile);
  InitDataFile(ActiveBase.MemberFile);
  if (exit_registered) return;
  // The subboards come up first (the directory names each base's folder), so that their exit
  // procedure runs after ours: at exit the header file is closed, its cached records written
  // and its lock released, before an index cache is written. Otherwise, after a READ or WRITE
  // report under the lock, every node would wait while a copy of the index is written.
  if (!SubboardsReady) InitSubboards();
  previous_exit = RegisteredExitProc();
  RegisterExitProc(ExitMessageBases);
  exit_registered = true;
}

void ExitMessageBases() {
  RegisterExitProc(previous_exit);
  exit_registered = false;
  CloseMessageBase(ActiveBase);
}

void ResetMessageBases() {
  CloseMessageBase(ActiveBase);
  ActiveBase = MessageBase{};
  previous_exit = nullptr;
  exit_registered = false;
}

}  // namespace tambix
