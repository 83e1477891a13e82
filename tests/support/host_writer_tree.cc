// Tree-organised record files: the directory file and the member file, with their tree
// shapes, and the index cache image of a sorted directory load.
#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "common/coding.h"
#include "host_writer.h"

namespace tambix::testing {
namespace {

// Links and root are record numbers counted from 1, with 0 for no child or an empty tree. In the
// built shapes, `first` leads to the keys sorted before a record and `second` to those after it.
struct Tree {
  int32_t root = 0;
  std::vector<std::pair<int32_t, int32_t>> links;  // links[i]: record i + 1
};

// Compares bytes as unsigned, so 0xE9 sorts after 'Z' even where char is signed. If one key begins
// the other, the shorter comes first: "AB" before "ABC".
bool KeyLess(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (uint8_t(a[i]) != uint8_t(b[i])) return uint8_t(a[i]) < uint8_t(b[i]);
  }
  return a.size() < b.size();
}

// Record indices (0-based) in ascending key order; equal keys keep their input order.
std::vector<int32_t> SortedOrder(const std::vector<std::string>& keys) {
  std::vector<int32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return KeyLess(keys[a], keys[b]); });
  return order;
}

// Root record number of a balanced tree over sorted[lo, hi).
int32_t BuildBalanced(const std::vector<int32_t>& sorted, size_t lo, size_t hi, Tree& tree) {
  if (lo >= hi) return 0;
  // Takes the upper middle of an even range, so of two records the later one becomes the parent.
  // For sorted = {2, 0, 1}, index 0 is the middle: links[0] becomes {3, 2} and the root is record
  // 1.
  size_t mid = lo + (hi - lo) / 2;
  int32_t index = sorted[mid];
  tree.links[index].first = BuildBalanced(sorted, lo, mid, tree);
  tree.links[index].second = BuildBalanced(sorted, mid + 1, hi, tree);
  return index + 1;
}

Tree BuildTree(const std::vector<std::string>& keys, const TreeShape& shape) {
  Tree tree;
  tree.links.assign(keys.size(), {0, 0});
  if (shape.kind == TreeShape::kExplicit) {
    // Explicit links are taken unchecked, so a test can build broken or cyclic trees. Surplus
    // links are ignored and records without one keep {0, 0}.
    for (size_t i = 0; i < keys.size() && i < shape.links.size(); ++i) {
      tree.links[i] = shape.links[i];
    }
    tree.root = shape.root;
    return tree;
  }
  std::vector<int32_t> sorted = SortedOrder(keys);
  if (shape.kind == TreeShape::kBalanced) {
    tree.root = BuildBalanced(sorted, 0, sorted.size(), tree);
    return tree;
  }
  // The remaining shape is a list linked through `second` in key order: sorted = {2, 0, 1} gives
  // root 3, then 1, then 2. Writing the test as i + 1 < size avoids the unsigned wrap that size -
  // 1 would have on no records.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) tree.links[sorted[i]].second = sorted[i + 1] + 1;
  tree.root = sorted.empty() ? 0 : sorted[0] + 1;
  return tree;
}

// A record of `size` bytes (at least `minimum` while it is filled) carrying the pattern of
// record n, with its tree links in place.
Bytes PatternRecord(int32_t n, size_t size, size_t minimum, std::pair<int32_t, int32_t> links) {
  // The minimum leaves room for the fields that callers set later; TreeFileImage cuts the record
  // back to its real size. Byte 0 keeps the pattern, as the links take bytes 1 to 4 and 5 to 8.
  Bytes record(std::max(size, minimum));
  for (size_t i = 0; i < record.size(); ++i) record[i] = PatternByte(n, uint32_t(i));
  PutI32(&record[1], links.first);
  PutI32(&record[5], links.second);
  return record;
}

// Length byte, text, zero bytes up to the field's end (field = 1 + max_length bytes).
void PutNameField(Bytes& record, size_t offset, const std::string& name, size_t max_length) {
  // Clears the pattern from the whole field first. "MAIL" with max_length 8 becomes the byte 4,
  // four letters and four zero bytes. The name must already be cut to max_length, since nothing
  // here limits the copy.
  std::fill(record.begin() + offset, record.begin() + offset + 1 + max_length, 0);
  record[offset] = uint8_t(name.size());
  std::copy(name.begin(), name.end(), record.begin() + offset + 1);
}

Bytes TreeFileImage(uint16_t record_size, int32_t data_offset, int32_t root, int32_t count,
                    std::vector<Bytes> records) {
  if (data_offset < 0) throw std::runtime_error("negative data offset");
  size_t end = size_t(data_offset) + records.size() * record_size;
  // At least 24 bytes, so the count at bytes 20 to 23 fits even in a file without records.
  Bytes image(std::max<size_t>(24, end));
  for (size_t i = 0; i < image.size(); ++i) image[i] = PatternByte(0, uint32_t(i));
  Bytes header = DataFileHeaderBytes(record_size, data_offset);
  std::copy(header.begin(), header.end(), image.begin());
  // Root and count go in after the header copy so that it cannot overwrite them.
  PutI32(&image[12], root);
  PutI32(&image[20], count);
  for (size_t i = 0; i < records.size(); ++i) {
    // `records` is taken by value, so cutting to the record size leaves the caller's data alone.
    // Fields beyond that size are lost, which allows files with short records.
    records[i].resize(record_size);
    std::copy(records[i].begin(), records[i].end(), image.begin() + data_offset + i * record_size);
  }
  return image;
}

