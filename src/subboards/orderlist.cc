// The order list: a text file naming areas, one per line, that replaces a loaded index by the
// named areas in the order named (for message subboards MAIL and BULLETIN first).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/scope_exit.h"
#include "subboards/subboards.h"

namespace tambix {

namespace {

constexpr uint8_t kCtrlZ = 26;
constexpr size_t kLineLimit = 255;
constexpr uint32_t kChunk = 4096;

// The list being reordered and the entries moved so far, in the order they were moved.
struct OrderRun {
  AreaKind kind = 0;
  std::vector<SubboardIndexEntry> moved;
};
OrderRun* running = nullptr;

void MoveEntryToOrder(const std::string& name) {
  SubboardList& list = *ListOf(running->kind);
  uint16_t n = FindIndexEntry(name, running->kind);
  if (n == 0 || list.Index[n - 1].RecordNumber == 0) return;
  running->moved.push_back(list.Index[n - 1]);
  list.Index[n - 1].RecordNumber = 0;
}

void TakeLine(std::string& line) {
  UpperCase(line);
  TrimSpaces(line);
  if (!line.empty() && line[0] != '#') MoveEntryToOrder(line);
  line.clear();
}

// Reads the text file line by line. A line ends at CR LF (a lone CR or LF also ends one); the
// file ends at its physical end or at Ctrl-Z; characters past the 255th of a line are skipped.
void ReadOrderLines(FileVar& list_file) {
  const int64_t size = FileSizeOrStop(list_file);
  std::vector<uint8_t> chunk(kChunk);
  std::string line;
  bool pending = false;   // characters (or a line end) since the last line was taken
  bool after_cr = false;  // the last byte was a CR: an LF right after it belongs to it
  for (int64_t position = 0; position < size;) {
    uint32_t count = uint32_t(std::min<int64_t>(kChunk, size - position));
    ReadFile(list_file, position, chunk.data(), count, OnFailure::kStop);
    position += count;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t c = chunk[i];
      if (c == kCtrlZ) {
        if (pending) TakeLine(line);
        return;
      }
      if (c == '\n' && after_cr) {
        after_cr = false;
        continue;
      }
      after_cr = c == '\r';
      if (c == '\r' || c == '\n') {
        TakeLine(line);
        pending = false;
        continue;
      }
      pending = true;
      if (line.size() < kLineLimit) line.push_back(char(c));
    }
  }
  if (pending) TakeLine(line);
}

}  // namespace

void ApplyOrderList(const std::string& order_list, AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return;
  FileVar list_file;
  if (OpenFileReadOnly(list_file, order_list) != dos::kOk) return;

  OrderRun run;
  run.kind = kind;
  running = &run;
  ScopeExit done([] { running = nullptr; });
  if (kind == kMessageAreas) {
    MoveEntryToOrder("MAIL");
    MoveEntryToOrder("BULLETIN");
  }
  ReadOrderLines(list_file);
  CloseFileOrStop(list_file);
  if (run.moved.empty()) return;

  auto index = std::make_unique<SubboardIndexEntry[]>(run.moved.size());
  std::copy(run.moved.begin(), run.moved.end(), index.get());
  list->Index = std::move(index);
  list->Count = uint16_t(run.moved.size());
  list->IndexReordered = true;
  if (CachedKind == kind) CachedKind = 0;  // its position is no longer the one it was found at
}

}  // namespace tambix
