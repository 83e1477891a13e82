// Writes a host's files byte-exactly, for tests, benchmarks and the demo host. Nothing here is
// linked into the program. All numbers little-endian; all writes are plain POSIX file writes.
// Failures (a folder that cannot be made, a file that cannot be written, a field that does not
// fit) throw std::runtime_error with the path and the reason.
//
// Typical use:
//   HostSpec host;                                  // CONFIG.QV2 + SUBBOARD.QV2 + MAIL.*
//   host.members = {{"JOHN DOE", Chain::Sequential(1, 3)}, {"MARY ANN SMITH", {7}}};
//   HostLayout layout = WriteHost(dir, host);       // returns where everything went
//   Bytes before = ReadFileBytes(layout.header);
//   ... run the program ...
//   EXPECT_THAT(ForeignDifferences(before, ReadFileBytes(layout.header), layout.header_options),
//               IsEmpty());
//
// Pattern bytes: every byte that a format leaves to the host (unused record bytes, the config
// record's other bytes, header block bytes 0-1 and 8-11, the tree header's unused word, the
// base header's other bytes, the gap before the first record) is PatternByte(record, offset),
// where record is the record number (0 for anything outside the records) and offset the
// offset within the record (the file offset outside the records). Name fields are exact:
// length byte, the name, zero bytes up to the field's end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tambix::testing {

using Bytes = std::vector<uint8_t>;

// The recognisable filler byte described above.
uint8_t PatternByte(int32_t record, uint32_t offset);

// ---- Small file helpers --------------------------------------------------------------------
Bytes ReadFileBytes(const std::string& path);  // empty when missing
void WriteFileBytes(const std::string& path, const Bytes& bytes);
// Everything under a folder, by path: a plain file with its bytes, a folder, FIFO or other
// entry with none (its presence only), so that two snapshots show any file a run changed.
std::map<std::string, Bytes> FilesUnder(const std::string& dir);
// Sets a file's modification time from a DOS packed stamp (local time), or from Unix seconds.
void SetFileDosTime(const std::string& path, uint32_t packed);
void SetFileUnixTime(const std::string& path, int64_t seconds);
// The file's modification time as a DOS packed stamp (local time, seconds rounded down to
// even); 0 when the file is missing.
uint32_t FileDosTime(const std::string& path);
// Packs a local date and time; the seconds are rounded down to even (DOS resolution).
uint32_t DosPackedTime(int year, int month, int day, int hour, int minute, int second);
// A fresh temporary folder (removed by the caller or left for inspection); ends in '/'.
// Made under $TMPDIR when the result stays short enough for a stored data path (45
// characters), else under /tmp.
std::string MakeTempDir(const std::string& prefix = "tambix");
void RemoveTree(const std::string& path);
// A fresh temporary folder (as MakeTempDir makes it), removed with everything in it at the end
// of its scope.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "tambix") : path_(MakeTempDir(prefix)) {}
  ~TempFolder() { RemoveTree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }  // ends in '/'
  std::string Path(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};
// Makes a folder and its missing parents.
void MakeFolders(const std::string& path);
// The folder, made if needed, as an absolute path ending in '/'.
std::string AbsoluteFolder(const std::string& folder);

// ---- CONFIG.QV2 -----------------------------------------------------------------------------
inline constexpr size_t kConfigSize = 6858;
struct ConfigSpec {
  int16_t node_number = 1;
  int16_t node_count = 1;  // above 1: multinode
  int16_t version = 200;
  std::string data_path{};  // stored as given (length byte + text, at most 45)
  std::string chat_path{};  // stored as given (length byte + text, at most 45)
  uint8_t timing_method = 1;
  uint8_t text_color = 7;
  // Other sizes make a damaged file (fields that do not fit are left out).
  size_t size = kConfigSize;
};
// Field offsets of the configuration record.
namespace config_offset {
inline constexpr size_t kNodeNumber = 57, kNodeCount = 59, kVersion = 61, kDataPath = 155,
                        kChatPath = 201, kTimingMethod = 816, kTextColor = 2147;
}
Bytes ConfigBytes(const ConfigSpec& plan);  // other bytes carry the pattern (record 0)
void WriteConfig(const std::string& path, const ConfigSpec& plan);

