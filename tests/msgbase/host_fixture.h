// A fresh program state and a temporary host folder for each message-base test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "tree/tree.h"

namespace tambix {

// The test helpers' names that every message-base test uses.
using testing::Bytes;
using testing::FakeEnv;
using testing::HostLayout;
using testing::HostSpec;

class HostFolderTest : public ::testing::Test {
 protected:
  explicit HostFolderTest(const char* prefix) : prefix_(prefix) {}
  void SetUp() override {
    dir_ = testing::MakeTempDir(prefix_);
    ResetRuntime();
    ResetConsole();
    ResetSubboards();
    ResetMessageBases();
    InitConfig();
    InitRecordFiles();
    InitMessageBases();
  }
  void TearDown() override {
    ResetMessageBases();
    ResetSubboards();
    CloseConfig();
    testing::RemoveTree(dir_);
  }
  // Starts a case of a table afresh: nothing open, nothing loaded, no host files.
  void Fresh() {
    ResetMessageBases();
    InitMessageBases();
    ResetSubboards();
    CloseConfig();
    InitConfig();
    testing::RemoveTree(dir_);
  }

  std::string dir_;

 private:
  const char* prefix_;
};

}  // namespace tambix
