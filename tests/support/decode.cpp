/*
 * Turns an encoded response body back into its plain bytes so a test can compare them.
 * decoded_body takes the body and Content-Encoding header from a raw response, and decode_body
 * picks gunzip, unbrotli or no decoding by that header's value. Each decoder runs the whole input
 * through a 64 KiB buffer and appends what each round produces.
 */
#include "decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <memory>

#include "service.hpp"

namespace kova::test {

std::optional<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  // A window of 15 plus 16 tells zlib to expect a gzip header and trailer instead of a zlib one.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass refills the output buffer, so a body larger than 64 KiB takes several rounds. The
  // loop ends on Z_STREAM_END, on an error, or on Z_BUF_ERROR once input runs out mid-stream.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  // Only a finished stream with no bytes after it counts; trailing data or a truncated stream
  // gives nothing.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> unbrotli(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  std::string out;
  std::array<uint8_t, 65536> buf;
  std::size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const uint8_t*>(in.data());
  for (;;) {
    std::size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    const auto rc = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out,
                                                  &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
    // Success with input left over means extra bytes follow the stream. NEEDS_MORE_INPUT means the
    // stream was cut short; like an error, both give nothing.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS)
      return avail_in == 0 ? std::optional<std::string>(out) : std::nullopt;
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::optional<std::string> decode_body(std::string_view body,
                                       const std::optional<std::string>& coding) {
  if (!coding) return std::string(body);
  if (*coding == "gzip") return gunzip(body);
  if (*coding == "br") return unbrotli(body);
  return std::nullopt;
}

std::optional<std::string> decoded_body(std::string_view response) {
  return decode_body(body_of(response), header_of(response, "Content-Encoding"));
}

}  // namespace kova::test
