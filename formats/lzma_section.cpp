#include "lzma_section.h"

#include "format_error.h"
#include "byte_order.h"

#include <lzma.h>

#include <algorithm>

namespace {

using format_error::Fail;

// Fills liblzma's options from the properties byte and the dictionary size.
bool Options(const LzmaProperties &props, lzma_options_lzma &o, std::string &err) {
  if (props.PropertiesByte >= 9 * 5 * 5) {
    return Fail(err, "LZMA properties byte out of range");
  }
  if (lzma_lzma_preset(&o, 6)) {
    return Fail(err, "LZMA preset unavailable");
  }
  o.lc = props.PropertiesByte % 9;
  o.lp = (props.PropertiesByte / 9) % 5;
  o.pb = props.PropertiesByte / 45;
  o.dict_size =
      props.DictionarySize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : props.DictionarySize;
  if (o.lc + o.lp > LZMA_LCLP_MAX) {
    return Fail(err, "LZMA lc + lp above 4");
  }
  return true;
}

} // namespace

bool ReadLzmaHeader(std::span<const uint8_t> data, LzmaProperties &props, uint64_t &size,
                    std::string &err) {
  if (data.size() < kLzmaHeaderSize) {
    return Fail(err, "LZMA data shorter than its 13-byte header");
  }
  props.PropertiesByte = data[0];
  props.DictionarySize = LoadLe32(data, 1);
  size = LoadLe64(data, 5);
  lzma_options_lzma o;
  return Options(props, o, err);
}

bool LzmaDecompress(std::span<const uint8_t> data, std::vector<uint8_t> &out, std::string &err) {
  LzmaProperties props;
  uint64_t size = 0;
  if (!ReadLzmaHeader(data, props, size, err)) {
    return false;
  }
  if (size == UINT64_MAX) {
    return Fail(err, "LZMA header gives no uncompressed size");
  }
  if (size > (uint64_t{1} << 28)) {
    return Fail(err, "LZMA uncompressed size " + std::to_string(size) + " implausibly large");
  }
  lzma_options_lzma o;
  Options(props, o, err);
  // A dictionary larger than the whole output serves nothing; the header's size would make
  // the decoder allocate it all the same (up to 4 GiB).
  o.dict_size = static_cast<uint32_t>(
      std::min<uint64_t>(o.dict_size, std::max<uint64_t>(size, LZMA_DICT_SIZE_MIN)));
  o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(o, size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) {
    return Fail(err, "LZMA decoder set-up failed");
  }
  out.assign(size, 0);
  s.next_in = data.data() + kLzmaHeaderSize;
  s.avail_in = data.size() - kLzmaHeaderSize;
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  const size_t produced = out.size() - s.avail_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END) {
    return Fail(err, "LZMA data does not decompress (" +
                         std::string(r == LZMA_DATA_ERROR ? "corrupt data"
                                     : (r == LZMA_BUF_ERROR || r == LZMA_OK)
                                         ? "data ends early"
                                         : "error " + std::to_string(r)) +
                         " after " + std::to_string(produced) + " of " + std::to_string(size) +
                         " bytes)");
  }
  return true;
}

bool LzmaCompress(std::span<const uint8_t> in, const LzmaProperties &props,
                  std::vector<uint8_t> &out, std::string &err) {
  lzma_options_lzma o;
  if (!Options(props, o, err)) {
    return false;
  }
  o.ext_flags = 0; // no end marker: the header carries the size
  // The header keeps the dictionary size it had, but the encoder works with at most the size
  // of the data and at most 32 MiB (a stream made with a smaller dictionary decodes with the
  // size the header states). The header comes from the input image: taken as it is, a claimed
  // dictionary of 1 GiB would make the encoder ask for more than 10 GiB.
  constexpr uint64_t kMaxEncoderDictionary = uint64_t{32} << 20;
  o.dict_size = static_cast<uint32_t>(std::min<uint64_t>(
      {o.dict_size, std::max<uint64_t>(in.size(), LZMA_DICT_SIZE_MIN), kMaxEncoderDictionary}));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) {
    return Fail(err, "LZMA encoder set-up failed");
  }
  out.assign(kLzmaHeaderSize, 0);
  out[0] = props.PropertiesByte;
  StoreLe32(out, 1, props.DictionarySize);
  StoreLe64(out, 5, in.size());
  // The output grows in steps as the encoder fills it: only the compressed size is ever
  // allocated, not a worst-case buffer larger than the input.
  s.next_in = in.data();
  s.avail_in = in.size();
  size_t written = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    out.resize(written + (size_t{1} << 20));
    s.next_out = out.data() + written;
    s.avail_out = out.size() - written;
    r = lzma_code(&s, LZMA_FINISH);
    written = out.size() - s.avail_out;
  }
  lzma_end(&s);
  if (r != LZMA_STREAM_END) {
    return Fail(err, "LZMA compression failed (error " + std::to_string(r) + ")");
  }
  out.resize(written);
  return true;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  return lzma_crc32(data.data(), data.size(), 0);
}
