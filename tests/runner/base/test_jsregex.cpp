#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runner/base/jsregex.h"

using vm::JsRegex;
using vm::JsRegexError;

namespace {

struct Case {
  const char* pattern;
  const char* flags;
  std::string subject;
  bool matches;
};

void expectTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(JsRegex(c.pattern, c.flags).test(c.subject), c.matches)
        << "/" << c.pattern << "/" << c.flags << " on " << testing::PrintToString(c.subject);
  }
}

const std::string kNbsp = "\xC2\xA0";
const std::string kBom = "\xEF\xBB\xBF";
const std::string kLs = "\xE2\x80\xA8";   // U+2028
const std::string kMvs = "\xE1\xA0\x8E";  // U+180E, not white space
const std::string kSmile = "\xF0\x9F\x98\x80";

TEST(JsRegex, AnchorsAndDotKeepJavaScriptMeaning) {
  const std::string id64(64, 'a');
  expectTable({
      {"^[A-Za-z0-9_-]{1,64}$", "", "abc", true},
      {"^[A-Za-z0-9_-]{1,64}$", "", "abc\n", false},
      {"^[A-Za-z0-9_-]{1,64}$", "", id64, true},
      {"^[A-Za-z0-9_-]{1,64}$", "", id64 + "a", false},
      {"a$", "", "a\n", false},
      {"^b", "", "a\nb", false},
      {"^b", "m", "a\nb", true},
      {"^b", "m", "a\rb", true},
      {"^b", "m", "a" + kLs + "b", true},
      {"a$", "m", "a\nb", true},
      {"a$", "m", "a" + kLs, true},
      {"a$", "m", "ab", false},
      {"^a.c$", "", "a\rc", false},
      {"^a.c$", "", "a\nc", false},
      {"^a.c$", "", "a" + kLs + "c", false},
      {"^a.c$", "", "abc", true},
      {"^a.c$", "", "aşc", true},
      {"^a.c$", "s", "a\rc", true},
      {"^a.c$", "s", "a\nc", true},
      {"[^]", "", "\n", true},
      {"[]", "", "a", false},
  });
}

TEST(JsRegex, WhiteSpaceClassIsTheJavaScriptSet) {
  expectTable({
      {"^\\s$", "", kNbsp, true},
      {"^\\s$", "", kBom, true},
      {"^\\s$", "", "\xE3\x80\x80", true},  // U+3000
      {"^\\s$", "", kLs, true},
      {"^\\s$", "", "\x0B", true},
      {"^\\s$", "", kMvs, false},
      {"^\\s$", "", "\xE2\x80\x8B", false},  // U+200B
      {"^\\S$", "", kNbsp, false},
      {"^\\S$", "", kMvs, true},
      {"^[\\s]$", "", kBom, true},
      {"^[^\\s]$", "", kNbsp, false},
      {"^[\\s\\S]$", "", "\n", true},
      {"^[\\s\\S]$", "", kSmile, true},
      {"^[\\S]$", "", kNbsp, false},
      {"^[\\S]$", "", "a", true},
      {"^[^\\S]$", "", kNbsp, true},
      {"^[^\\S]$", "", "a", false},
      {"^[x\\S]$", "", " ", false},
      {"^[x\\S]$", "", "x", true},
      {"^[^\\S ]$", "", " ", false},
      {"^[^\\S ]$", "", kNbsp, true},
      {"^[\\S^]$", "", "^", true},
      {"^[\\S^]$", "", " ", false},
      {"^[^\\S^]$", "", "^", false},
      {"^[^\\S^]$", "", " ", true},
  });
}

