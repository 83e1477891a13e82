// The header file of a message base, message chains, and the comparisons tests make on it.
#include <algorithm>
#include <random>
#include <stdexcept>

#include "common/coding.h"
#include "host_writer.h"

namespace tambix::testing {
namespace {

// NextMessage of every record 1..records (index 0 unused).
std::vector<int32_t> ChainLinks(const std::vector<MemberSpec>& members, int32_t records) {
  // Slot 0 stays unused so that record numbers index directly. Chains {3, 1, 2} without a loop
  // give next[3] = 1, next[1] = 2 and next[2] = 0, the zero ending the chain; with loop_to = 3,
  // next[2] becomes 3.
  std::vector<int32_t> next(size_t(records) + 1, 0);
  for (const MemberSpec& member : members) {
    for (size_t i = 0; i < member.chain.size(); ++i) {
      int32_t n = member.chain[i];
      // Numbers outside the file get no link of their own, though a predecessor in the chain still
      // points at them. A number used twice keeps the link written last.
      if (n < 1 || n > records) continue;
      next[n] = i + 1 < member.chain.size() ? member.chain[i + 1] : member.loop_to.value_or(0);
    }
  }
  return next;
}

Bytes BaseHeaderBlock(const HeaderFileOptions& options) {
  size_t end = header_offset::kBaseHeader + header_offset::kBaseHeaderSize;
  // The block reaches the end of the base header even when the data offset is smaller, so the
  // attribute writes below stay in bounds. The pattern goes in first because the later steps
  // overwrite parts of it.
  Bytes image(std::max<size_t>(end, size_t(options.data_offset)));
  for (size_t i = 0; i < image.size(); ++i) image[i] = PatternByte(0, uint32_t(i));
  Bytes header = DataFileHeaderBytes(options.record_size, options.data_offset);
  std::copy(header.begin(), header.end(), image.begin());
  image[header_offset::kBaseHeader] = options.attr_byte;
  PutU32(&image[header_offset::kBaseHeader + 2], options.attr_set);
  return image;
}

// Counts whole records only: 1000 bytes with data offset 300 and record size 200 hold 700 / 200 =
// 3, and the last 100 bytes are not counted. The zero test also keeps the division defined.
int64_t RecordsIn(const Bytes& image, const HeaderFileOptions& options) {
  int64_t size = int64_t(image.size());
  if (options.record_size == 0 || size <= options.data_offset) return 0;
  return (size - options.data_offset) / options.record_size;
}

// Compares the half-open range [from, to); both images must hold at least `to` bytes.
bool RangeDiffers(const Bytes& a, const Bytes& b, size_t from, size_t to) {
  return !std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

}  // namespace

// A positive options.records wins, even if chains name higher records. Otherwise the highest
// number in the chains decides, and loop targets do not count; without chains the result is 0.
int32_t HeaderRecordCount(const std::vector<MemberSpec>& members,
                          const HeaderFileOptions& options) {
  if (options.records > 0) return options.records;
  int32_t highest = 0;
  for (const MemberSpec& member : members) {
    for (int32_t n : member.chain) highest = std::max(highest, n);
  }
  return highest;
}

// Records are numbered from 1: with data offset 512 and record size 244, record 3 starts at 512 +
// 2 * 244 = 1000. Passing the record count plus one gives the end of the last record.
int64_t HeaderRecordOffset(const HeaderFileOptions& options, int32_t n) {
  return int64_t(options.data_offset) + int64_t(n - 1) * options.record_size;
}

Bytes HeaderFileBytes(const std::vector<MemberSpec>& members, const HeaderFileOptions& options) {
  if (options.data_offset < 0) throw std::runtime_error("negative data offset");
  int32_t records = HeaderRecordCount(members, options);
  std::vector<int32_t> next = ChainLinks(members, records);
  std::vector<uint8_t> flags(size_t(records) + 1, options.initial_protected);
  for (auto [n, value] : options.protected_bytes) {
    if (n >= 1 && n <= records) flags[n] = value;
  }
  Bytes image = BaseHeaderBlock(options);
  // Only ever grows the image, so a base block longer than the records is kept whole.
  image.resize(std::max<size_t>(image.size(), size_t(HeaderRecordOffset(options, records + 1))));
  // The buffer holds at least 244 bytes so the fields can be set even for a shorter record size;
  // the copy below then takes just the first record_size bytes.
  Bytes record(std::max<size_t>(options.record_size, 244));
  for (int32_t n = 1; n <= records; ++n) {
    for (size_t i = 0; i < record.size(); ++i) record[i] = PatternByte(n, uint32_t(i));
    record[header_offset::kProtected] = flags[n];
    PutI32(&record[header_offset::kNextMessage], next[n]);
    std::copy(record.begin(), record.begin() + options.record_size,
              image.begin() + HeaderRecordOffset(options, n));
  }
  return image;
}

void WriteHeaderFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const HeaderFileOptions& options) {
  WriteFileBytes(path, HeaderFileBytes(members, options));
}

// Only the position of the byte itself must lie in the file, so it can be read from a last record
// that is cut short.
uint8_t ProtectedByte(const Bytes& header_file, const HeaderFileOptions& options, int32_t n) {
  int64_t at = HeaderRecordOffset(options, n) + int64_t(header_offset::kProtected);
  if (n < 1 || at >= int64_t(header_file.size())) {
    throw std::out_of_range("no header " + std::to_string(n) + " in this file");
  }
  return header_file[size_t(at)];
}

// The result holds -1 first if anything outside the records differs or the sizes differ, then the
// numbers of changed records in ascending order. A change to the protected byte alone is not
// reported.
std::vector<int32_t> ForeignDifferences(const Bytes& before, const Bytes& after,
                                        const HeaderFileOptions& options) {
  std::vector<int32_t> result;
  int64_t common = std::min(RecordsIn(before, options), RecordsIn(after, options));
  size_t prefix = std::min({before.size(), after.size(), size_t(std::max(0, options.data_offset))});
  bool outside = before.size() != after.size() || RangeDiffers(before, after, 0, prefix);
  // The bytes after the last common record are compared only when the sizes match. With a record
  // size of 0 there are no records, so all bytes past the data offset fall in this tail.
  size_t tail = size_t(HeaderRecordOffset(options, int32_t(common) + 1));
  if (!outside && tail < before.size()) outside = RangeDiffers(before, after, tail, before.size());
  if (outside) result.push_back(-1);
  for (int32_t n = 1; n <= common; ++n) {
    size_t at = size_t(HeaderRecordOffset(options, n));
    for (size_t i = 0; i < options.record_size; ++i) {
      if (i != header_offset::kProtected && before[at + i] != after[at + i]) {
        result.push_back(n);
        break;
      }
    }
  }
  int64_t most = std::max(RecordsIn(before, options), RecordsIn(after, options));
  // Records that just one image has count as different: with 3 records before and 5 after, the
  // result ends in 4, 5.
  for (int64_t n = common + 1; n <= most; ++n) result.push_back(int32_t(n));
  return result;
}

std::vector<int32_t> Chain::Sequential(int32_t first, int32_t count) {
  std::vector<int32_t> chain;
  for (int32_t i = 0; i < count; ++i) chain.push_back(first + i);
  return chain;
}

// Counts down from `last`: Reversed(5, 3) gives 5, 4, 3.
std::vector<int32_t> Chain::Reversed(int32_t last, int32_t count) {
  std::vector<int32_t> chain;
  for (int32_t i = 0; i < count; ++i) chain.push_back(last - i);
  return chain;
}

std::vector<int32_t> Chain::Shuffled(int32_t first, int32_t count, uint32_t seed) {
  std::vector<int32_t> chain = Sequential(first, count);
  std::mt19937 random(seed);  // its output is fixed by the standard; the shuffle is done here
  // Swaps each slot from the end with one at or before it. std::shuffle would not do, since its
  // order for a given seed may differ between standard libraries.
  for (size_t i = chain.size(); i > 1; --i) std::swap(chain[i - 1], chain[random() % i]);
  return chain;
}

}  // namespace tambix::testing