std::string Cut(const std::string& name, size_t length) { return name.substr(0, length); }

// The directory tree and the index cache both sort by these cut keys, so names that differ only
// after the eighth character count as equal.
std::vector<std::string> AreaKeys(const std::vector<AreaSpec>& areas) {
  std::vector<std::string> keys;
  for (const AreaSpec& area : areas) keys.push_back(Cut(area.name, 8));
  return keys;
}

}  // namespace

Bytes DirectoryBytes(const std::vector<AreaSpec>& areas, const DirectoryOptions& options) {
  std::vector<std::string> keys = AreaKeys(areas);
  Tree tree = BuildTree(keys, options.shape);
  std::vector<Bytes> records;
  for (size_t i = 0; i < areas.size(); ++i) {
    const AreaSpec& area = areas[i];
    // Checked before the copy below, which has no limit of its own. Unlike the name field, the
    // path field is not cleared, so the bytes after a short path keep the pattern.
    if (area.dir_path.size() > 81) {
      throw std::runtime_error("directory path longer than 81 characters: " + area.dir_path);
    }
    Bytes record = PatternRecord(int32_t(i + 1), options.record_size, 114, tree.links[i]);
    PutNameField(record, directory_offset::kName, keys[i], 8);
    record[directory_offset::kDirPath] = uint8_t(area.dir_path.size());
    std::copy(area.dir_path.begin(), area.dir_path.end(),
              record.begin() + directory_offset::kDirPath + 1);
    record[directory_offset::kAttrByte] = area.attr_byte;
    PutU32(&record[directory_offset::kAttrSet], area.attr_set);
    records.push_back(std::move(record));
  }
  // The shape may state a count that differs from the number of records really written.
  int32_t count = options.shape.count.value_or(int32_t(areas.size()));
  return TreeFileImage(options.record_size, options.data_offset, tree.root, count,
                       std::move(records));
}

void WriteDirectory(const std::string& path, const std::vector<AreaSpec>& areas,
                    const DirectoryOptions& options) {
  WriteFileBytes(path, DirectoryBytes(areas, options));
}

Bytes IndexCacheBytes(const std::vector<AreaSpec>& areas) {
  std::vector<std::string> keys = AreaKeys(areas);
  Bytes bytes;
  // Entries follow key order, but each carries the record number from the directory file, which
  // keeps input order. Areas "MAIL", "CHAT" give CHAT with number 2 first, then MAIL with number
  // 1.
  for (int32_t index : SortedOrder(keys)) {
    // The 16 bytes are the record number at 0, the name field at 2 to 10, the attribute byte at 11
    // and the attribute set at 12.
    Bytes entry(16, 0);
    PutU16(&entry[0], uint16_t(index + 1));
    PutNameField(entry, 2, keys[index], 8);
    entry[11] = areas[index].attr_byte;
    PutU32(&entry[12], areas[index].attr_set);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

Bytes MemberFileBytes(const std::vector<MemberSpec>& members, const MemberFileOptions& options) {
  std::vector<std::string> keys;
  // Keys are cut to the 25 characters the name field holds, so the tree is sorted by the names as
  // stored.
  for (const MemberSpec& member : members) keys.push_back(Cut(member.name, 25));
  Tree tree = BuildTree(keys, options.shape);
  std::vector<Bytes> records;
  for (size_t i = 0; i < members.size(); ++i) {
    const MemberSpec& member = members[i];
    Bytes record = PatternRecord(int32_t(i + 1), options.record_size, 61, tree.links[i]);
    PutNameField(record, member_offset::kName, keys[i], 25);
    // The chain's first number is where a reader enters the links that HeaderFileBytes writes; an
    // empty chain gives 0. A set first_message replaces it, so the member file can disagree with
    // the header file on purpose.
    int32_t first = member.chain.empty() ? 0 : member.chain[0];
    PutI32(&record[member_offset::kFirstMessage], member.first_message.value_or(first));
    records.push_back(std::move(record));
  }
  int32_t count = options.shape.count.value_or(int32_t(members.size()));
  return TreeFileImage(options.record_size, options.data_offset, tree.root, count,
                       std::move(records));
}

void WriteMemberFile(const std::string& path, const std::vector<MemberSpec>& members,
                     const MemberFileOptions& options) {
  WriteFileBytes(path, MemberFileBytes(members, options));
}

}  // namespace tambix::testing