// ---- Record files (12-byte header block) -------------------------------------------------------
// Header block: bytes 0-1 and 8-11 carry the pattern; record size at 2, data offset at 4.
Bytes DataFileHeaderBytes(uint16_t record_size, int32_t data_offset);

// ---- Tree files: directory (SUBBOARD.QV2 / FILEDIR.QV2) and members (.MBR) ------------------
// Tree layout: tree header at 12 (root at 12, unused at 16, count at 20); in each record the
// links at 1 (left) and 5 (right), the name key at 17.
struct TreeShape {
  // kBalanced: a balanced search tree over the names (unsigned bytes, the shorter first on an
  //   equal prefix; equal names keep their input order).
  // kDegenerate: a list in ascending order, each record only a right link, the smallest the root.
  // kExplicit: links[i] = {left, right} of record i + 1 (missing entries: no links); root as
  //   given.
  enum Kind { kBalanced, kDegenerate, kExplicit } kind = kBalanced;
  std::vector<std::pair<int32_t, int32_t>> links{};
  int32_t root = 0;                // kExplicit only
  std::optional<int32_t> count{};  // TreeRecords; default: the number of records
};

struct AreaSpec {
  std::string name{};      // at most 8 characters (longer is cut, as the host stores it)
  std::string dir_path{};  // stored at offset 26 as given (at most 81 characters)
  uint8_t attr_byte = 0;
  uint32_t attr_set = 0;
};
namespace directory_offset {
inline constexpr size_t kLeftLink = 1, kRightLink = 5, kName = 17, kDirPath = 26, kAttrByte = 108,
                        kAttrSet = 110;
}
struct DirectoryOptions {
  uint16_t record_size = 160;
  int32_t data_offset = 24;
  TreeShape shape{};
};
// Records are numbered in the order given; the tree over them is sorted by name.
Bytes DirectoryBytes(const std::vector<AreaSpec>& areas, const DirectoryOptions& options = {});
void WriteDirectory(const std::string& path, const std::vector<AreaSpec>& areas,
                    const DirectoryOptions& options = {});
// The exact bytes of the index cache file that a sorted load of these areas gives (16 per
// entry, ascending by name; record numbers in the order given). To expect the entry that
// opening a message base refreshes, give that area the base header's attr byte and set.
Bytes IndexCacheBytes(const std::vector<AreaSpec>& areas);

struct MemberSpec {
  std::string name{};            // stored as given (at most 25 characters; longer is cut)
  std::vector<int32_t> chain{};  // message numbers; FirstMessage = chain[0] or 0 when empty
  std::optional<int32_t> first_message{};  // overrides chain[0] (damaged records)
  std::optional<int32_t> loop_to{};        // NextMessage of the chain's last message (else 0)
};
namespace member_offset {
inline constexpr size_t kLeftLink = 1, kRightLink = 5, kName = 17, kFirstMessage = 53;
}
struct MemberFileOptions {
  uint16_t record_size = 128;
  int32_t data_offset = 24;
  TreeShape shape{};
};
Bytes MemberFileBytes(const std::vector<MemberSpec>& members, const MemberFileOptions& o = {});
void WriteMemberFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const MemberFileOptions& options = {});

// ---- Header file (.HDR) -----------------------------------------------------------------------
namespace header_offset {
inline constexpr size_t kBaseHeader = 12, kBaseHeaderSize = 128;  // file offsets
inline constexpr size_t kProtected = 196, kNextMessage = 240;     // record offsets
}  // namespace header_offset
struct HeaderFileOptions {
  uint16_t record_size = 256;
  int32_t data_offset = 8320;
  // Number of header records written. 0: the highest message number of any chain (a loop
  // target does not count, so a loop to a higher number points past the end). When set,
  // exactly this many: chain numbers beyond it are not written.
  int32_t records = 0;
  uint8_t attr_byte = 0x11;        // base header byte 0
  uint32_t attr_set = 0x04030201;  // base header bytes 2-5
  uint8_t initial_protected = 0;   // Protected byte of every header
  // Protected bytes of single messages, over initial_protected: {message, value}.
  std::vector<std::pair<int32_t, uint8_t>> protected_bytes{};
};
// Every byte of every header that is not Protected (196) or NextMessage (240) carries the
// pattern of its record number, so a torn or foreign write shows. NextMessage links are set
// from the members' chains (the last of a chain gets 0, or `loop_to` when set); headers in no
// chain get 0. Numbers below 1 or beyond the records are skipped.
Bytes HeaderFileBytes(const std::vector<MemberSpec>& members, const HeaderFileOptions& options);
void WriteHeaderFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const HeaderFileOptions& options);
// Offset of record n in a file written with these options.
int64_t HeaderRecordOffset(const HeaderFileOptions& options, int32_t n);
// The number of header records that HeaderFileBytes writes for these members.
int32_t HeaderRecordCount(const std::vector<MemberSpec>& members, const HeaderFileOptions& options);

