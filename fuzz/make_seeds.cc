// Writes the seed corpus of the fuzz targets: a few well-formed inputs per target, made with the
// host writer, so the fuzzer starts from files the program accepts.
//
//   fuzz_seeds <corpus folder>     (writes <folder>/<target>/<seed name>)
#include <cstdio>
#include <string>
#include <vector>

#include "common/coding.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

// root is used as given, and every seed lands at root/target/name, so a seed name must be unique
// within its target or the same path is written twice.
struct Writer {
  std::string root;
  void Seed(const std::string& target, const std::string& name, const Bytes& bytes) const {
    MakeFolders(root + "/" + target);
    WriteFileBytes(root + "/" + target + "/" + name, bytes);
  }
};

// A part: 16-bit little-endian length, then the bytes.
void AddPart(Bytes& input, const Bytes& part) {
  // The length has 16 bits, so a part must stay below 65536 bytes for it to match what follows. A
  // part of 300 bytes starts with 44, 1 (44 + 256).
  input.push_back(uint8_t(part.size()));
  input.push_back(uint8_t(part.size() >> 8));
  input.insert(input.end(), part.begin(), part.end());
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Mirrors how the targets read an input: Byte for the control, Part for each element of parts,
// Rest for the tail. The tail carries no length, so it must come last, and the parts must stand in
// the order the target takes them.
Bytes Join(uint8_t control, const std::vector<Bytes>& parts, const Bytes& rest) {
  Bytes input{control};
  for (const Bytes& part : parts) AddPart(input, part);
  input.insert(input.end(), rest.begin(), rest.end());
  return input;
}

void ConfigSeeds(const Writer& w) {
  ConfigSpec single;
  // Control 1 sets only the lowest LoadConfig flag and asks for no second load. The two empty
  // parts mean that neither the node file nor the chat file exists.
  w.Seed("config", "single-node", Join(1, {{}, {}}, ConfigBytes(single)));
  ConfigSpec multi;
  multi.node_number = 2;
  multi.node_count = 3;
  multi.timing_method = 0;
  multi.text_color = 27;
  // The control byte comes to 0xFF: all three flags in both loads, a second load, and a chat path
  // that names the folder. The node file is 128 bytes of 1; the empty second part leaves the chat
  // file out.
  w.Seed("config", "nodes-and-chat",
         Join(0x80 | 0x08 | 0x70 | 7, {Bytes(128, 1), {}}, ConfigBytes(multi)));
  ConfigSpec old;
  old.version = 150;
  w.Seed("config", "old-version", Join(1, {{}, {}}, ConfigBytes(old)));
}

const std::vector<AreaSpec> kAreas = {{"BULLETIN", "C:\\BBS\\BUL\\", 1, 2},
                                      {"GENERAL", "", 3, 4},
                                      {"MAIL", "", 5, 6},
                                      {"SALES", "", 7, 8},
                                      {"ZOO", "", 9, 10}};

void SubboardSeeds(const Writer& w) {
  const Bytes directory = DirectoryBytes(kAreas);
  // Control 19: the cache exists, is stamped newer than the directory, and the entry looked up is
  // refreshed.
  w.Seed("subboards", "fresh-cache",
         Join(1 | 2 | 16, {Text("MAIL"), directory, IndexCacheBytes(kAreas)}, {}));
  // Control 13: the cache is stamped older, the order list is applied and the directory is loaded
  // twice. The list mixes a # line, a leading blank, lower-case names and a last line ended by
  // 1Ah, the DOS end-of-file mark, instead of a line break.
  w.Seed("subboards", "stale-cache-and-order",
         Join(1 | 4 | 8, {Text("SAL"), directory, IndexCacheBytes(kAreas)},
              Text("# order\r\n mail\r\nBULLETIN\r\nzoo\x1a")));
  DirectoryOptions list;
  list.shape.kind = TreeShape::kDegenerate;
  list.record_size = 120;
  // Bit 0 is clear, so no cache file is written and the empty third part only keeps the layout.
  w.Seed("subboards", "list-tree", Join(16, {Text("GEN"), DirectoryBytes(kAreas, list), {}}, {}));
  DirectoryOptions loop;
  loop.shape.kind = TreeShape::kExplicit;
  loop.shape.root = 2;
  // Record 2 is the root and links to 1 and 3; the second link of 3 leads back to 2, so a search
  // that keeps going that way never meets a 0 link.
  loop.shape.links = {{0, 0}, {1, 3}, {0, 2}};
  w.Seed("subboards", "looping-tree",
         Join(0, {Text("MAIL"), DirectoryBytes(kAreas, loop), {}}, {}));
}

const std::vector<MemberSpec> kMembers = {
    {"ALICE BROWN", {2, 4}}, {"JOHN DOE", {1, 3, 5}}, {"MARY ANN SMITH", {6}}, {"ZED", {}}};

// This target has no control byte, so the inputs are put together by hand and not with Join: the
// name as a part, then the member file as the rest.
void MemberSeeds(const Writer& w) {
  Bytes input;
  AddPart(input, Text("john doe"));
  Bytes file = MemberFileBytes(kMembers);
  input.insert(input.end(), file.begin(), file.end());
  w.Seed("members", "balanced", input);

  MemberFileOptions list;
  list.shape.kind = TreeShape::kDegenerate;
  list.record_size = 60;
  // input is reused for each seed; without the clear, the new name would follow the previous
  // seed's bytes.
  input.clear();
  AddPart(input, Text("MARY ANN SMITH"));
  file = MemberFileBytes(kMembers, list);
  input.insert(input.end(), file.begin(), file.end());
  w.Seed("members", "list-tree", input);

  input.clear();
  AddPart(input, Text("NOBODY AT ALL WITH A NAME TOO LONG"));
  file = MemberFileBytes(kMembers);
  input.insert(input.end(), file.begin(), file.end());
  w.Seed("members", "not-found", input);
}

// Only the first message number matters here: the walk target overwrites the name and zeroes the
// links before it writes the member file.
Bytes MemberRecordFor(int32_t first_message) {
  Bytes record(128, 0);
  PutI32(&record[member_offset::kFirstMessage], first_message);
  return record;
}

void WalkSeeds(const Writer& w) {
  HeaderFileOptions small;
  small.data_offset = 140;  // right after the base header: small files
  small.protected_bytes = {{3, 2}};
  // The chain begins with message 3, so the member record below must also name 3 for the walk to
  // start at its head.
  const std::vector<MemberSpec> chain = {{"JOHN DOE", {3, 1, 2, 6, 7, 8, 4, 5}}};
  const Bytes headers = HeaderFileBytes(chain, small);
  w.Seed("walk", "protect", Join(0, {MemberRecordFor(3)}, headers));
  // Control 3 is unprotect (bit 0) on a multinode host (bit 1); control 0 above is protect on a
  // single node.
  w.Seed("walk", "unprotect-two-nodes", Join(1 | 2, {MemberRecordFor(3)}, headers));
  // Longer than the walk's cache: changed headers are written in runs and one by one.
  const std::vector<MemberSpec> long_chain = {
      {"JOHN DOE", {3, 4, 5, 6, 1, 9, 10, 11, 12, 13, 2, 20, 21, 22, 14, 15, 7, 8, 16, 17}}};
  w.Seed("walk", "longer-than-the-cache",
         Join(0, {MemberRecordFor(3)}, HeaderFileBytes(long_chain, small)));
  std::vector<MemberSpec> looping = {{"JOHN DOE", {2, 1}}};
  // The chain runs 2, 1 and then back to 2, so following the links alone never ends.
  looping[0].loop_to = 2;
  w.Seed("walk", "loop", Join(0, {MemberRecordFor(2)}, HeaderFileBytes(looping, small)));
}

}  // namespace
}  // namespace tambix::testing

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  tambix::testing::Writer w{argv[1]};
  tambix::testing::ConfigSeeds(w);
  tambix::testing::SubboardSeeds(w);
  tambix::testing::MemberSeeds(w);
  tambix::testing::WalkSeeds(w);
  return 0;
}
