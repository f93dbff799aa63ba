#include "summary.hpp"

#include <array>
// Boost.JSON in header-only form: this is the only translation unit that uses it.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <limits>
#include <vector>

namespace kova::proxy {
namespace {

namespace json = boost::json;

// What a container or value is to the summary, by where it sits in the answer.
enum class Role {
  other,       // anything the summary does not read
  top,         // the JSON-RPC answer object
  rpc_result,  // its "result": the bare ScriptResult or the wrapping object
  wrapped,     // "result" inside that: the wrapped ScriptResult
  rpc_error,   // the answer's "error" object
};

// Members of a ScriptResult the summary reads.
enum class Field { none, success, exit_code, error, stdout_text, stderr_text, result };

// Keys longer than any name looked for are only told apart from those names.
constexpr std::size_t max_key_kept = 16;

Field field_of(std::string_view key) {
  if (key == "success") return Field::success;
  if (key == "exit_code") return Field::exit_code;
  if (key == "error") return Field::error;
  if (key == "stdout") return Field::stdout_text;
  if (key == "stderr") return Field::stderr_text;
  if (key == "result") return Field::result;
  return Field::none;
}

// A ScriptResult as read so far.
struct Partial {
  bool has_success_key = false;    // the page tells the bare form by this key
  bool has_result_key = false;     // and the wrapping form by this one
  bool wrapped_is_object = false;  // what the wrapping form holds
  SessionSummary summary;
};

// Line counting of one decoded text, as the page counts lines.
struct LineCount {
  std::uint64_t newlines = 0;
  bool any = false;
  bool ends_with_newline = false;

  void add(std::string_view s) {
    if (s.empty()) return;
    any = true;
    for (const char c : s) newlines += c == '\n' ? 1 : 0;
    ends_with_newline = s.back() == '\n';
  }
  std::uint64_t lines() const { return newlines + (any && !ends_with_newline ? 1 : 0); }
};

// Appends to `out` what fits under `max` bytes, never ending it inside a UTF-8 sequence (a
// piece may end inside one, so the cut looks at what `out` already holds too); tells whether
// anything was left out.
bool append_capped(std::string& out, std::string_view s, std::size_t max) {
  if (out.size() + s.size() <= max) {
    out.append(s);
    return false;
  }
  out.append(s.substr(0, max - out.size()));
  // Step back over the last sequence when it is not whole.
  std::size_t lead = out.size();
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(out[lead - 1]);
    const std::size_t need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (out.size() - (lead - 1) < need) out.resize(lead - 1);
  }
  return true;
}

struct Frame {
  Role role = Role::other;
  std::string key;  // the last key read in this object, up to max_key_kept + 1 bytes
};

}  // namespace

struct SummaryScanner::State {
  // The SAX handler of Boost.JSON's parser: it follows where each value sits and keeps only
  // the members the summary needs.
  struct Handler {
    constexpr static std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    constexpr static std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    constexpr static std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    constexpr static std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    std::vector<Frame> stack;
    bool top_is_object = false;
    bool has_result = false;  // the answer has a "result" object
    bool has_error = false;   // the answer has a truthy "error"
    std::int64_t error_code = 0;
    std::string error_message;
    Partial bare;     // members of the answer's result
    Partial wrapped;  // members of the object inside it

    // The string being read and what it feeds.
    bool in_string = false;
    Role string_role = Role::other;
    Field string_field = Field::none;
    LineCount count;
    std::string key;

    // The container a value is read in and the key it is read under.
    Role parent_role() const { return stack.empty() ? Role::other : stack.back().role; }
    std::string_view parent_key() const {
      return stack.empty() ? std::string_view{} : std::string_view(stack.back().key);
    }
    Partial* partial_of(Role r) {
      if (r == Role::rpc_result) return &bare;
      if (r == Role::wrapped) return &wrapped;
      return nullptr;
    }

