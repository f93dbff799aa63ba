// A session's result in brief: what the page needs of the runner's session_result answer
// (success, exit code, reason, and how many lines each output stream had) without the outputs
// themselves, which can be many megabytes. The answer is read as it arrives, so memory stays
// small whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kova::proxy {

// The reason of a failed session is kept up to this many bytes: a banner shows a sentence,
// not a dump (the whole result stays available through session_result).
inline constexpr std::size_t max_summary_reason_bytes = 4096;
// Nesting the scanner follows; a well-formed answer needs four levels.
inline constexpr std::size_t max_summary_depth = 64;

struct SessionSummary {
  bool success = false;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> error;  // the runner's reason, cut to max_summary_reason_bytes
  bool error_cut = false;
  std::uint64_t stdout_lines = 0;  // lines as the page counts them: a last line without
  std::uint64_t stderr_lines = 0;  // a line end counts, an empty text has none
};

// What the answer held: a result, no result (unknown or still running), or a JSON-RPC error.
struct SummaryOutcome {
  enum class Kind { result, none, rpc_error };
  Kind kind = Kind::none;
  SessionSummary summary;       // kind result
  std::int64_t error_code = 0;  // kind rpc_error
  std::string error_message;    // kind rpc_error, cut like a reason
};

// Reads one JSON-RPC answer of session_result piece by piece. Its result may be the bare
// ScriptResult or an object wrapping it in a member "result"; members of the wrong type are
// left out, as the page leaves them out.
class SummaryScanner {
 public:
  SummaryScanner();
  ~SummaryScanner();
  SummaryScanner(const SummaryScanner&) = delete;
  SummaryScanner& operator=(const SummaryScanner&) = delete;

  // Feeds the next piece. False once the text is not JSON (see error()); later pieces are
  // then ignored.
  bool feed(std::string_view piece);
  // Ends the text. False when it is not one whole JSON value.
  bool finish();
  // Why the text was refused.
  const std::string& error() const;
  // Valid after finish() returned true.
  SummaryOutcome outcome() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The route's JSON answer for an outcome: {"result":null}, {"result":{...}} or
// {"error":{"code":...,"message":...}}.
std::string summary_json(const SummaryOutcome& outcome);

}  // namespace kova::proxy
