// Build-time helper: writes the gzip and Brotli forms of one file, so that the store can hold
// each file ready-encoded and the server never compresses a static file at run time.
//   kova_compress IN OUT_GZIP OUT_BROTLI
// Both outputs are written whatever their size; the store generator decides which to keep.
// The output depends on the input bytes alone (gzip header without name or time), so a rebuild
// from the same files gives the same executable.
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const char* path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Level 9, 32 KiB window, the gzip wrapper (window bits + 16) with zero time and no name.
bool gzip(const std::string& in, std::vector<unsigned char>& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  gz_header header{};
  header.os = 3;  // Unix, whatever the build machine
  deflateSetHeader(&zs, &header);
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Highest quality: the cost is paid once per build, the saving on every first load.
bool brotli(const std::string& in, std::vector<unsigned char>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN OUT_GZIP OUT_BROTLI\n", argv[0]);
    return 2;
  }
  std::string in;
  if (!read_file(argv[1], in)) {
    std::fprintf(stderr, "kova_compress: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> gz, br;
  if (!gzip(in, gz) || !brotli(in, br)) {
    std::fprintf(stderr, "kova_compress: compressing %s failed\n", argv[1]);
    return 1;
  }
  if (!write_file(argv[2], gz.data(), gz.size()) || !write_file(argv[3], br.data(), br.size())) {
    std::fprintf(stderr, "kova_compress: cannot write the outputs of %s\n", argv[1]);
    return 1;
  }
  return 0;
}
