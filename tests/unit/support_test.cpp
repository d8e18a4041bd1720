/*
 * Checks helpers for quoting, trimming, time text, JSON, paths, embedded file listings and hashing
 * against fixed answers. Most tests loop over a local table of inputs and expected outputs,
 * usually streaming the input into the assertion so that a failure names its row. The tests build
 * their own data and share no state, so their order does not matter. The time test also feeds
 * formatted output back to the parser.
 */
#include <gtest/gtest.h>

#include "support/crypto.h"
#include "support/embed.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/quote.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace vesk {
namespace {

TEST(Quote, MatchesConventionalEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"("tab\tnl\n\x01\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  // Names on a terminal line: as they are unless something in them could
  // drive the terminal, then quoted whole.
  const std::pair<std::string, std::string> shown[] = {
      {"myapp", "myapp"},
      {"/home/ada/.config/vesk/projects/my app", "/home/ada/.config/vesk/projects/my app"},
      {"it's \"x\"\\", "it's \"x\"\\"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\x1b[31mb", R"("a\x1b[31mb")"},
      {"c1\xc2\x9b" "2J", R"("c1\u009b2J")"},
      {"bad\xff", R"("bad\xff")"},
      {"line\nbreak", R"("line\nbreak")"},
  };
  // The row with c2 9b holds U+009B, a control character that terminals may treat like ESC [, so
  // being valid UTF-8 is not enough to go unquoted. Its literal is split before 2J because the hex
  // escape would otherwise swallow the 2.
  for (const auto& [in, want] : shown) EXPECT_EQ(printable_or_quoted(in), want) << quote(in);
  EXPECT_EQ(quote_char('p'), "'p'");
  EXPECT_EQ(quote_char('\''), "'\\''");
  EXPECT_EQ(quote_char('\n'), "'\\n'");
}

TEST(Strings, TrimSplitLower) {
  struct Case {
    std::string in, want;
  } trims[] = {
      {"", ""},
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xc2\xa0" "x" "\xe3\x80\x80", "x"},              // no-break space, ideographic space
      {"\xc2\x85\xe2\x80\xa8x\xe2\x80\x8a\xe2\x80\xaf", "x"},  // NEL, line separator, hair space, narrow nbsp
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                 // zero-width space is no white space
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},         // an overlong space is no space
      {"x\xa0", "x\xa0"},                                 // nor a stray continuation byte
      {"\xe3\x80", "\xe3\x80"},                           // nor a truncated sequence
      {" \xe3\x80\x80 ", ""},
  };
  for (const auto& c : trims) EXPECT_EQ(strings::trim_space(c.in), c.want) << quote(c.in);

  using Parts = std::vector<std::string_view>;
  // Empty pieces are kept, so n separators give n + 1 parts: the three dots here make four, and
  // empty text gives one empty part.
  EXPECT_EQ(strings::split("a.b..c", '.'), (Parts{"a", "b", "", "c"}));
  EXPECT_EQ(strings::split("", '.'), (Parts{""}));
  EXPECT_EQ(strings::split("a.", '.'), (Parts{"a", ""}));
  // Only ASCII letters change; the bytes c3 89, a capital E with an acute accent, stay as they
  // are.
  EXPECT_EQ(strings::to_lower("MiXed.Case-1\xc3\x89"), "mixed.case-1\xc3\x89");
}

TEST(Time, FormatsAndParsesRFC3339) {
  EXPECT_EQ(format_rfc3339_nano(Time{}), "0001-01-01T00:00:00Z");
  Time t{1893553445, 123456000};  // 2030-01-02T03:04:05.123456Z
  EXPECT_EQ(format_rfc3339_nano(t), "2030-01-02T03:04:05.123456Z");
  EXPECT_EQ(format_rfc3339(t), "2030-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339_nano(Time{1893553445, 0}), "2030-01-02T03:04:05Z");
  // Nanoseconds count forward from the second even before 1970, so -1 s and 5 ns is just after
  // 23:59:59, not just before it.
  EXPECT_EQ(format_rfc3339_nano(Time{-1, 5}), "1969-12-31T23:59:59.000000005Z");

  // The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 22:04:05-05:00 on 1
  // January is 03:04:05Z on the 2nd, so the first three rows are one instant.
  struct Case {
    std::string in;
    Time want;
  } ok[] = {
      {"2030-01-02T03:04:05.123456Z", t},
      {"2030-01-02T05:04:05.123456+02:00", t},
      {"2030-01-01T22:04:05.123456-05:00", t},
      {"0001-01-01T00:00:00Z", Time{}},
      {"2024-02-29T00:00:00.5Z", Time{1709164800, 500000000}},
      // The extremes that stay within four-digit years in UTC.
      {"0000-01-01T00:00:00Z", Time{-62167219200, 0}},
      {"0000-01-01T01:00:00+01:00", Time{-62167219200, 0}},
      {"9999-12-31T23:59:59.999999999Z", Time{253402300799, 999999999}},
      {"9999-12-31T22:59:59-01:00", Time{253402300799, 0}},
  };
  for (const auto& c : ok) {
    auto r = parse_rfc3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
    // Whatever is read can be written back and read again.
    auto again = parse_rfc3339(format_rfc3339_nano(*r));
    ASSERT_TRUE(again.ok()) << c.in << ": " << format_rfc3339_nano(*r);
    EXPECT_EQ(*again, *r) << c.in;
  }
  // Years that leave 0000-9999 once in UTC would be written as text that
  // does not parse ("-001-12-31T23:00:00Z").
  for (std::string out : {"0000-01-01T00:00:00+01:00", "9999-12-31T23:00:00-01:00"}) {
    // The written years are in range; conversion moves them out. Midnight at +01:00 is 23:00 UTC
    // in the year before 0000, and 23:00 at -01:00 is midnight UTC in year 10000. A range check on
    // the text alone would miss both.
    auto r = parse_rfc3339(out);
    ASSERT_FALSE(r.ok()) << out << " read as " << format_rfc3339_nano(*r);
    EXPECT_EQ(r.error().message(), "parsing time " + quote(out) + ": year outside 0000-9999 in UTC");
  }
  for (std::string bad : {"", "2030-01-02", "2030-01-02T03:04:05", "2030-13-02T03:04:05Z",
                          "2023-02-29T00:00:00Z", "2030-01-02T03:04:05.Z", "2030-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
  }
}

TEST(JSON, EscapesMarkupAndKeepsOrder) {
  json::Value v = json::Value::object();
  v["z"] = "<a & b>";
  v["a"] = json::Value::array();
  v["m"] = json::Value::object();
  EXPECT_EQ(json::encode(v, json::Layout::Compact), R"({"z":"\u003ca \u0026 b\u003e","a":[],"m":{}})");
  // Empty containers stay on one line as [] and {} even in an indented layout.
  EXPECT_EQ(json::encode(v, json::Layout::Indent4),
            "{\n    \"z\": \"\\u003ca \\u0026 b\\u003e\",\n    \"a\": [],\n    \"m\": {}\n}");
  json::Value w = json::Value::object();
  w["k"] = json::Value::array({1});
  EXPECT_EQ(json::encode(w, json::Layout::Indent2), "{\n  \"k\": [\n    1\n  ]\n}");
}

TEST(JSON, ParseErrorsNeverQuoteTheInput) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"a": "s3cr3t)", "parse error at line 1, column 14: syntax error while parsing value - invalid string: "
                           "missing closing quote"},
      // Input that mimics the message's own ending is cut as well.
      {R"(["s3cr3t'; expected end of input)",
       "parse error at line 1, column 33: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"a\": 1}\n s3cr3t", "parse error at line 2, column 2: syntax error while parsing value - invalid literal; "
                             "expected end of input"},
      {"[-s3cr3t]", "parse error at line 1, column 3: syntax error while parsing value - invalid number; "
                    "expected digit after '-'"},
      {"[1e99999]", "number overflow"},
  };
  // The reported column is where reading stopped: the first text has 13 characters, so its
  // unclosed string is reported at column 14.
  for (const auto& c : cases) {
    json::Value v;
    std::string err;
    ASSERT_FALSE(json::parse(c.text, v, err)) << c.text;
    // Comparing the whole message, not a part of it, shows that nothing of the input was appended.
    EXPECT_EQ(err, c.want);
  }
}

// A .. cancels the segment before it. In a/../../b the first one removes a, and the second has
// nothing left to remove and stays, giving ../b. Directly under the root it is dropped instead.
TEST(Paths, CleanLikeLexicalResolution) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},         {"/", "/"},         {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
               {"../x", "../x"},  {"/../x", "/x"},    {"a/..", "."},    {"a/../../b", "../b"}};
  for (const auto& c : cases) EXPECT_EQ(fs::clean(c.in), c.want) << c.in;
  EXPECT_EQ(fs::join("/h", "projects/x"), "/h/projects/x");
  EXPECT_EQ(fs::dir_name("/h/state.json"), "/h");
}

TEST(Embed, WalksDirectoriesBeforeContentsInLexicalOrder) {
  // The input names files only, so walk() must derive directories from their paths. It lists
  // traefik/ once although two files lie below it, and traefik/dynamic/ precedes
  // traefik/traefik.yml because d sorts before t.
  std::vector<embed::File> files = {{"compose.yml", "c"},
                                    {"traefik/dynamic/tls.yml", "t"},
                                    {"traefik/traefik.yml", "y"}};
  std::vector<std::string> got;
  for (const auto& e : embed::walk(files)) got.push_back(e.path + (e.is_dir ? "/" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"compose.yml", "traefik/", "traefik/dynamic/",
                                           "traefik/dynamic/tls.yml", "traefik/traefik.yml"}));
}

TEST(Crypto, SHA256KnownVectors) {
  EXPECT_EQ(crypto::hex(*crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex(*crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vesk
