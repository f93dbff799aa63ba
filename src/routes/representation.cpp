// Choosing what to send for a file: which encoded form the client accepts (Accept-Encoding) and
// whether its cached copy is still current (If-None-Match).
#include <brotli/encode.h>
#include <zlib.h>

#include "routes.hpp"

namespace kova::routes {
namespace {

constexpr std::string_view whitespace = " \t";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

// Every value of a list-valued header, as one list: repeated fields mean the same as one field
// whose values are joined by commas. A single field's value is used where it lies; only
// repeated ones are joined, in `joined`.
std::string_view list_value(const bhttp::fields& headers, bhttp::field name, bool& present,
                            std::string& joined) {
  present = false;
  auto [it, end] = headers.equal_range(name);
  if (it == end) return {};
  present = true;
  const std::string_view first = it->value();
  if (++it == end) return first;
  joined = first;
  for (; it != end; ++it) {
    joined += ',';
    joined += it->value();
  }
  return joined;
}

// Calls `f` on each non-empty element of a comma-separated list, trimmed.
template <class F>
void for_each_element(std::string_view list, F f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view element = trim(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A qvalue ("0", "0.5", "1.000") in thousandths; nothing when malformed.
std::optional<int> parse_qvalue(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.') return std::nullopt;
  int scale = 100;
  for (const char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q > 1000 ? std::nullopt : std::optional<int>(q);
}

}  // namespace

Coding choose_coding(const bhttp::fields& headers, bool has_gzip, bool has_brotli) {
  bool present = false;
  std::string joined;
  const std::string_view list = list_value(headers, bhttp::field::accept_encoding, present, joined);
  if (!present) return Coding::identity;
  // -1: not named by the client.
  int q_br = -1, q_gzip = -1, q_identity = -1, q_any = -1;
  for_each_element(list, [&](std::string_view element) {
    const auto semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    int q = 1000;
    if (semi != std::string_view::npos) {
      // Only a weight may follow; an element whose weight cannot be read counts as not sent.
      const std::string_view param = trim(element.substr(semi + 1));
      const auto eq = param.find('=');
      if (eq == std::string_view::npos || !beast::iequals(trim(param.substr(0, eq)), "q")) return;
      const auto parsed = parse_qvalue(trim(param.substr(eq + 1)));
      if (!parsed) return;
      q = *parsed;
    }
    if (beast::iequals(coding, "br"))
      q_br = q;
    else if (beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip"))
      q_gzip = q;
    else if (beast::iequals(coding, "identity"))
      q_identity = q;
    else if (coding == "*")
      q_any = q;
  });
  const auto weight = [&](int named) { return named >= 0 ? named : (q_any >= 0 ? q_any : 0); };
  // The best acceptable encoded form; on equal weights Brotli (smaller) before gzip.
  Coding best = Coding::identity;
  int best_q = 0;
  if (has_brotli && weight(q_br) > best_q) best = Coding::brotli, best_q = weight(q_br);
  if (has_gzip && weight(q_gzip) > best_q) best = Coding::gzip, best_q = weight(q_gzip);
  // The unencoded file is always at hand and is sent unless an encoded form is preferred; a
  // client that names identity with a higher weight than the encodings gets it too. One that
  // refuses identity and accepts nothing else still gets it: an answer it can read as an error
  // beats none.
  if (q_identity > best_q) return Coding::identity;
  return best;
}

bool none_match(const bhttp::fields& headers, std::string_view etag) {
  bool present = false;
  std::string joined;
  const std::string_view list = list_value(headers, bhttp::field::if_none_match, present, joined);
  if (!present) return false;
  if (trim(list) == "*") return true;
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; compared weakly (the W/ prefix is ignored). A
  // header that is not such a list is ignored as a whole: the file is sent.
  bool malformed = false, matched = false;
  for_each_element(list, [&](std::string_view element) {
    if (element.starts_with("W/")) element.remove_prefix(2);
    if (element.size() < 2 || element.front() != '"' || element.back() != '"') {
      malformed = true;
      return;
    }
    for (const char c : element.substr(1, element.size() - 2)) {
      const auto u = static_cast<unsigned char>(c);
      if (u == '"' || u < 0x21 || u == 0x7F) malformed = true;
    }
    if (element == etag) matched = true;
  });
  return matched && !malformed;
}

std::optional<std::string> encode(std::string_view bytes, Coding coding, Effort effort) {
  const bool fast = effort == Effort::fast;
  if (coding == Coding::brotli) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    // Quality 5: a few hundred microseconds for a page, most of the saving of the best setting.
    // Quality 1 is several times faster and still shrinks JSON about tenfold.
    if (size == 0 ||
        !BrotliEncoderCompress(fast ? 1 : 5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
      return std::nullopt;
    }
    out.resize(size);
    return out;
  }
  if (coding == Coding::gzip) {
    z_stream zs{};
    if (deflateInit2(&zs, fast ? 1 : 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::nullopt;
    std::string out(deflateBound(&zs, bytes.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }
  return std::string(bytes);
}

}  // namespace kova::routes
