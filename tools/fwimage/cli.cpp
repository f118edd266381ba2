/*
 * Splits the words of argv into options, flags and positionals, and reads numbers, GUIDs and whole
 * files for the commands. Text that does not fit ends in Bad, which throws BadInput, so callers
 * get a value or an exception. Parse fills the maps first and then has DecodedBudget read its
 * option out of them, which makes a bad budget fail inside Parse.
 */
#include "cli.h"

#include "flash_image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fwimage {

void Bad(const std::string &message) {
  throw BadInput{message};
}

std::string Arguments::Get(const std::string &o) const {
  const auto it = Options.find(o);
  if (it == Options.end()) {
    Bad("missing " + o);
  }
  return it->second;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Bad(path + ": cannot be read: " + std::strerror(errno));
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Guid ParseGuidArgument(const std::string &option, const std::string &text) {
  const auto g = Guid::Parse(text);
  if (!g) {
    Bad(option + ": '" + text +
        "' is not a GUID (8-4-4-4-12 hexadecimal digits, as list prints them)");
  }
  return *g;
}

uint64_t ParseNumber(const std::string &option, const std::string &text, uint64_t max) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull takes a sign and leading blanks and wraps "-1" around: a number here is digits.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0) {
    Bad(option + ": '" + text + "' is not a number");
  }
  if (errno == ERANGE || v > max) {
    Bad(option + ": " + text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return v;
}

namespace {

// --decoded-budget: bytes (or with a suffix M or G, MiB or GiB) that one image's decoded data
// and listing may take.
uint64_t DecodedBudget(const Arguments &a) {
  if (!a.Has("--decoded-budget")) {
    return kDefaultDecodedBudget;
  }
  std::string text = a.Get("--decoded-budget");
  unsigned shift = 0;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'G')) {
    shift = text.back() == 'M' ? 20 : 30;
    text.pop_back();
  }
  // The limit shrinks with the suffix so that the shift below cannot lose bits: with M it is 2^44
  // - 1. A lone "M" leaves empty text, which ParseNumber refuses.
  const uint64_t v = ParseNumber("--decoded-budget", text, UINT64_MAX >> shift);
  return v << shift;
}

} // namespace

Arguments Parse(int argc, char **argv, int first, const std::vector<std::string> &valued,
                const std::vector<std::string> &flags) {
  Arguments a;
  for (int i = first; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (std::find(valued.begin(), valued.end(), s) != valued.end()) {
        if (i + 1 >= argc) {
          Bad(s + " needs a value");
        }
        // The next word is taken even when it starts with "--"; a repeated option keeps its last
        // value.
        a.Options[s] = argv[++i];
      } else if (std::find(flags.begin(), flags.end(), s) != flags.end()) {
        a.Flags[s] = true;
      } else {
        Bad("unknown option " + s);
      }
    } else {
      a.Positional.push_back(s);
    }
  }
  a.DecodedBudget = DecodedBudget(a);
  return a;
}

} // namespace fwimage
