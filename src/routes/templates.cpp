// IndexTemplate: the compiled-in page with the base path and the user label filled in.
#include <algorithm>
#include <vector>

#include "assets.hpp"
#include "routes.hpp"
#include "utf8.hpp"

namespace kova::routes {
namespace {

// Rendered size of a normal page, reserved up front so rendering never regrows the buffer.
// The template itself may be larger than the estimate: then its own size plus room for the
// inserted values is reserved instead.
constexpr std::size_t page_size_estimate = 28847;
constexpr std::size_t insert_allowance = 4096;

enum class Slot { none, base_path, user };

struct Segment {
  std::string_view text;  // fixed text that precedes the slot
  Slot slot;
};

// The template cut at its markers, once per process.
const std::vector<Segment>& segments() {
  static const std::vector<Segment> parts = [] {
    std::vector<Segment> out;
    std::string_view rest = assets::index_template();
    for (;;) {
      auto pos = rest.find("{{");
      if (pos == std::string_view::npos) {
        out.push_back({rest, Slot::none});
        return out;
      }
      std::string_view marker = rest.substr(pos);
      Slot slot = Slot::none;
      std::size_t len = 2;
      if (marker.starts_with("{{base_path}}")) slot = Slot::base_path, len = 13;
      else if (marker.starts_with("{{user}}")) slot = Slot::user, len = 8;
      if (slot == Slot::none) {
        out.push_back({rest.substr(0, pos + len), Slot::none});  // not a marker: plain text
      } else {
        out.push_back({rest.substr(0, pos), slot});
      }
      rest = rest.substr(pos + len);
    }
  }();
  return parts;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '&': out += "&#38;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&#60;"; break;
      case '>': out += "&#62;"; break;
      default: out += c;
    }
  }
}

boost::system::result<std::string> IndexTemplate::render() const {
  const auto& parts = segments();
  if (parts.size() < 2) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::string page;
  page.reserve(std::max(page_size_estimate, assets::index_template().size() + insert_allowance));
  for (const auto& s : parts) {
    page.append(s.text);
    if (s.slot == Slot::base_path) append_escaped(page, base_path);
    else if (s.slot == Slot::user) append_escaped(page, user);
  }
  return page;
}

std::string base_path_from_header(const std::string_view* header) {
  if (!header) return {};
  std::string_view v = *header;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // A leading run of slashes or backslashes would make the page's URLs point at another host
  // ("//evil.example/static/..."); it stands for the root, so it becomes one "/". Browsers drop
  // tabs from URLs, so tabs inside the run belong to it.
  std::size_t lead = 0;
  while (lead < v.size() && (v[lead] == '/' || v[lead] == '\\' || (lead > 0 && v[lead] == '\t'))) ++lead;
  std::string out = lead ? "/" + std::string(v.substr(lead)) : std::string(v);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() || out.front() == '/') return out;
  return "/" + out;
}

std::string user_label() {
  const char* user = std::getenv("USER");
  if (!user || !valid_utf8(user)) return "anon";
  return user;
}

}  // namespace kova::routes
