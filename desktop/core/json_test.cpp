/*
 * Checks the JSON parser, writer and field readers first against tables of exact texts, then
 * against random values. Most cases send a value through ParseJson, ToJsonText or both and compare
 * the text, so a change in either half shows up as a text difference. The random test builds trees
 * with RandomValue, which takes its strings and keys from AppendRandomChar, and stays within what
 * the parser accepts back. The locale test changes process-wide state and sets it back before it
 * checks its result.
 */
#include "core/json.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <random>

#include "testkit/testkit.h"

namespace vesk::desktop {
namespace {

// Nest(2, "1") gives "[[1]]". The table uses it at the depth limit: 65 brackets around nothing
// still parse, while a number inside 65 arrays sits one level too deep.
std::string Nest(int n, std::string_view inner) {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// Text in, the writer's text of the parsed value out ("" when it must not parse).
TEST(Json, ParseAndWriteTable) {
  // An empty `out` can stand for "refused" because no value is written as empty text; even an
  // empty string is written as two quotes. Accepted rows may come back changed: members are
  // sorted, the last of two equal keys wins, and 9007199254740993, which no double holds, becomes
  // 9007199254740992.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" true ", "true"},
      {"\t-12.5e1\r\n", "-125"},
      {"\"x\"", "\"x\""},
      {"3", "3"},
      {"3.5", "3.5"},
      {"-0", "-0"},
      {"0.1", "0.10000000000000001"},
      {"1e15", "1000000000000000"},
      {"9007199254740993", "9007199254740992"},
      {"1e300", "1.0000000000000001e+300"},
      {"1e-320", "9.9998886718268301e-321"},
      {"{\"b\":1,\"a\":2,\"c\":3}", "{\"a\":2,\"b\":1,\"c\":3}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"ab\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4}", "{\"B\":4,\"a\":2,\"ab\":1,\"\xc3\xa9\":3}"},
      {"[1,[],{}]", "[1,[],{}]"},
      {"\"a<b>&\\\"\\\\\\n\"", "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\""},
      {"\"\\u000b\\u0000\\u001f\\/\\b\\f\\r\\t\"", "\"\\u000b\\u0000\\u001f/\\b\\f\\r\\t\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ude00\"", "\"\\ude00\""},
      {"\"\\u2028\\u2029\xE2\x80\"", "\"\\u2028\\u2029\\ufffd\\ufffd\""},
      {"\"\x7f\xff\"", "\"\x7f\\ufffd\""},
      {Nest(65, ""), Nest(65, "")},
      // Refused.
      {"", ""},
      {"  ", ""},
      {"1 2", ""},
      {"1,", ""},
      {"truex", ""},
      {"\"a\tb\"", ""},
      {"'a'", ""},
      {"[1,]", ""},
      {"{\"a\":1,}", ""},
      {"/* c */ 1", ""},
      {"NaN", ""},
      {"Infinity", ""},
      {"+1", ""},
      {"-", ""},
      {".5", ""},
      {"1.", ""},
      {"1e", ""},
      {"1e+", ""},
      {"01", ""},
      {"1e400", ""},
      {"\"\\ud83d\"", ""},
      {"\"\\ud83d\\u0041\"", ""},
      {"\"\\x\"", ""},
      {"\"\\u12g4\"", ""},
      {"\"abc", ""},
      {"{1:2}", ""},
      {"\xEF\xBB\xBF{}", ""},
      {Nest(65, "1"), ""},
      {Nest(66, ""), ""},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(v.has_value()) << c.in;
    } else {
      // The assertion ends the test here, since the next line dereferences the optional.
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(ToJsonText(*v), c.out) << c.in;
    }
  }
}

// The window toolkit sets the user's locale; numbers keep their ".".
TEST(Json, NumbersIgnoreTheLocale) {
  testkit::TempDir tmp;
  // The locale is compiled into the temporary directory, so the test needs the localedef tool and
  // its sources but no installed German locale.
  std::string make = "localedef -i de_DE -f UTF-8 " + tmp.Path("de_DE.UTF-8");
  ASSERT_EQ(std::system(make.c_str()), 0) << "localedef (package locales)";
  // This must be set before setlocale, which looks in this directory for the compiled locale.
  testkit::ScopedEnv locpath("LOCPATH", tmp.path());
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  auto v = ParseJson("[0.5,1e-3,-2.25]");
  // Written while the decimal sign is still a comma. A failed parse gives "", which fails the
  // comparison below instead of dereferencing nothing.
  std::string text = v ? ToJsonText(*v) : "";
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(text, "[0.5,0.001,-2.25]");
}

TEST(Json, WriterRules) {
  EXPECT_EQ(ToJsonText(JsonValue(std::nan(""))), "null");
  EXPECT_EQ(ToJsonText(JsonValue(INFINITY)), "null");
  EXPECT_EQ(ToJsonText(JsonValue(9007199254740992.0)), "9007199254740992");
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  EXPECT_EQ(ToJsonText(JsonValue(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // Starts as null and turns into an object at the first use of a key.
  JsonValue o;
  o["b"] = 1;
  o["a"] = "x";
  o["c"] = JsonArray{true, nullptr};
  EXPECT_EQ(ToJsonText(o), "{\"a\":\"x\",\"b\":1,\"c\":[true,null]}");
}

// Whatever bytes a string holds (a file name need not be UTF-8), the text
// written is UTF-8, as the page's script engine requires.
TEST(Json, WrittenTextIsAlwaysUtf8) {
  // Each byte that belongs to no valid sequence gets its own U+FFFD, so a three-byte character cut
  // after two bytes gives two of them.
  struct Case {
    std::string bytes, written;
  } cases[] = {
      {"caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBE", "\"\xEF\xBF\xBE\""},
      {"photo\xFF.png", "\"photo\\ufffd.png\""},
      {"\xC0\x80", "\"\\ufffd\\ufffd\""},                // overlong
      {"\xE4\xBDx", "\"\\ufffd\\ufffdx\""},              // cut short
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xED\xA0\xBD\xED\xB8\x80", "\"\\ud83d\\ude00\""},  // UTF-16 halves, as the parser keeps lone ones
      {"\xE2\x80\xA8<\xE2\x80", "\"\\u2028\\u003c\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out = ToJsonText(JsonValue(c.bytes));
    EXPECT_EQ(out, c.written) << c.bytes;
    // GLib judges the bytes independently of this parser and writer.
    EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) << c.bytes;
    // Only acceptance is checked, because replaced bytes cannot come back as they were.
    EXPECT_TRUE(ParseJson(out)) << c.bytes;
  }
}

TEST(Json, Readers) {
  auto v = *ParseJson(R"({"theme":3,"s":"x","n":-2.9,"big":1e30,"a":[1]})");
  EXPECT_EQ(StringField(v, "theme", "def"), "def");
  EXPECT_EQ(StringField(v, "s"), "x");
  EXPECT_EQ(StringField(v, "none", "d"), "d");
  // The fraction is cut toward zero: -2.9 gives -2, not -3.
  EXPECT_EQ(IntegerField(v, "n"), -2);
  EXPECT_EQ(IntegerField(v, "s"), 0);
  // 1e30 does not fit in 64 bits and reads as 0, just like a value of another kind.
  EXPECT_EQ(IntegerField(v, "big"), 0);
  EXPECT_EQ(AsArray(*FindField(v, "a")).size(), 1u);
  EXPECT_TRUE(AsArray(v).empty());
  EXPECT_TRUE(AsObject(JsonValue(1)).empty());
  EXPECT_EQ(AsString(v), "");
  EXPECT_EQ(FindField(JsonValue("x"), "a"), nullptr);
  ActResult e = ErrorResult("坏了<\"");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.json, "\"坏了\\u003c\\\"\"");
}

TEST(Json, CopyIsDeepMoveEmpties) {
  JsonValue a;
  a["k"] = JsonArray{1, 2};
  JsonValue b = a;
  // Array() hands out a reference into b's own tree, so a copy that shared its containers would
  // change `a` too.
  b["k"].Array().push_back(3);
  EXPECT_EQ(ToJsonText(a), "{\"k\":[1,2]}");
  JsonValue c = std::move(b);
  // Moving a variant alone would leave b an object with a null pointer inside; the move
  // constructor resets it to null, so b can still be read.
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(ToJsonText(c), "{\"k\":[1,2,3]}");
}

// One character of any length in UTF-8, or a lone low UTF-16 half as the
// parser keeps it (bytes that are no UTF-8 come back as U+FFFD instead).
void AppendRandomChar(std::mt19937& rng, std::string& s) {
  uint32_t cp = 0;
  switch (rng() % 5) {
    case 0:
      cp = rng() % 0x80;
      break;
    case 1:
      cp = 0x80 + rng() % 0x780;
      break;
    case 2:
      cp = 0x800 + rng() % 0xF800;
      // High halves must not appear, as the parser refuses them when alone, so the whole surrogate
      // range is shifted up: 0xD83D becomes 0xE03D.
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xE000 + (cp & 0x3FF);
      break;
    case 3:
      cp = 0x10000 + rng() % 0x100000;
      break;
    default:
      // Low halves only. With no high half ever produced before one, two characters cannot join
      // into a pair and change the string on the way back.
      cp = 0xDC00 + rng() % 0x400;
      break;
  }
  // GLib writes the halves as it writes any other code.
  char buf[8];
  s.append(buf, static_cast<size_t>(g_unichar_to_utf8(cp, buf)));
}

// Random values written and parsed again come back equal.
JsonValue RandomValue(std::mt19937& rng, int depth) {
  // Past depth 4 only the four scalar kinds are drawn, so recursion ends with at most five
  // containers nested, far below the parser's limit.
  int kind = static_cast<int>(rng() % (depth > 4 ? 4 : 6));
  switch (kind) {
    case 0:
      return JsonValue();
    case 1:
      return JsonValue(rng() % 2 == 0);
    case 2: {
      switch (rng() % 3) {
        case 0:
          return JsonValue(static_cast<double>(static_cast<int32_t>(rng())));
        case 1:
          return JsonValue(
              std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100));
        default:
          // The low bit keeps the number from being zero, and an odd number divided by 2^40 is
          // never whole, so this branch always tests a negative fraction.
          return JsonValue(-std::ldexp(static_cast<double>(rng() | 1), -40));
      }
    }
    case 3: {
      std::string s;
      for (size_t n = rng() % 12; n > 0; --n) AppendRandomChar(rng, s);
      return JsonValue(std::move(s));
    }
    case 4: {
      JsonArray a;
      for (size_t n = rng() % 4; n > 0; --n) a.push_back(RandomValue(rng, depth + 1));
      return JsonValue(std::move(a));
    }
    default: {
      // Starting from an empty object matters when no member follows: a default value would then
      // stay null.
      JsonValue o{JsonObject{}};
      for (size_t n = rng() % 4; n > 0; --n) {
        std::string k;
        for (size_t m = rng() % 4; m > 0; --m) AppendRandomChar(rng, k);
        // A repeated key overwrites the earlier member, so the object may end up with fewer than
        // n.
        o[k] = RandomValue(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(Json, RandomRoundTrip) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937 rng(108);
  for (int i = 0; i < 3000; ++i) {
    JsonValue v = RandomValue(rng, 0);
    std::string text = ToJsonText(v);
    auto back = ParseJson(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(*back == v) << text;
    EXPECT_EQ(ToJsonText(*back), text);
  }
}

}  // namespace
}  // namespace vesk::desktop
