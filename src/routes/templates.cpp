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

enum class Slot { none, base_path, user, frame_ancestors };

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
      if (marker.starts_with("{{base_path}}"))
        slot = Slot::base_path, len = 13;
      else if (marker.starts_with("{{user}}"))
        slot = Slot::user, len = 8;
      else if (marker.starts_with("{{frame_ancestors}}"))
        slot = Slot::frame_ancestors, len = 19;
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

}  // namespace

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&#38;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      default:
        out += c;
    }
  }
}

boost::system::result<std::string> IndexTemplate::render() const {
  const auto& parts = segments();
  if (parts.size() < 2)
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::string page;
  page.reserve(std::max(page_size_estimate, assets::index_template().size() + insert_allowance));
  for (const auto& s : parts) {
    page.append(s.text);
    if (s.slot == Slot::base_path)
      append_escaped(page, base_path);
    else if (s.slot == Slot::user)
      append_escaped(page, user);
    else if (s.slot == Slot::frame_ancestors)
      append_escaped(page, frame_ancestors);
  }
  return page;
}

std::string user_label() {
  const char* user = std::getenv("USER");
  if (!user || !valid_utf8(user)) return "anon";
  return user;
}

}  // namespace kova::routes