TEST(JsRegex, WordAndDigitClassesStayAscii) {
  expectTable({
      {"^\\w$", "", "ş", false},
      {"^\\w$", "", "_", true},
      {"^\\W$", "", "ş", true},
      {"^\\d$", "", "\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE
      {"\\bx", "", "şx", true},
      {"a\\b", "", "aş", true},
      {"a\\B", "", "ab", true},
  });
}

TEST(JsRegex, CaselessFlag) {
  expectTable({
      {"abc", "", "ABC", false},
      {"abc", "i", "ABC", true},
      {"ŞEKER", "i", "şeker", true},
      {"^[a-z]+$", "i", "ABC", true},
      {"^I$", "i", "ı", false},
      {"^s$", "i", "ſ", true},  // Unicode folding: one more match than JavaScript makes
  });
}

TEST(JsRegex, JavaScriptEscapesWork) {
  expectTable({
      {"a\\/b", "", "a/b", true},
      {"\\cJ", "", "\n", true},
      {"^\\u{1F600}$", "u", kSmile, true},
      {"^\\uD83D\\uDE00$", "", kSmile, true},
      {"^\\u00e7$", "", "ç", true},
      {"^\\x41$", "", "A", true},
      {"^\\x4$", "", "x4", true},    // not a hex escape: a literal x
      {"^\\u{2}$", "", "uu", true},  // without "u" this is u repeated
      {"^\\0$", "", std::string(1, '\0'), true},
      {"^\\v$", "", "\x0B", true},
      {"^\\v$", "", "\n", false},
      {"^(a)\\1$", "", "aa", true},
      {"^(?<q>['\"]).*\\k<q>$", "", "'x'", true},
      {"^a{$", "", "a{", true},
      {"^x{,3}$", "", "x{,3}", true},
      {"^a}$", "", "a}", true},
      {"^a{2}$", "", "aa", true},
      {"^\\p{L}+$", "u", "şğ", true},
      {"^[\\b]$", "", "\b", true},
      {"^\\.\\*\\[\\]$", "", ".*[]", true},
      {"^[[:alpha:]]$", "", ":]", true},  // a set holding "[" ":" "a"..., then "]"; no POSIX class
      {"^[[:alpha:]]+\\]$", "", "a]]", true},
  });
}

TEST(JsRegex, GroupsAndLookaroundsAreAllowed) {
  expectTable({
      {"^(?:ab)+$", "", "abab", true},
      {"a(?=b)", "", "ab", true},
      {"a(?!b)", "", "ab", false},
      {"(?<=a)b", "", "ab", true},
      {"(?<!a)b", "", "ab", false},
      {"^(?<year>\\d{4})$", "", "2026", true},
  });
}

TEST(JsRegex, RefusesPcreOnlySyntaxAndBadFlags) {
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"(*ACCEPT)a", ""}, {"(?>a)", ""},    {"(?|a)", ""},   {"(?R)", ""},     {"(?(1)a|b)", ""},
      {"\\Qa\\E", ""},    {"a\\Kb", ""},    {"(a)\\g1", ""}, {"(?P<n>a)", ""}, {"(?i)a", ""},
      {"a(?s:.)", ""},    {"(?#note)", ""}, {"a*+", ""},     {"a++", ""},      {"a?+", ""},
      {"a{2}+", ""},      {"a{2,}?+", ""},  {"\\Aa", ""},    {"a\\z", ""},     {"\\h", ""},
      {"\\2(a)", ""},     {"\\uD800", ""},  {"[a", ""},      {"a\\", ""},      {"(a", ""},
      {"a", "y"},         {"a", "gg"},      {"a", "x"},
  };
  for (const auto& [pattern, flags] : refused) {
    EXPECT_THROW(JsRegex(pattern, flags), JsRegexError) << "/" << pattern << "/" << flags;
  }
  EXPECT_NO_THROW(JsRegex("a", "gimsu"));
}

