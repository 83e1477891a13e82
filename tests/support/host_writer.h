// Writes a host's files byte-exactly, for tests, benchmarks and the demo host. Nothing here is
// linked into the program. All numbers little-endian; all writes are plain POSIX file writes.
//
// Typical use:
//   HostSpec host;                                  // CONFIG.QV2 + SUBBOARD.QV2 + MAIL.*
//   host.members = {{"JOHN DOE", Chain::Sequential(1, 3)}, {"MARY ANN SMITH", {7}}};
//   HostLayout layout = WriteHost(dir, host);       // returns where everything went
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tambix::testing {

using Bytes = std::vector<uint8_t>;

// ---- Small file helpers --------------------------------------------------------------------
Bytes ReadFileBytes(const std::string& path);  // empty when missing
void WriteFileBytes(const std::string& path, const Bytes& bytes);
// Sets a file's modification time from a DOS packed stamp (local time), or from Unix seconds.
void SetFileDosTime(const std::string& path, uint32_t packed);
void SetFileUnixTime(const std::string& path, int64_t seconds);
uint32_t DosPackedTime(int year, int month, int day, int hour, int minute, int second);
// A fresh temporary folder (removed by the caller or left for inspection); ends in '/'.
std::string MakeTempDir(const std::string& prefix = "tambix");
void RemoveTree(const std::string& path);

// ---- CONFIG.QV2 -----------------------------------------------------------------------------
struct ConfigSpec {
  int16_t node_number = 1;
  int16_t node_count = 1;  // above 1: multinode
  int16_t version = 200;
  std::string data_path;   // stored as given (length byte + text, at most 45)
  std::string chat_path;
  uint8_t timing_method = 1;
  uint8_t text_color = 7;
  size_t size = 6858;      // other sizes make a damaged file
};
Bytes ConfigBytes(const ConfigSpec& spec);  // other bytes carry a recognisable pattern
void WriteConfig(const std::string& path, const ConfigSpec& spec);

// ---- Record files (12-byte header block) -------------------------------------------------------
// Header block: bytes 0-1 and 8-11 carry a pattern; record size at 2, data offset at 4.
Bytes DataFileHeaderBytes(uint16_t record_size, int32_t data_offset);

// ---- Tree files: directory (SUBBOARD.QV2 / FILEDIR.QV2) and members (.MBR) ------------------
// Tree layout: tree header at 12 (root at 12, unused at 16, count at 20); in each record the
// links at 1 (left) and 5 (right), the name key at 17.
struct TreeShape {
  enum Kind { kBalanced, kDegenerate, kExplicit } kind = kBalanced;
  // kExplicit: links[i] = {left, right} of record i + 1; root and count as given.
  std::vector<std::pair<int32_t, int32_t>> links;
  int32_t root = 0;
  std::optional<int32_t> count;  // TreeRecords; default: the number of records
};

struct AreaSpec {
  std::string name;      // at most 8 characters (longer is cut, as the host stores it)
  std::string dir_path;  // stored at offset 26 as given
  uint8_t attr_byte = 0;
  uint32_t attr_set = 0;
};
struct DirectoryOptions {
  uint16_t record_size = 160;
  int32_t data_offset = 24;
  TreeShape shape;
};
// Records are numbered in the order given; the tree over them is sorted by name.
Bytes DirectoryBytes(const std::vector<AreaSpec>& areas, const DirectoryOptions& options = {});
void WriteDirectory(const std::string& path, const std::vector<AreaSpec>& areas,
                    const DirectoryOptions& options = {});
// The exact bytes of the index cache file that a sorted load of these areas gives (16 per entry).
Bytes IndexCacheBytes(const std::vector<AreaSpec>& areas);

struct MemberSpec {
  std::string name;             // stored as given (at most 25 characters)
  std::vector<int32_t> chain;   // message numbers; FirstMessage = chain[0] or 0 when empty
  std::optional<int32_t> first_message;  // overrides chain[0] (damaged records)
};
struct MemberFileOptions {
  uint16_t record_size = 128;
  int32_t data_offset = 24;
  TreeShape shape;
};
Bytes MemberFileBytes(const std::vector<MemberSpec>& members, const MemberFileOptions& o = {});
void WriteMemberFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const MemberFileOptions& options = {});

// ---- Header file (.HDR) -----------------------------------------------------------------------
struct HeaderFileOptions {
  uint16_t record_size = 256;
  int32_t data_offset = 8320;
  int32_t records = 0;  // at least the highest message number of any chain
  uint8_t attr_byte = 0x11;           // base header byte 0
  uint32_t attr_set = 0x04030201;     // base header bytes 2-5
  uint8_t initial_protected = 0;      // Protected byte of every header
};
// Every byte of every header that is not Protected (196) or NextMessage (240) carries a pattern
// derived from the record number, so a torn or foreign write shows. NextMessage links are set
// from the members' chains (the last of a chain gets 0, or `loop_to` when set).
Bytes HeaderFileBytes(const std::vector<MemberSpec>& members, const HeaderFileOptions& options);
void WriteHeaderFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const HeaderFileOptions& options);
// Offset of record n in a file written with these options.
int64_t HeaderRecordOffset(const HeaderFileOptions& options, int32_t n);

// ---- Chains -----------------------------------------------------------------------------------
struct Chain {
  static std::vector<int32_t> Sequential(int32_t first, int32_t count);  // first, first+1, ...
  static std::vector<int32_t> Reversed(int32_t last, int32_t count);     // last, last-1, ...
  static std::vector<int32_t> Shuffled(int32_t first, int32_t count, uint32_t seed);
};

// ---- A whole host ----------------------------------------------------------------------------
struct HostSpec {
  ConfigSpec config;              // data_path defaults to the host folder itself
  std::vector<AreaSpec> areas = {{"BULLETIN", ""}, {"GENERAL", ""}, {"MAIL", ""}, {"SALES", ""}};
  std::vector<MemberSpec> members;
  HeaderFileOptions header;       // records default to the highest message number used
  MemberFileOptions member_file;
  DirectoryOptions directory;
  bool write_config = true;
  bool write_header_file = true;
  bool write_member_file = true;
  bool write_index_cache = false;  // SUBBOARD.SQX as a fresh cache
  // When a chain must loop: the member's last message links back to this message instead of 0.
  std::vector<std::pair<std::string, int32_t>> loops;
};
struct HostLayout {
  std::string dir;        // the host folder, ending in '/'
  std::string config;     // path of CONFIG.QV2
  std::string directory;  // SUBBOARD.QV2
  std::string index_cache;// SUBBOARD.SQX
  std::string header;     // MAIL.HDR
  std::string member;     // MAIL.MBR
  HeaderFileOptions header_options;  // as written (records filled in)
};
// Writes the host into dir (created if needed). Areas with an empty dir_path get the host
// folder as their path, so MAIL's files lie beside CONFIG.QV2.
HostLayout WriteHost(const std::string& dir, const HostSpec& spec);

// Bytes of the Protected flag of message n in a header file image.
uint8_t ProtectedByte(const Bytes& header_file, const HeaderFileOptions& options, int32_t n);
// Compares two header-file images: returns the message numbers whose records differ in any byte
// other than Protected, plus -1 when bytes outside the records (header, base header) differ.
std::vector<int32_t> ForeignDifferences(const Bytes& before, const Bytes& after,
                                        const HeaderFileOptions& options);

}  // namespace tambix::testing