    // Notes a value that begins here; `is_object` when it is an object, `truthy` whether the
    // page would take it as true.
    Role begin_value(bool is_object, bool truthy) {
      if (stack.empty()) {
        top_is_object = is_object;
        return is_object ? Role::top : Role::other;
      }
      const Role parent = parent_role();
      const std::string_view k = parent_key();
      switch (parent) {
        case Role::top:
          if (k == "result") {
            has_result = is_object;
            return is_object ? Role::rpc_result : Role::other;
          }
          if (k == "error") {
            has_error = truthy;
            return is_object ? Role::rpc_error : Role::other;
          }
          return Role::other;
        case Role::rpc_result:
          if (field_of(k) == Field::result) {
            bare.has_result_key = true;
            bare.wrapped_is_object = is_object;
            return is_object ? Role::wrapped : Role::other;
          }
          if (field_of(k) == Field::success) bare.has_success_key = true;
          return Role::other;
        default:
          return Role::other;
      }
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
      stack.push_back({begin_value(true, true), {}});
      return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
      stack.pop_back();
      return true;
    }
    bool on_array_begin(json::error_code&) {
      begin_value(false, true);
      stack.push_back({Role::other, {}});
      return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
      stack.pop_back();
      return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
      if (key.size() <= max_key_kept) key.append(s.data(), std::min(s.size(), max_key_kept + 1));
      return true;
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
      on_key_part(s, n, ec);
      stack.back().key = std::move(key);
      key.clear();
      return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
      if (!in_string) {
        in_string = true;
        count = {};
        string_role = parent_role();
        string_field = field_of(parent_key());
        // A string is truthy when it is not empty; only its first piece can tell, and an empty
        // string comes as one empty final piece.
        begin_value(false, !s.empty());
      }
      const std::string_view text(s.data(), s.size());
      if (Partial* p = partial_of(string_role)) {
        switch (string_field) {
          case Field::stdout_text:
          case Field::stderr_text:
            count.add(text);
            break;
          case Field::error:
            if (!p->summary.error) p->summary.error.emplace();
            if (append_capped(*p->summary.error, text, max_summary_reason_bytes)) {
              p->summary.error_cut = true;
            }
            break;
          default:
            break;
        }
      } else if (string_role == Role::rpc_error && string_field == Field::none &&
                 parent_key() == "message") {
        append_capped(error_message, text, max_summary_reason_bytes);
      }
      return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
      on_string_part(s, n, ec);
      if (Partial* p = partial_of(string_role)) {
        if (string_field == Field::stdout_text) p->summary.stdout_lines = count.lines();
        if (string_field == Field::stderr_text) p->summary.stderr_lines = count.lines();
      }
      in_string = false;
      return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    void number(std::optional<std::int64_t> v, bool truthy) {
      const Role parent = parent_role();
      const std::string_view k = parent_key();
      begin_value(false, truthy);
      if (Partial* p = partial_of(parent); p && field_of(k) == Field::exit_code) {
        p->summary.exit_code = v;
      } else if (parent == Role::rpc_error && k == "code" && v) {
        error_code = *v;
      }
    }
    bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
      number(v, v != 0);
      return true;
    }
    bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
      const bool fits = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      number(fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt,
             v != 0);
      return true;
    }
    bool on_double(double v, json::string_view, json::error_code&) {
      number(std::nullopt, v != 0 && v == v);
      return true;
    }
    bool on_bool(bool v, json::error_code&) {
      const Role parent = parent_role();
      const std::string_view k = parent_key();
      begin_value(false, v);
      if (Partial* p = partial_of(parent); p && field_of(k) == Field::success) {
        p->summary.success = v;
      }
      return true;
    }
    bool on_null(json::error_code&) {
      begin_value(false, false);
      return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
  };

  static json::parse_options options() {
    json::parse_options o;
    o.max_depth = max_summary_depth;
    return o;
  }

  State() : parser(options()) {}

  json::basic_parser<Handler> parser;
  std::string error;
  bool failed = false;
};

SummaryScanner::SummaryScanner() : state_(std::make_unique<State>()) {}
SummaryScanner::~SummaryScanner() = default;

bool SummaryScanner::feed(std::string_view piece) {
  if (state_->failed) return false;
  if (piece.empty()) return true;
  json::error_code ec;
  std::size_t used = state_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (!ec && used < piece.size()) ec = json::error::extra_data;
  if (ec) {
    state_->failed = true;
    state_->error = ec.message();
    return false;
  }
  return true;
}

bool SummaryScanner::finish() {
  if (state_->failed) return false;
  json::error_code ec;
  state_->parser.write_some(false, nullptr, 0, ec);
  if (ec) {
    state_->failed = true;
    state_->error = ec.message();
    return false;
  }
  return true;
}

const std::string& SummaryScanner::error() const {
  return state_->error;
}

SummaryOutcome SummaryScanner::outcome() const {
  const State::Handler& h = state_->parser.handler();
  SummaryOutcome out;
  if (!h.top_is_object) return out;
  if (h.has_error) {
    out.kind = SummaryOutcome::Kind::rpc_error;
    out.error_code = h.error_code;
    out.error_message = h.error_message;
    return out;
  }
  if (!h.has_result) return out;
  // The page's reading: a "result" member means the wrapping form (no object there: no
  // result); otherwise a "success" member means the bare form.
  if (h.bare.has_result_key) {
    if (!h.bare.wrapped_is_object) return out;
    out.kind = SummaryOutcome::Kind::result;
    out.summary = h.wrapped.summary;
    return out;
  }
  if (h.bare.has_success_key) {
    out.kind = SummaryOutcome::Kind::result;
    out.summary = h.bare.summary;
  }
  return out;
}

std::string summary_json(const SummaryOutcome& outcome) {
  json::object root;
  switch (outcome.kind) {
    case SummaryOutcome::Kind::none:
      root["result"] = nullptr;
      break;
    case SummaryOutcome::Kind::rpc_error:
      root["error"] =
          json::object{{"code", outcome.error_code}, {"message", outcome.error_message}};
      break;
    case SummaryOutcome::Kind::result: {
      const SessionSummary& s = outcome.summary;
      json::object r;
      r["success"] = s.success;
      if (s.exit_code) {
        r["exit_code"] = *s.exit_code;
      } else {
        r["exit_code"] = nullptr;
      }
      if (s.error) {
        r["error"] = *s.error;
      } else {
        r["error"] = nullptr;
      }
      r["error_cut"] = s.error_cut;
      r["stdout_lines"] = s.stdout_lines;
      r["stderr_lines"] = s.stderr_lines;
      r["lines"] = s.stdout_lines + s.stderr_lines;
      root["result"] = std::move(r);
      break;
    }
  }
  return json::serialize(root);
}

}  // namespace kova::proxy
