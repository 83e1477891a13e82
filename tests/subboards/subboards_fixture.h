// Shared set-up of the directory tests: a fresh host folder as the data path, the platform
// double installed, every module's state started afresh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "support/fake_env.h"
#include "support/halt_code.h"
#include "support/host_writer.h"
#include "tree/tree.h"

namespace tambix::testing {

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The name of a case of a table, for the test's name: the case's `what`.
inline constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.what); };

class SubboardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRuntime();
    ResetConsole();
    ResetSubboards();
    DosVersion = env_.QueryDosVersion();
    dir_ = MakeTempDir("subboards");
    std::memset(ConfigRecord, 0, sizeof ConfigRecord);
    PutPString(ConfigRecord + config_field::kDataPath, config_field::kDataPathMax, dir_);
  }
  void TearDown() override {
    ResetSubboards();
    ResetRuntime();
    RemoveTree(dir_);
  }

  std::string DirPath(AreaKind kind = kMessageAreas) const {
    return dir_ + DirectoryFileName(kind);
  }
  std::string CachePath(AreaKind kind = kMessageAreas) const {
    return dir_ + IndexCacheFileName(kind);
  }

  void WriteAreas(const std::vector<AreaSpec>& areas, const DirectoryOptions& options = {},
                  AreaKind kind = kMessageAreas) {
    WriteDirectory(DirPath(kind), areas, options);
  }

  // Reads of directory records (not of the header block or the tree header).
  int RecordReads(AreaKind kind = kMessageAreas, int32_t data_offset = 24) const {
    int reads = 0;
    for (const FakeEnv::Call& call : env_.Calls(FakeEnv::Op::kRead)) {
      if (EndsWith(call.name, DirectoryFileName(kind)) && call.position >= data_offset) ++reads;
    }
    return reads;
  }
  int CallsOn(FakeEnv::Op op, const std::string& tail) const {
    int n = 0;
    for (const FakeEnv::Call& call : env_.Calls(op)) n += EndsWith(call.name, tail) ? 1 : 0;
    return n;
  }
  // Stages a fault: every call of this kind on a file whose name ends so (any file for "")
  // fails with code.
  void FailOn(FakeEnv::Op op, const std::string& tail, DosCode code) {
    env_.fault = [op, tail, code](const FakeEnv::Call& call) -> std::optional<DosCode> {
      if (call.op == op && EndsWith(call.name, tail)) return code;
      return std::nullopt;
    };
  }
  static Bytes IndexBytesOf(AreaKind kind) {
    const SubboardList& list = SubboardLists[kind];
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(list.Index.get());
    return Bytes(begin, begin + size_t(list.Count) * 16);
  }
  static std::vector<std::string> IndexNames(AreaKind kind) {
    std::vector<std::string> names;
    const SubboardList& list = SubboardLists[kind];
    for (int i = 0; i < list.Count; ++i) {
      const SubboardIndexEntry& e = list.Index[i];
      names.emplace_back(reinterpret_cast<const char*>(e.Name + 1), e.Name[0]);
    }
    return names;
  }
  // Files in the host folder other than those named.
  std::vector<std::string> StrayFiles(const std::vector<std::string>& expected) const {
    std::vector<std::string> stray;
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
      std::string name = item.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        stray.push_back(name);
      }
    }
    return stray;
  }

  FakeEnv env_;
  std::string dir_;
};

}  // namespace tambix::testing
