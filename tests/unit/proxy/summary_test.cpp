/*
 * Tests the streaming scanner that reduces a runner's JSON-RPC answer to a small summary: success,
 * exit code, a bounded reason and line counts for stdout and stderr. A scanner is driven by
 * calling feed one or more times, then finish, and only then reading outcome or error. The
 * summarize helper runs each answer whole, then again split at every byte into two feeds, and
 * compares the summary_json text of each run, so any state lost at a piece boundary fails the
 * test. Other tests cover the reason's byte bound, counting a large output fed in socket-sized
 * pieces, and answers that must be refused with a reason.
 */
#include "summary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kova::proxy {
namespace {

// The route's answer for one runner answer, fed whole and, to show the scanner keeps nothing
// whole, cut at every position into two pieces; all forms must agree.
std::string summarize(const std::string& answer, std::string* error = nullptr) {
  // The reference answer is the summary_json text, or the literal "invalid" when feeding or
  // finishing fails.
  std::string whole;
  {
    SummaryScanner s;
    // && stops at the first failure, so finish runs only after every feed has succeeded.
    const bool ok = s.feed(answer) && s.finish();
    if (!ok) {
      if (error) *error = s.error();
      whole = "invalid";
    } else {
      whole = summary_json(s.outcome());
    }
  }
  // cut runs up to answer.size() inclusive, so the first and last passes each feed one empty
  // piece; a 3-byte answer gives cuts 0 to 3, which is four fresh scanners.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    SummaryScanner s;
    const bool ok = s.feed(answer.substr(0, cut)) && s.feed(answer.substr(cut)) && s.finish();
    const std::string got = ok ? summary_json(s.outcome()) : "invalid";
    // Stops at the first disagreeing cut so that one broken boundary is reported once.
    if (got != whole) {
      ADD_FAILURE() << "cut at " << cut << ": " << got << " instead of " << whole;
      break;
    }
  }
  return whole;
}

std::string result_json(const std::string& members) {
  return "{\"result\":{" + members + "}}";
}

TEST(SessionSummary, ReadsTheResultLikeThePage) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;
  };
  // These members are shared by the successful cases; a missing reason shows as error null with
  // error_cut false, and the trailing comma lets the counts follow.
  const std::string ok_lines = R"("success":true,"exit_code":0,"error":null,"error_cut":false,)";
  // "a\nb\n" counts 2 lines and "c" counts 1, so a last line without a newline still counts, a
  // final newline adds none, and lines is the sum. A null result, an object with neither a nested
  // result nor summary members, or a nested result that is not an object gives {"result":null}. A
  // non-null error replaces the result, with code 0 when it has none.
  const Case cases[] = {
      {"wrapped result",
       R"({"jsonrpc":"2.0","id":1,"result":{"result":{"success":true,"exit_code":0,"stdout":"a\nb\n","stderr":"c"}}})",
       result_json(ok_lines + R"("stdout_lines":2,"stderr_lines":1,"lines":3)")},
      {"bare result, members in any order",
       R"({"result":{"stderr":"","stdout":"x","exit_code":0,"success":true},"id":1})",
       result_json(ok_lines + R"("stdout_lines":1,"stderr_lines":0,"lines":1)")},
      {"failure with a reason",
       R"({"result":{"result":{"success":false,"exit_code":124,"error":"timed out after 3000 ms","stdout":"waiting for lock\n","stderr":""}}})",
       result_json(
           R"("success":false,"exit_code":124,"error":"timed out after 3000 ms","error_cut":false,"stdout_lines":1,"stderr_lines":0,"lines":1)")},
      {"escapes decoded: \\n and \\u000a end lines, \\\\n does not",
       R"({"result":{"success":true,"exit_code":0,"stdout":"a\u000ab\\nc\n\n","stderr":"\"q\"\r\n"}})",
       result_json(ok_lines + R"("stdout_lines":3,"stderr_lines":1,"lines":4)")},
      {"unknown or running session", R"({"jsonrpc":"2.0","id":1,"result":{"result":null}})",
       R"({"result":null})"},
      {"null result", R"({"result":null})", R"({"result":null})"},
      {"result that is neither form", R"({"result":{"other":1}})", R"({"result":null})"},
      {"wrapped value that is not an object", R"({"result":{"result":[1,2]}})",
       R"({"result":null})"},
      {"not an object at all", R"([1,{"result":{"success":true}}])", R"({"result":null})"},
      {"members of the wrong type are left out",
       R"({"result":{"success":"yes","exit_code":1.5,"error":7,"stdout":["a"],"stderr":{"x":"\n"}}})",
       result_json(
           R"("success":false,"exit_code":null,"error":null,"error_cut":false,"stdout_lines":0,"stderr_lines":0,"lines":0)")},
      {"same names deeper down do not count",
       R"({"result":{"success":true,"exit_code":3,"meta":{"exit_code":9,"stdout":"1\n2\n3"},"stdout":"z"}})",
       result_json(
           R"("success":true,"exit_code":3,"error":null,"error_cut":false,"stdout_lines":1,"stderr_lines":0,"lines":1)")},
      {"the runner's error",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Server error: unknown session_id"}})",
       R"({"error":{"code":-32000,"message":"Server error: unknown session_id"}})"},
      {"error wins over a result", R"({"result":{"success":true},"error":{"message":"m"}})",
       R"({"error":{"code":0,"message":"m"}})"},
      {"null error is no error", R"({"error":null,"result":null})", R"({"result":null})"},
  };
  // The trace names the case for failures raised inside summarize as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize(c.answer), c.summary);
  }
}