// ---- Chains -----------------------------------------------------------------------------------
struct Chain {
  static std::vector<int32_t> Sequential(int32_t first, int32_t count);  // first, first+1, ...
  static std::vector<int32_t> Reversed(int32_t last, int32_t count);     // last, last-1, ...
  // A permutation of first .. first+count-1, the same for the same seed on every machine.
  static std::vector<int32_t> Shuffled(int32_t first, int32_t count, uint32_t seed);
};

// ---- A whole host ----------------------------------------------------------------------------
struct HostSpec {
  ConfigSpec config{};  // an empty data_path becomes the host folder (see below)
  std::vector<AreaSpec> areas = {{"BULLETIN", ""}, {"GENERAL", ""}, {"MAIL", ""}, {"SALES", ""}};
  std::vector<MemberSpec> members{};
  HeaderFileOptions header{};  // records default to the highest message number used
  MemberFileOptions member_file{};
  DirectoryOptions directory{};
  bool write_config = true;
  bool write_header_file = true;
  bool write_member_file = true;
  bool write_index_cache = false;  // SUBBOARD.SQX as a fresh cache
  // When a chain must loop: the member's last message links back to this message instead of 0.
  std::vector<std::pair<std::string, int32_t>> loops{};
  // DOS packed stamps to give SUBBOARD.QV2 and SUBBOARD.SQX; by default the directory keeps
  // the time of writing and the cache gets exactly the directory's time (equal: fresh).
  std::optional<uint32_t> directory_time{};
  std::optional<uint32_t> index_cache_time{};
  bool lower_case_names = false;  // store the files as config.qv2, subboard.qv2, mail.hdr, ...
  // false: an empty config.data_path stays empty (the program's current folder).
  bool data_path_is_host_folder = true;
};
struct HostLayout {
  std::string dir{};                   // the host folder, ending in '/'
  std::string config{};                // path of CONFIG.QV2
  std::string directory{};             // SUBBOARD.QV2
  std::string index_cache{};           // SUBBOARD.SQX (also when not written)
  std::string header{};                // MAIL.HDR
  std::string member{};                // MAIL.MBR
  HeaderFileOptions header_options{};  // as written (records filled in)
  std::vector<AreaSpec> areas{};       // as written (empty dir_path replaced by the folder)
  std::vector<MemberSpec> members{};   // as written (loops applied)
};
// Writes the host into dir (created if needed, parents too); an existing host's files are
// overwritten, other files in the folder are left alone. Areas with an empty dir_path get
// the host folder as their path, so MAIL's files lie beside CONFIG.QV2. All files are written
// into dir, whatever data_path says; MAIL.HDR and MAIL.MBR always go there as well.
HostLayout WriteHost(const std::string& dir, const HostSpec& plan);

// Bytes of the Protected flag of message n in a header file image.
uint8_t ProtectedByte(const Bytes& header_file, const HeaderFileOptions& options, int32_t n);
// Compares two header-file images: returns the message numbers whose records differ in any byte
// other than Protected (ascending), plus -1 (first) when bytes outside the records (header,
// base header, the gap, a partial tail) differ or the sizes differ.
std::vector<int32_t> ForeignDifferences(const Bytes& before, const Bytes& after,
                                        const HeaderFileOptions& options);

}  // namespace tambix::testing