TEST(JsRegex, CatastrophicPatternHitsTheLimitInsteadOfHanging) {
  const JsRegex re("(a+)+$");
  try {
    re.test("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
    FAIL() << "expected the match limit";
  } catch (const JsRegexError& e) {
    EXPECT_STREQ(e.what(), "desen eşleştirme sınırı aşıldı");
  }
}

TEST(JsRegex, GivingUpMeansWhatTheCallerSays) {
  const JsRegex re("(a+)+$");
  const std::string tangled = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!";
  EXPECT_TRUE(re.testOr(tangled, true));
  EXPECT_FALSE(re.testOr(tangled, false));
  EXPECT_FALSE(re.execOrNone(tangled));
  EXPECT_TRUE(re.testOr("aaa", false));
  ASSERT_TRUE(re.execOrNone("xaa", 1));
  EXPECT_EQ(re.execOrNone("xaa", 1)->begin, 1u);
}

// Each backtracking step of `a*a*[bc]` rescans the subject, so a step limit alone lets it run
// for seconds; the processor-time bound stops it.
TEST(JsRegex, BudgetStopsQuadraticScansAndKeepsOrdinaryResults) {
  const JsRegex slow("a*a*[bc]", "i");
  const std::string subject(65536, 'a');
  const JsRegex::Budget budget{std::chrono::milliseconds(25), 0};
  EXPECT_THROW(slow.test(subject, budget), vm::JsRegexLimitError);
  EXPECT_TRUE(slow.test("aaab", budget));
  EXPECT_FALSE(JsRegex("x$").test(subject, budget));
  EXPECT_TRUE(JsRegex("^A+$", "i").test(subject, budget));
  // A step limit alone, as the defaults apply it.
  EXPECT_THROW(JsRegex("(a+)+$").test(std::string(40, 'a') + "!", JsRegex::Budget{{}, 1000}),
               vm::JsRegexLimitError);
}

TEST(JsRegex, ExecReportsOffsetsAndGroups) {
  const JsRegex re("(a)(b)?");
  auto m = re.exec("xxa");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 2u);
  EXPECT_EQ(m->end, 3u);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(m->groups[0], "a");
  EXPECT_EQ(m->groups[1], "a");
  EXPECT_FALSE(m->groups[2]);
  EXPECT_FALSE(re.exec("xxa", 3));
  EXPECT_FALSE(re.exec("xxa", 99));
  // A start inside a multi-byte character moves to the next character.
  auto after = JsRegex(".").exec("şa", 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->begin, 2u);
  // Invalid bytes in the subject never match but do not stop the search.
  auto pastBad = JsRegex("b").exec(std::string("a\xFF") + "b");
  ASSERT_TRUE(pastBad);
  EXPECT_EQ(pastBad->begin, 2u);
  EXPECT_FALSE(JsRegex("^.$").test("\xFF"));
  EXPECT_TRUE(JsRegex("^$").test(""));
}

TEST(JsRegex, ReplaceExpandsSubstitutions) {
  struct R {
    const char* pattern;
    const char* subject;
    const char* replacement;
    bool all;
    const char* want;
  };
  const R cases[] = {
      {"b", "abcb", "[$&]", false, "a[b]cb"},
      {"b", "abcb", "[$&]", true, "a[b]c[b]"},
      {"(\\w)(\\d)", "a1 b2", "$2$1", true, "1a 2b"},
      {"(a)", "a", "$$1", false, "$1"},
      {"(a)", "a", "$12", false, "a2"},  // no group 12: $1 then "2"
      {"(a)", "a", "$0$9$", false, "$0$9$"},
      {"b", "abc", "$`|$'", false, "aa|cc"},
      {"(a)|(b)", "b", "<$1>", false, "<>"},
      {"x*", "abc", "-", true, "-a-b-c-"},
      {"x*", "şğ", "-", true, "-ş-ğ-"},
      {"x*", "ax", "-", true, "-a--"},
      {"z", "abc", "-", true, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsRegex(c.pattern).replace(c.subject, c.replacement, c.all), c.want)
        << c.pattern << " on " << c.subject;
  }
  const std::string manyGroups = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)";
  EXPECT_EQ(JsRegex(manyGroups).replace("abcdefghijkl", "$12$10", false), "lj");
}

TEST(JsRegex, CopiesShareOneCompiledPatternAcrossThreads) {
  const JsRegex original("^[a-z]+\\d$", "i");
  const JsRegex copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.source(), "^[a-z]+\\d$");
  EXPECT_EQ(copy.flags(), "i");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) hits[t] += (t % 2 ? original : copy).test("Abc7") ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

}  // namespace
