/*
 * Keeps one boot's report as named sections of text lines and compares two such reports. Sections
 * stay in the order they were first asked for, both in the plain text and in a comparison. A
 * comparison pairs sections by name, filters their lines as the options ask, and passes the pairs
 * that differ to the side-by-side view. That view first aligns the two line lists into rows of
 * indices, then prints the rows with long equal runs folded.
 */
#include "boot_record.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace boot {

// The reference points into a vector, so it holds only until a later call appends another section.
RecordSection &BootRecord::Section(const std::string &name) {
  for (RecordSection &s : sections_) {
    if (s.Name == name) {
      return s;
    }
  }
  sections_.push_back({name, {}});
  return sections_.back();
}

// Does not append, so a null result lets CompareRecords tell an absent section from an empty one.
const RecordSection *BootRecord::Find(const std::string &name) const {
  for (const RecordSection &s : sections_) {
    if (s.Name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::string BootRecord::Text() const {
  std::string text;
  for (const RecordSection &s : sections_) {
    text += "== " + s.Name + " ==\n";
    for (const std::string &line : s.Lines) {
      text += "  " + line + "\n";
    }
  }
  return text;
}

// The address is the configuration window's base 0xE0000000 plus device 31 shifted left by 15
// (0xF8000) plus offset 2. The trailing space in the prefix ends the address, so a longer number
// cannot match.
bool IsLpcDeviceIdRead(const std::string &hardwareLine) {
  // The LPC bridge's device id: 16-bit read at 0:31.0 offset 2 of configuration space.
  return hardwareLine.rfind("MMIO R16 0xE00F8002 ", 0) == 0;
}

namespace {

// The length test must come before compare: for a name shorter than the suffix the subtraction
// would wrap and compare would throw.
bool IsPeiHardwareSection(const std::string &name) {
  constexpr std::string_view kSuffix = ": hardware";
  return name.rfind("PEI ", 0) == 0 && name.size() >= kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Other steps' sections come back unfiltered, so an extra device id read outside PEI still counts
// as a difference.
std::vector<std::string> Normalised(const RecordSection &section, const CompareOptions &options) {
  if (!options.IgnorePeiDeviceIdReads || !IsPeiHardwareSection(section.Name)) {
    return section.Lines;
  }
  std::vector<std::string> lines;
  for (const std::string &line : section.Lines) {
    if (!IsLpcDeviceIdRead(line)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Indices into the left and right line lists; at least one is set. Both being set does not mean
// that the lines are equal, since changed lines are paired too.
struct Row {
  std::optional<std::size_t> left, right;
};

// Rows of a side-by-side view, aligned on a longest common subsequence (positional when the
// sections are too long for the table).
std::vector<Row> Align(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::size_t n = a.size();
  std::size_t m = b.size();
  std::vector<Row> rows;
  // 4000 by 4000 lines still get the table, about 64 MB of 4-byte cells. Beyond that, one inserted
  // line makes the rows after it look changed.
  if (n * m > 16'000'000) {
    for (std::size_t i = 0; i < std::max(n, m); ++i) {
      rows.push_back(
          {i < n ? std::optional(i) : std::nullopt, i < m ? std::optional(i) : std::nullopt});
    }
    return rows;
  }
  // Cell (i, j) holds the longest common length of a from i on and b from j on. The extra row and
  // column stay 0 and keep the i + 1 and j + 1 reads in bounds.
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> uint32_t & { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Row> ops;
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks forward through the table, taking the right line first on a tie. The test for i == n has
  // to precede the read of row i + 1, which does not exist there.
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({i++, j++});
    } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      ops.push_back({std::nullopt, j++});
    } else {
      ops.push_back({i++, std::nullopt});
    }
  }
  // Within each run of changed lines, put the left and the right lines next to each other.
  for (std::size_t k = 0; k < ops.size();) {
    if (ops[k].left && ops[k].right) {
      rows.push_back(ops[k++]);
      continue;
    }
    // For example, left 3, left 4 and right 7 in one run become the rows (3, 7) and (4, none).
    std::vector<std::size_t> lefts, rights;
    while (k < ops.size() && !(ops[k].left && ops[k].right)) {
      if (ops[k].left) {
        lefts.push_back(*ops[k].left);
      } else {
        rights.push_back(*ops[k].right);
      }
      ++k;
    }
    for (std::size_t x = 0; x < std::max(lefts.size(), rights.size()); ++x) {
      rows.push_back({x < lefts.size() ? std::optional(lefts[x]) : std::nullopt,
                      x < rights.size() ? std::optional(rights[x]) : std::nullopt});
    }
  }
  return rows;
}

} // namespace

std::string SideBySide(const std::vector<std::string> &left, const std::string &leftName,
                       const std::vector<std::string> &right, const std::string &rightName) {
  std::vector<Row> rows = Align(left, right);
  // Lines over 90 characters do not widen the column; they are printed whole and push their own
  // separator to the right.
  std::size_t width = leftName.size();
  for (const std::string &line : left) {
    width = std::max(width, std::min<std::size_t>(line.size(), 90));
  }
  auto pad = [width](const std::string &text) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
  };
  auto same = [&](const Row &r) { return r.left && r.right && left[*r.left] == right[*r.right]; };

  std::string out = "     " + pad(leftName) + " | " + rightName + "\n";
  constexpr std::size_t kContext = 2;
  for (std::size_t k = 0; k < rows.size();) {
    if (same(rows[k])) {
      std::size_t end = k;
      while (end < rows.size() && same(rows[end])) {
        ++end;
      }
      std::size_t run = end - k;
      bool atStart = k == 0;
      bool atEnd = end == rows.size();
      std::size_t head = atStart ? 0 : kContext;
      std::size_t tail = atEnd ? 0 : kContext;
      // Folds only when at least two lines disappear: between two changes, a run of 5 is printed
      // whole, while a run of 6 shows 2, a note for 2, and 2.
      if (run > head + tail + 1) {
        for (std::size_t x = k; x < k + head; ++x) {
          out += "     " + pad(left[*rows[x].left]) + " | " + right[*rows[x].right] + "\n";
        }
        out += "     ... " + std::to_string(run - head - tail) + " equal lines ...\n";
        for (std::size_t x = end - tail; x < end; ++x) {
          out += "     " + pad(left[*rows[x].left]) + " | " + right[*rows[x].right] + "\n";
        }
      } else {
        for (std::size_t x = k; x < end; ++x) {
          out += "     " + pad(left[*rows[x].left]) + " | " + right[*rows[x].right] + "\n";
        }
      }
      k = end;
      continue;
    }
    const Row &r = rows[k++];
    const char *mark = r.left && r.right ? " !=  " : (r.left ? " <   " : "   > ");
    out +=
        mark + pad(r.left ? left[*r.left] : "") + " | " + (r.right ? right[*r.right] : "") + "\n";
  }
  return out;
}

std::string CompareRecords(const BootRecord &left, const std::string &leftName,
                           const BootRecord &right, const std::string &rightName,
                           const CompareOptions &options) {
  std::vector<std::string> names;
  for (const RecordSection &s : left.Sections()) {
    names.push_back(s.Name);
  }
  for (const RecordSection &s : right.Sections()) {
    if (std::find(names.begin(), names.end(), s.Name) == names.end()) {
      names.push_back(s.Name);
    }
  }
  std::string report;
  for (const std::string &name : names) {
    const RecordSection *l = left.Find(name);
    const RecordSection *r = right.Find(name);
    std::vector<std::string> a =
        l != nullptr ? Normalised(*l, options) : std::vector<std::string>{};
    std::vector<std::string> b =
        r != nullptr ? Normalised(*r, options) : std::vector<std::string>{};
    // A section that only one side has is reported even when it has no lines, so a step missing
    // from one record shows up.
    if (l != nullptr && r != nullptr && a == b) {
      continue;
    }
    report += "=== " + name + (l == nullptr ? " (only " + rightName + ")" : "") +
              (r == nullptr ? " (only " + leftName + ")" : "") + " ===\n";
    report += SideBySide(a, leftName, b, rightName);
  }
  return report;
}

} // namespace boot