TEST(SessionSummary, LongReasonIsCutAtACharacterBoundary) {
  // "é" is two bytes, so the bound falls inside one unless the cut steps back.
  std::string reason = "x";
  while (reason.size() < max_summary_reason_bytes + 100) reason += "\xC3\xA9";
  SummaryScanner s;
  ASSERT_TRUE(s.feed(R"({"result":{"success":false,"exit_code":1,"error":")" + reason +
                     R"(","stdout":"","stderr":""}})") &&
              s.finish());
  const SummaryOutcome o = s.outcome();
  ASSERT_EQ(o.kind, SummaryOutcome::Kind::result);
  ASSERT_TRUE(o.summary.error);
  EXPECT_TRUE(o.summary.error_cut);
  // Every prefix of reason that ends on a whole character has odd length, so one byte short of the
  // bound is the longest whole prefix that fits, and error_cut marks that bytes were dropped.
  EXPECT_EQ(o.summary.error->size(), max_summary_reason_bytes - 1);
  EXPECT_EQ(*o.summary.error, reason.substr(0, max_summary_reason_bytes - 1));

  // A reason of exactly the bound is whole.
  SummaryScanner exact;
  ASSERT_TRUE(exact.feed(R"({"result":{"success":false,"error":")" +
                         std::string(max_summary_reason_bytes, 'r') + R"("}})") &&
              exact.finish());
  EXPECT_FALSE(exact.outcome().summary.error_cut);
  EXPECT_EQ(exact.outcome().summary.error->size(), max_summary_reason_bytes);
}

// The stdout text spells each newline as the escape \\n, so counting depends on decoding escapes
// across feeds; a backslash and its n can land in different 8192-byte pieces.
TEST(SessionSummary, LargeOutputsAreCountedWithoutBeingKept) {
  // 200,000 lines fed in pieces of a socket read.
  std::string answer =
      R"({"result":{"result":{"success":true,"exit_code":0,"stderr":"","stdout":")";
  for (int i = 0; i < 200000; ++i) answer += "line " + std::to_string(i) + "\\n";
  answer += R"("}}})";
  SummaryScanner s;
  for (std::size_t at = 0; at < answer.size(); at += 8192) {
    ASSERT_TRUE(s.feed(std::string_view(answer).substr(at, 8192)));
  }
  ASSERT_TRUE(s.finish());
  // A newline after the last line adds no empty line, so the count equals the number of lines
  // exactly.
  EXPECT_EQ(s.outcome().summary.stdout_lines, 200000u);
}

// Each answer must fail: nothing at all, an unclosed object, a result missing its closing brace, a
// second value after the first, a lone surrogate escape, a raw 0xFF byte inside a string, and
// arrays nested one deeper than max_summary_depth.
TEST(SessionSummary, InvalidAnswersAreRefusedWithAReason) {
  const std::string cases[] = {
      "",
      "{",
      R"({"result":{"success":true})",
      R"({"result":null} {"result":null})",
      R"({"result":"\ud800"})",  // a lone surrogate
      std::string(R"({"result":")") + "\xFF" + R"("})",
      std::string(max_summary_depth + 1, '[') + std::string(max_summary_depth + 1, ']'),
  };
  for (const auto& answer : cases) {
    SCOPED_TRACE(answer.substr(0, 80));
    std::string error;
    EXPECT_EQ(summarize(answer, &error), "invalid");
    // Only the whole-answer run fills error; the cut runs just have to agree on "invalid".
    EXPECT_FALSE(error.empty());
  }
  // The deepest nesting allowed is read.
  EXPECT_EQ(summarize(std::string(max_summary_depth, '[') + std::string(max_summary_depth, ']')),
            R"({"result":null})");
}

}  // namespace
}  // namespace kova::proxy
