/*
 * Checks the loose JSON library from the outside: fixed tables of inputs with exact expected text,
 * values and error messages come first, then random and mutated documents. The table tests decode
 * or build a value, then compare what Marshal or a loose reader gives. The fuzz test decodes an
 * input once in full and uses that result as the reference for a kept decode, for several walks of
 * the pull reader and for a round trip through both encoders. Apart from one test that runs
 * decodes on several threads, nothing is shared between tests but constants and small helpers.
 */
#include "jsx/jsx.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::jsx {
namespace {

// NaN never compares equal to itself, so tables that hold it as an expected number must be checked
// through std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a value, so it cannot use the ASSERT macros, which return void. A failed decode is
// recorded and an absent value handed back, and the calling test goes on.
Value decoded(std::string_view text) {
  auto v = Decode(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message;
  return v ? *v : Value();
}

// Puts a space after each key, the last one too, which is why the expected texts end in a space,
// as in "b a ".
std::string keysOf(const Object& o) {
  std::string s;
  for (const auto& k : o.Keys()) s += k + " ";
  return s;
}

// ---------------------------------------------------------------------------
// Objects

TEST(Object, SetKeepsFirstPlaceAndDeleteKeepsOrder) {
  // The pairs go in one by one: b=1, a=2, then b=3 changes the value of the first entry without
  // moving it, giving the order b, a.
  auto o = Obj({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(keysOf(*o), "b a ");
  EXPECT_EQ(*o->Get("b").AsInt(), 3);
  o->Set("c", "x");
  o->Delete("a");
  o->Delete("missing");
  EXPECT_EQ(keysOf(*o), "b c ");
  EXPECT_TRUE(o->Has("c"));
  EXPECT_FALSE(o->Has("a"));
  EXPECT_TRUE(o->Get("a").IsAbsent());
  EXPECT_EQ(o->Find("a"), nullptr);
  *o->Find("c") = Value(true);
  EXPECT_EQ(Marshal(Value(o)).value(), R"({"b":3,"c":true})");
}

// Past a few keys lookups go through a hash table; it must follow every
// change, survive the entries moving and stay right in copies.
TEST(Object, LargeObjectsFindEveryKeyThroughChanges) {
  Object o;
  for (int i = 0; i < 300; ++i) o.Set("key" + std::to_string(i), i);
  // Removes key0, key3 up to key297, which is 100 of the 300 keys and leaves 200. Entries behind a
  // deleted one move down, so the positions held in the index must follow.
  for (int i = 0; i < 300; i += 3) o.Delete("key" + std::to_string(i));
  o.Set("key1", "again");
  // The copy is taken between two rounds of changes. It must keep "again" and key2, while the
  // original goes on to "changed" and loses key2.
  Object copy = o;
  o.Set("key1", "changed");
  o.Delete("key2");
  ASSERT_EQ(copy.size(), 200u);
  for (int i = 0; i < 300; ++i) {
    std::string k = "key" + std::to_string(i);
    EXPECT_EQ(copy.Has(k), i % 3 != 0) << k;
    EXPECT_EQ(o.Has(k), i % 3 != 0 && i != 2) << k;
  }
  EXPECT_EQ(Str(copy.Get("key1")), "again");
  EXPECT_EQ(Str(o.Get("key1")), "changed");
  // key0 was deleted, so key1 is now first, and setting it again did not move it to the end.
  EXPECT_EQ(copy.entries()[0].first, "key1");
  EXPECT_EQ(*copy.Get("key299").AsInt(), 299);
  // Assigning an empty object must replace the index along with the entries; an index left behind
  // would hold positions past the end of the empty entries.
  o = Object();
  EXPECT_FALSE(o.Has("key1"));
}

// Changes the copy at two depths, in a nested object and in an object inside a list. Objects are
// shared by pointer, so a copy that stopped at the top level would let both changes show in the
// source.
TEST(Object, CloneIsDeep) {
  Value v = decoded(R"({"a":{"b":[{"c":1}]}})");
  ObjectPtr copy = v.AsObject()->Clone();
  Path(Value(copy), {"a"}).AsObject()->Set("new", 1);
  // The temporary Value shares its object with `copy`, so the list pointer stays good after the
  // temporary is gone, as long as `copy` lives.
  const List* l = Path(Value(copy), {"a", "b"}).AsList();
  ASSERT_NE(l, nullptr);
  (*l)[0].AsObject()->Set("c", 2);
  EXPECT_EQ(Marshal(v).value(), R"({"a":{"b":[{"c":1}]}})");
  EXPECT_EQ(Marshal(Value(copy)).value(), R"({"a":{"b":[{"c":2}],"new":1}})");
}

TEST(Object, UnmarshalJSONReplacesContents) {
  Object o;
  o.Set("old", 1);
  ASSERT_TRUE(o.UnmarshalJSON(R"({"z":1,"a":[true]})"));
  EXPECT_EQ(keysOf(o), "z a ");
  EXPECT_EQ(o.MarshalJSON().value(), R"({"z":1,"a":[true]})");

  // These are all valid JSON, so the decoder accepts them and the refusal comes from the kind
  // check. The broken input further down reports the decoder's own message instead.
  for (std::string_view text : {"[1]", "null", "\"x\"", "3"}) {
    auto st = o.UnmarshalJSON(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message, "不是 JSON 对象");
    EXPECT_EQ(st.error().code, Code::kInvalid);
  }
  auto st = o.UnmarshalJSON("{");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unexpected end of JSON input");
  EXPECT_EQ(keysOf(o), "z a ");  // a failed call leaves the object alone
}

TEST(Value, EqualityIsStructuralAndOrdered) {
  EXPECT_EQ(decoded(R"({"a":[1,"x",null],"b":{}})"), decoded(R"( {"a":[1,"x",null],"b":{}} )"));
  // The members are the same and the order differs, which is enough to make two objects unequal.
  EXPECT_NE(decoded(R"({"a":1,"b":2})"), decoded(R"({"b":2,"a":1})"));
  EXPECT_NE(decoded("1.0"), decoded("1"));  // number text, not numeric value
  // An int is stored as kInt and a double as kFloat. Values of different kinds are unequal even
  // when the numbers match.
  EXPECT_NE(Value(1), Value(1.0));
  // The constructor turns a null object pointer into an absent value, so kind() never reports an
  // object that has no object behind it.
  EXPECT_EQ(Value(ObjectPtr()), Value());
  EXPECT_EQ(Value(ObjectPtr()).kind(), Value::Kind::kAbsent);
}

TEST(Value, GetAndPath) {
  Value v = decoded(R"({"a":{"b":{"c":"deep"}},"s":"x"})");
  EXPECT_EQ(Str(Path(v, {"a", "b", "c"})), "deep");
  // The step at "missing" gives an absent value, and Get on an absent value is absent again, so a
  // path may break at any step without a check in between.
  EXPECT_TRUE(Path(v, {"a", "missing", "c"}).IsAbsent());
  EXPECT_TRUE(Path(v, {"s", "c"}).IsAbsent());
  EXPECT_TRUE(Get(Value("str"), "a").IsAbsent());
  EXPECT_TRUE(Get(Value(), "a").IsAbsent());
}

// ---------------------------------------------------------------------------
// Decoding and encoding

TEST(Decode, RoundTripsByteExact) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"n":1.50})", R"({"n":1.50})"},
      {"[1.50,-0,1E+2,0.0e-0,12345678901234567890123,1e400]",
       "[1.50,-0,1E+2,0.0e-0,12345678901234567890123,1e400]"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", R"({"a":[1,2],"b":{}})"},
      {R"([null,true,false,"",[],{}])", R"([null,true,false,"",[],{}])"},
      {R"("<a href='x'>&amp;</a>")", R"("<a href='x'>&amp;</a>")"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0001\u001B\u007f\u00e9\u4e2d")", "\"\\u0001\\u001b\x7f\u00e9\u4e2d\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"\u2028 raw\"", R"("\u2028 raw")"},
      {"\"a\xff" "b\xc0\x80" "c\"", "\"a\uFFFDb\uFFFD\uFFFDc\""},
      {"\"\xed\xa0\x80\"", "\"\uFFFD\uFFFD\uFFFD\""},  // an encoded surrogate
      {"\"\xe4\xb8\"", "\"\uFFFD\uFFFD\""},            // a cut character
      {"\"\xf0\x9f\x98\x80 \u4e2d\"", "\"\U0001F600 \u4e2d\""},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
      {R"("\ud83dx")", "\"\uFFFDx\""},
      {R"("\ude00")", "\"\uFFFD\""},
      {R"("\ud83d\ud83d\ude00")", "\"\uFFFD\U0001F600\""},
      {R"("\ud83d\u0041")", "\"\uFFFDA\""},
      {R"("\ud83d")", "\"\uFFFD\""},
      {R"({"k\u00e9y\n":1,"\u2028":2})", "{\"k\u00e9y\\n\":1,\"\u2028\":2}"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(Marshal(*v).value(), c.out) << c.in;
  }
}

TEST(Decode, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Value v = decoded(R"({"b":1,"a":2,"b":3})");
  const Object* o = v.AsObject();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(keysOf(*o), "b a ");
  // Get returns an absent value for a missing key, and AsNumber is then null, so this must stop
  // the test before the next line dereferences it.
  ASSERT_NE(o->Get("b").AsNumber(), nullptr);
  EXPECT_EQ(o->Get("b").AsNumber()->text, "3");
}

TEST(Decode, KindsOfValues) {
  Value v = decoded(R"({"s":"x","n":1.50,"t":true,"z":null,"l":[1],"o":{}})");
  EXPECT_EQ(Get(v, "s").kind(), Value::Kind::kString);
  EXPECT_EQ(Get(v, "n").kind(), Value::Kind::kNumber);
  EXPECT_EQ(Get(v, "n").AsNumber()->text, "1.50");
  // Str reads the number as a double and prints that, so 1.50 becomes 1.5 although the stored text
  // is unchanged.
  EXPECT_EQ(Str(Get(v, "n")), "1.5");
  EXPECT_EQ(Get(v, "t").kind(), Value::Kind::kBool);
  EXPECT_EQ(Get(v, "z").kind(), Value::Kind::kAbsent);
  EXPECT_TRUE(v.AsObject()->Has("z"));  // null is a present key with no value
  EXPECT_EQ(Get(v, "l").kind(), Value::Kind::kList);
  EXPECT_EQ(Get(v, "o").kind(), Value::Kind::kObject);
}

TEST(Decode, Errors) {
  struct Case {
    std::string in, message;
  };
  const std::string eof = "unexpected end of JSON input";
  const std::string extra = "JSON 后面还有别的内容";
  const std::string stray = "JSON 格式不对";
  // Input that stops too early gives `eof`, and anything after a complete top-level value gives
  // `extra`: "01" is the number 0 followed by a 1. Inside a list the same digits fail at the list,
  // as '1' after an element. `stray` is a closing bracket where a value is due at the top, after a
  // comma in a list or after a colon, while a '}' straight after '[' is reported by its character.
  const std::vector<Case> cases = {
      {"", eof},
      {" \n\t", eof},
      {"[1,2", eof},
      {R"({"a":1)", eof},
      {R"({"a")", eof},
      {R"("abc)", eof},
      {R"("abc\)", eof},
      {R"("\u12)", eof},
      {"tru", eof},
      {"-", eof},
      {"1.", eof},
      {"1e+", eof},
      {"{} {}", extra},
      {"{} 1", extra},
      {"{} x", extra},
      {"{}}", extra},
      {"1 2", extra},
      {"01", extra},
      {"truex", extra},
      {"]", stray},
      {"}", stray},
      {"[1,]", stray},
      {R"({"a":})", stray},
      {R"({"a":]})", stray},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message, c.message) << c.in;
    EXPECT_EQ(v.error().code, Code::kInvalid) << c.in;
  }
}

TEST(Decode, KeepsOnlyTheNamedMembers) {
  // A Keep holds an initializer_list and plain pointers and owns no shape it points to, so `row`
  // must outlive `top` and the decodes that use it.
  const Keep row{{{"id", nullptr}, {"caps", nullptr}}};
  const Keep top{{{"rows", &row}, {"n", nullptr}}};
  struct Case {
    std::string in, want;
  };
  // In the first case "big" and "junk" are dropped, and the second row becomes {} because none of
  // its members is named. A list at the top passes the shape on to its elements, and the scalar 3
  // stays. With a repeated "n" the last value wins and is kept whole, since its shape is null.
  const std::vector<Case> cases = {
      {R"({"big":{"x":[1,{"y":"\u00e9"}]},"n":2,"rows":[{"id":"a","junk":[[]],"caps":{"z":1}},{"junk":"\""}]})",
       R"({"n":2,"rows":[{"id":"a","caps":{"z":1}},{}]})"},
      {R"({"other":1})", "{}"},
      {R"([{"n":1,"m":2},3])", R"([{"n":1},3])"},
      {R"({"n":1,"n":{"deep":true},"x":0})", R"({"n":{"deep":true}})"},
      {R"("text")", R"("text")"},
      // Long non-ASCII runs, escapes and invalid bytes inside a skipped string.
      {"{\"big\":\"中文中文中文中文中文中文中文\\\"中\\n\xff\xfe中文中文中文中文中文\",\"n\":2}", R"({"n":2})"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.in, top);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(Marshal(*v).value_or(""), c.want) << c.in;
  }
  // A fault inside a skipped member still fails the document.
  for (std::string_view bad : {R"({"big":[1,}],"n":1})", R"({"big":"a\q","n":1})", R"({"big":{"x" 1},"n":1})",
                               "{\"big\":\"中文中文中文中文中文中文中文\x01\",\"n\":1}"}) {
    auto full = Decode(bad);
    auto kept = Decode(bad, top);
    ASSERT_FALSE(kept) << bad;
    ASSERT_FALSE(full) << bad;
    // Skipping and building must report the same fault in the same words, so a caller cannot tell
    // from the error whether a shape was used.
    EXPECT_EQ(kept.error().message, full.error().message) << bad;
  }
}

TEST(Decode, NestingIsLimited) {
  // Wraps the number 1 in `depth` levels: depth 2 gives [[1]] or {"a":{"a":1}}.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    auto v = Decode(nested(1000, objects));
    ASSERT_TRUE(v) << v.error().message;
    // The deepest accepted value goes through every recursive reader.
    auto text = Marshal(*v);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, nested(1000, objects));
    // Copying a list copies its elements level by level, so for lists this runs the copy 1000
    // levels deep. For objects the copy shares the top object's pointer.
    EXPECT_EQ(*v, Value(*v));
    // A list is joined from the text of its elements, so 1000 nested lists around a 1 still read
    // as "1". An object gives a fixed text whatever it holds.
    EXPECT_EQ(Str(*v), objects ? "[object Object]" : "1");

    for (size_t depth : {1001, 10000}) {
      // Skipped members count toward the limit as built ones do.
      for (auto deep : {Decode(nested(depth, objects)), Decode(nested(depth, objects), Keep{})}) {
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().message, "JSON nested too deeply (more than 1000 levels)");
      }
    }
  }
  // Far too deep, unclosed: refused without exhausting the stack.
  auto v = Decode(std::string(1 << 20, '['));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "JSON nested too deeply (more than 1000 levels)");
}

TEST(Marshal, ValuesPlacedByCode) {
  struct Case {
    Value in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Value(), "null"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(42u), "42"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(0.0), "0"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1700059940000.0), "1700059940000"},
      {Value(-42.0), "-42"},
      {Value(9007199254740991.0), "9007199254740991"},  // the last whole number written directly
      {Value(9007199254740992.0), "9007199254740992"},
      {Value(123456789012345678.0), "123456789012345680"},
      {Value(1e20), "100000000000000000000"},
      {Value(12345678901234567890.0), "12345678901234567000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.5e-10), "-1.5e-10"},
      {Value(1e300), "1e+300"},
      {Value(5e-324), "5e-324"},
      {Value(Number{"1.50"}), "1.50"},
      {Value(Number{""}), "0"},
      {Value("a\xff" "b"), R"("a\ufffdb")"},
      {Value("\u2028\u2029<>&\x7f"), "\"\\u2028\\u2029<>&\x7f\""},
      {Value(List{Value(), Value(1), Value("x")}), R"([null,1,"x"])"},
      // Keys go through `Quote`: raw U+FFFD and U+2028.
      {Value(Obj({{"k\xff", 1}, {"\u2028", 2}})), "{\"k\uFFFD\":1,\"\u2028\":2}"},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.in);
    ASSERT_TRUE(out) << c.out << ": " << out.error().message;
    EXPECT_EQ(*out, c.out);
  }
}

TEST(Marshal, UnencodableValuesFailTheWholeCall) {
  struct Case {
    Value in;
    std::string message;
  };
  // The text of a Number placed by code is checked when it is encoded, so "01" fails here just as
  // it would in a document. In the last case the fault sits in a list behind a good member, and
  // the call still gives an error and no partial text.
  const std::vector<Case> cases = {
      {Value(kNaN), "json: unsupported value: NaN"},
      {Value(kInf), "json: unsupported value: +Inf"},
      {Value(-kInf), "json: unsupported value: -Inf"},
      {Value(Number{"abc"}), "json: invalid number literal \"abc\""},
      {Value(Number{"01"}), "json: invalid number literal \"01\""},
      {Value(Obj({{"ok", 1}, {"bad", Value(List{Value(kNaN)})}})), "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.in);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_FALSE(MarshalIndent(c.in));
  }
  auto o = Obj({{"x", kNaN}});
  EXPECT_FALSE(o->MarshalJSON());
}

TEST(Marshal, CompactAndIndentedLayouts) {
  Value v = decoded(R"({"a":1,"b":[1,{"c":"<x>"}],"d":{},"e":[],"f":null})");
  EXPECT_EQ(Marshal(v).value(), R"({"a":1,"b":[1,{"c":"<x>"}],"d":{},"e":[],"f":null})");
  EXPECT_EQ(v.AsObject()->MarshalJSON().value(), Marshal(v).value());
  // Empty objects and lists stay on one line as {} and [], and the line feed at the end belongs to
  // the layout, for scalars too.
  EXPECT_EQ(MarshalIndent(v).value(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"<x>\"\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": null\n"
            "}\n");
  EXPECT_EQ(MarshalIndent(Value(1)).value(), "1\n");
  EXPECT_EQ(MarshalIndent(Value("s")).value(), "\"s\"\n");
  EXPECT_EQ(Marshal(Value(NewObject())).value(), "{}");
}

TEST(Quote, EscapesPerCharacter) {
  struct Case {
    std::string in, out;
  };
  // Unlike Marshal on a string value, these leave U+2028 and U+2029 as raw characters and write a
  // bad byte as a raw U+FFFD, not as an escape.
  const std::vector<Case> cases = {
      {"\x01\t", R"(\u0001\t)"},
      {"\x1b", R"(\u001b)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {"\"\\/", R"(\"\\/)"},
      {"\x7f\u2028\u2029<>&", "\x7f\u2028\u2029<>&"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},
      {"\u4e2d\u6587 \U0001F600", "\u4e2d\u6587 \U0001F600"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteInner(c.in), c.out) << c.in;
    EXPECT_EQ(Quote(c.in), "\"" + c.out + "\"") << c.in;
  }
}

// ---------------------------------------------------------------------------
// Loose readers

TEST(Readers, Str) {
  struct Case {
    Value in;
    std::string out;
  };
  // Number text is read as a double and printed by NumberString's rules, so 0.0000001 gives
  // "1e-07" where Marshal would write 1e-7 for the double. Text that overflows or is no number
  // comes back as it stands, while 1e-400 underflows to 0. In a list null is an empty item, hence
  // the two commas in "1,a,,[object Object]".
  const std::vector<Case> cases = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(Number{"1.50"}), "1.5"},
      {Value(Number{"1e2"}), "100"},
      {Value(Number{"-0"}), "-0"},
      {Value(Number{"1e400"}), "1e400"},
      {Value(Number{"1e-400"}), "0"},
      {Value(Number{"12345678901234567890"}), "12345678901234567000"},
      {Value(Number{"0.0000001"}), "1e-07"},
      {Value(Number{"junk"}), "junk"},
      {Value(0.1), "0.1"},
      {Value(kNaN), "NaN"},
      {Value(-kInf), "-Inf"},
      {Value("text"), "text"},
      {decoded(R"([1,"a",null,{}])"), "1,a,,[object Object]"},
      {decoded("[null,1]"), ",1"},
      {decoded("[1,[2,3]]"), "1,2,3"},
      {decoded("[]"), ""},
      {decoded("{}"), "[object Object]"},
  };
  // The failure label falls back to "?" because some inputs, such as NaN, cannot be encoded.
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << Marshal(c.in).value_or("?");
}

TEST(Readers, Num) {
  struct Case {
    Value in;
    double out;  // NaN means NaN is expected
  };
  // Hex text counts only with a binary exponent: 0x1p4 is 1 * 16, -0X1.8P1 is -1.5 * 2, and 0x10
  // is NaN. The trimming differs from Trim: here U+0085 is stripped and U+FEFF is not. Written
  // infinities give an infinity, but 1e400 overflows to NaN. Empty or blank text is 0.
  const std::vector<Case> cases = {
      {Value(), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(7), 7},
      {Value(2.5), 2.5},
      {Value(" 42 "), 42},
      {Value("\u3000\u00a07\n\u0085"), 7},
      {Value("\ufeff7"), kNaN},  // not white space to the platform trimmer
      {Value(""), 0},
      {Value("  "), 0},
      {Value("0x1p4"), 16},
      {Value("-0X1.8P1"), -3},
      {Value("0x10"), kNaN},
      {Value("abc"), kNaN},
      {Value("12abc"), kNaN},
      {Value(".5"), 0.5},
      {Value("5."), 5},
      {Value("+1e3"), 1000},
      {Value("1e"), kNaN},
      {Value("1_000"), kNaN},
      {Value("Infinity"), kInf},
      {Value("-inf"), -kInf},
      {Value("iNf"), kInf},
      {Value("infin"), kNaN},
      {Value("NaN"), kNaN},
      {Value("1e400"), kNaN},
      {Value("1e-400"), 0},
      {Value(Number{"1.50"}), 1.5},
      {Value(Number{"123456789012345"}), 123456789012345.0},  // whole and exact
      {Value(Number{"1234567890123456"}), 1234567890123456.0},
      {Value(Number{"99999999999999999999"}), 1e20},
      {Value(Number{"1e400"}), kNaN},
      {Value(Number{" 1"}), kNaN},  // number text is not trimmed
      {decoded("[1]"), kNaN},
      {decoded("{}"), kNaN},
  };
  // -0.0 == 0.0 holds, so a plain comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(Num(Value(Number{"-0"}))));
  for (const auto& c : cases) {
    double got = Num(c.in);
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(got)) << Marshal(c.in).value_or("?") << " gave " << got;
    } else {
      EXPECT_EQ(got, c.out) << Marshal(c.in).value_or("?");
    }
  }
}

TEST(Readers, Truthy) {
  struct Case {
    Value in;
    bool out;
  };
  // Strings are judged by being empty or not, so "0" and "false" are true. Number text is judged
  // by its numeric reading: 1e400 reads as NaN and is therefore false. Lists and objects are true
  // even when empty.
  const std::vector<Case> cases = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-1), true},
      {Value(0.0), false},
      {Value(kNaN), false},
      {Value(0.1), true},
      {Value(""), false},
      {Value("0"), true},
      {Value("false"), true},
      {Value(Number{"0.0"}), false},
      {Value(Number{"-0"}), false},
      {Value(Number{"1e400"}), false},
      {Value(Number{"0.5"}), true},
      {decoded("[]"), true},
      {decoded("{}"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Truthy(c.in), c.out) << Marshal(c.in).value_or("?");
}

TEST(Readers, NumberString) {
  struct Case {
    double in;
    std::string out;
  };
  // Whole numbers keep plain digits below 1e21, while a number with a fraction moves to an
  // exponent much earlier: 1234567 stays as it is and 1234567.5 becomes 1.2345675e+06. Exponents
  // have at least two digits, as in 1e-05.
  const std::vector<Case> cases = {
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.789, "123456.789"},
      {1234567.5, "1.2345675e+06"},
      {1234567, "1234567"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-300, "1e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberString(c.in), c.out) << c.out;
}

TEST(Readers, IsNumberAndIsInteger) {
  struct Case {
    Value in;
    bool number, integer;
  };
  // IsNumber goes by kind, so NaN, infinities and overflowing number text pass and the string "3"
  // does not. IsInteger also needs a finite whole reading: 3.0 and 1e300 have one, 1e400 does not.
  const std::vector<Case> cases = {
      {Value(Number{"3.0"}), true, true},
      {Value(Number{"2.5"}), true, false},
      {Value(Number{"1e400"}), true, false},
      {Value("3"), false, false},
      {Value(5), true, true},
      {Value(1e300), true, true},
      {Value(kNaN), true, false},
      {Value(kInf), true, false},
      {Value(true), false, false},
      {Value(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumber(c.in), c.number) << Str(c.in);
    EXPECT_EQ(IsInteger(c.in), c.integer) << Str(c.in);
  }
}

TEST(Readers, Round) {
  EXPECT_EQ(Round(2.5), 3);
  // Halves go up, toward positive infinity. std::round would give -3 here, so it cannot stand in
  // for Round.
  EXPECT_EQ(Round(-2.5), -2);
  EXPECT_EQ(Round(2.4), 2);
  EXPECT_EQ(Round(-2.6), -3);
}

TEST(Readers, LenAndSlice) {
  struct Case {
    std::string in;
    size_t len;
  };
  // A character outside the basic plane counts as two UTF-16 units, so "a" with an emoji is 3. A
  // byte that is not valid UTF-8 counts as one.
  const std::vector<Case> lens = {
      {"", 0}, {"abc", 3}, {"a\U0001F600", 3}, {"\u00e9", 1}, {"\u4e2d\u6587", 2}, {"\xff\xfe", 2},
  };
  for (const auto& c : lens) EXPECT_EQ(Len(c.in), c.len) << c.in;

  struct SliceCase {
    std::string in;
    int64_t n;
    std::string out;
  };
  const std::string emoji = "a\U0001F600b";
  // The emoji takes units 2 and 3 of the text. A limit of 2 would cut it in half, so it is left
  // out whole and "a" remains; a limit of 3 takes it in. A zero or negative limit gives an empty
  // text, and one past the end gives the whole.
  const std::vector<SliceCase> slices = {
      {emoji, 2, "a"},
      {emoji, 3, "a\U0001F600"},
      {emoji, 4, emoji},
      {emoji, 100, emoji},
      {emoji, 0, ""},
      {emoji, -5, ""},
      {"\u4e2d\u6587", 1, "\u4e2d"},
      {"a\xff" "b", 2, "a\xff"},
  };
  for (const auto& c : slices) EXPECT_EQ(Slice(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Readers, TrimAndIsSpace) {
  struct Case {
    std::string in, out;
  };
  // U+FEFF is stripped and U+0085 is not, the reverse of the trimming inside Num. Spaces between
  // other characters stay, and a bad byte ends the trimming.
  const std::vector<Case> cases = {
      {"\u3000\ufeffab c\u3000\ufeff", "ab c"},
      {"\u0085a\u0085", "\u0085a\u0085"},
      {"\t\n\v\f\r a \u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "a"},
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
  EXPECT_TRUE(IsSpace(0xFEFF));
  EXPECT_FALSE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(0x1F));
}

// Each thread decodes with its own reusable workspace; a failed decode must
// leave nothing behind for the next one.
TEST(Decode, ThreadsDecodeIndependently) {
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed. The
  // main thread reads them after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      // Thread t pads its text with 100 * t letters, from 0 to 700, so the threads work on
      // documents of different sizes and a mix-up between them would change the output.
      std::string doc = R"({"thread":)" + std::to_string(t) + R"(,"text":"line\n\"q\" )" +
                        std::string(static_cast<size_t>(100 * t), 'x') + R"(","list":[{"a":1},{"b":[2]}]})";
      auto expected = Marshal(*Decode(doc)).value();
      for (int i = 0; i < 300; ++i) {
        if (Decode(doc.substr(0, doc.size() / 2))) ++wrong[t];  // cut mid-way: must fail
        auto v = Decode(doc);
        if (!v || Marshal(*v).value_or("") != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// Robustness: random and mutated input never crashes the decoder, and every
// value it returns encodes and decodes back to itself.

// The reference for a kept decode: the full tree with what `keep` leaves
// out removed.
Value pruned(const Value& v, const Keep* keep) {
  // A null shape keeps the value whole, however deep it is.
  if (!keep) return v;
  if (const List* l = v.AsList()) {
    List out;
    // Elements take the list's own shape, so nested lists pass it down until an object or a scalar
    // is reached.
    for (const Value& e : *l) out.push_back(pruned(e, keep));
    return out;
  }
  const Object* o = v.AsObject();
  if (!o) return v;
  ObjectPtr out = NewObject();
  // Walks the document's entries on the outside, so the result follows the document's key order
  // and not the order in which the shape lists its members.
  for (const auto& [key, value] : o->entries()) {
    for (const auto& [name, shape] : keep->members) {
      if (name == key) out->Set(key, pruned(value, shape));
    }
  }
  return out;
}

// Shapes over the fuzz seeds' members, one of them recursive.
extern const Keep kFuzzInner;
const Keep kFuzzUsage{{{"out", nullptr}}};
// Takes the address of kFuzzInner before its definition, which is why that name is declared ahead.
// An address is enough here; the contents are read when a decode runs.
const Keep kFuzzMessage{{{"usage", &kFuzzUsage}, {"content", &kFuzzInner}}};
// Points to itself under "b", so one shape covers "b" inside "b" to any depth.
const Keep kFuzzInner{{{"b", &kFuzzInner}, {"text", nullptr}}};
const Keep kFuzzRoot{{{"message", &kFuzzMessage}, {"k", nullptr}, {"a", nullptr}, {"b", &kFuzzInner}}};

// A kept decode fails exactly when the full one does, with its error, and
// otherwise gives the full tree pruned.
void checkKeptDecode(std::string_view in, const Result<Value>& full) {
  auto kept = Decode(in, kFuzzRoot);
  // An ASSERT leaves this helper alone and not its caller, so the checks that follow in the caller
  // still run. It also guards the reads of error() and of the value below.
  ASSERT_EQ(kept.has_value(), full.has_value()) << in;
  if (!full) {
    EXPECT_EQ(kept.error().message, full.error().message) << in;
    return;
  }
  EXPECT_EQ(*kept, pruned(*full, &kFuzzRoot)) << in;
}

// A pull reader accepts exactly what the decoder accepts, whichever way it
// walks the document: into the top object or list reading every entry whole
// (which then gives the decoded value), or reading entries as other kinds,
// passing over them or entering them.
void checkReader(std::string_view in, const Result<Value>& full) {
  // Enters as an object, then as a list. On a document of another kind the enter call passes over
  // the value, and Finish must still agree with the full decode.
  for (bool list : {false, true}) {
    Reader r(in);
    ObjectPtr members = NewObject();
    List items;
    bool entered = list ? r.EnterList() : r.EnterObject();
    if (entered && list) {
      while (r.NextElement()) items.push_back(r.Read());
    } else if (entered) {
      // A repeated key goes through Set, which keeps the first place and the last value, just as
      // the decoder does. Without that the comparison below would fail on such documents.
      for (std::string_view key; r.NextMember(key);) members->Set(key, r.Read());
    }
    Status done = r.Finish();
    ASSERT_EQ(done.has_value(), full.has_value()) << in;
    // The collected members mean something only when the document was entered and is valid;
    // otherwise they are empty or cut short.
    if (entered && full) { EXPECT_EQ(list ? Value(items) : Value(members), *full) << in; }
  }
  {
    // Members handed on as raw text decode to what the whole decode holds.
    Reader r(in);
    ObjectPtr members = NewObject();
    bool entered = r.EnterObject();
    if (entered) {
      for (std::string_view key; r.NextMember(key);) {
        // The key is promised only until the next call on the reader, so it is copied before Raw
        // runs.
        std::string k(key);
        std::string_view raw = r.Raw();
        auto one = Decode(raw);
        // After a failure Raw gives an empty text, which does not decode. The absent value put in
        // then is never compared, since the comparison below needs a valid document.
        members->Set(k, one ? *one : Value());
      }
    }
    ASSERT_EQ(r.Finish().has_value(), full.has_value()) << in;
    if (entered && full) { EXPECT_EQ(Value(members), *full) << in; }
  }
  Reader r(in);
  std::string text;
  int turn = 0;
  // A lambda cannot name itself, so it receives itself as `self` in order to go down into nested
  // values.
  auto mixed = [&](auto& self) -> void {
    // One counter runs across all levels, so neighbouring values are read in different ways
    // whatever their kind. It starts at 0 for each input, and a failing input therefore repeats
    // the same walk.
    switch (turn++ % 7) {
      case 6: (void)r.Raw(); break;
      case 0: r.Text(text); break;
      case 1: (void)r.Number(); break;
      case 2: (void)r.Bool(); break;
      case 3: r.Skip(); break;
      case 4:
        // When this returns false the value has already been passed over. A Skip in that case
        // would be a second read where one is due.
        if (r.EnterObject()) {
          for (std::string_view key; r.NextMember(key);) self(self);
        }
        break;
      case 5:
        if (r.EnterList()) {
          while (r.NextElement()) self(self);
        }
        break;
    }
  };
  if (r.EnterObject()) {
    for (std::string_view key; r.NextMember(key);) mixed(mixed);
  }
  EXPECT_EQ(r.Finish().has_value(), full.has_value()) << in;
}

void checkDecodeRoundTrip(std::string_view in) {
  // This one full decode is the reference for both helpers, so they test agreement with Decode and
  // not whether Decode itself is right.
  auto v = Decode(in);
  checkKeptDecode(in, v);
  checkReader(in, v);
  if (!v) {
    EXPECT_FALSE(v.error().message.empty());
    return;
  }
  auto text = Marshal(*v);
  ASSERT_TRUE(text) << text.error().message;
  auto again = Decode(*text);
  ASSERT_TRUE(again) << *text << ": " << again.error().message;
  // Numbers compare by their text, so this also proves that encoding leaves every digit and
  // exponent as it was.
  EXPECT_EQ(*again, *v) << *text;
  auto indented = MarshalIndent(*v);
  ASSERT_TRUE(indented);
  // The indentation and the final line feed are white space between tokens, so the indented text
  // must decode to the same value.
  auto fromIndented = Decode(*indented);
  ASSERT_TRUE(fromIndented);
  EXPECT_EQ(*fromIndented, *v);
}

TEST(Fuzz, RandomBytesAndMutatedDocuments) {
  // A fixed seed gives the same inputs on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20240611);
  // Gives an index from 0 to n - 1. n must be at least 1: with 0 the subtraction wraps round to
  // the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int i = 0; i < 20000; ++i) {
    std::string s(pick(64), '\0');
    // Uses all 256 byte values, so most of these inputs fail early. They test refusal more than
    // deep parsing, which the mutated seeds below cover.
    for (char& c : s) c = static_cast<char>(pick(256));
    checkDecodeRoundTrip(s);
  }

  // The seeds contain the members named by the kFuzz shapes, such as "message", "usage", "k" and
  // nested "b", so a kept decode both keeps and skips parts of them.
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi \"there\"\n\u4e2d"}],)"
      R"("usage":{"in":12,"out":3.5e2}},"ok":true,"none":null,"k":[1,-0.5,[],{}]})",
      R"([{"a":"\ud83d\ude00\u2028\\","b":[true,false,null,1E+9]},"\u0000x"])",
      "{\"raw\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\",\"b\":{\"b\":{\"b\":[[[\"x\"]]]}}}",
  };
  // Characters that matter to the parser: brackets, quotes, escapes, and the letters of numbers
  // and literals. 0xff never occurs in UTF-8, and 0xe4 opens a three-byte character that an edit
  // usually leaves unfinished.
  const std::string alphabet = "{}[]\":,\\u0123456789eE+-.tfnrl \n\xff\xe4";
  for (int i = 0; i < 30000; ++i) {
    std::string s = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(4));
    // Erasing or cutting can empty the text. The loop must stop then, because pick(0) is not
    // allowed.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = alphabet[pick(alphabet.size())]; break;
        case 1: s.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // Removes one to three bytes; erase stops at the end of the text when fewer are left.
        case 2: s.erase(at, 1 + pick(3)); break;
        // Cuts the text off at the chosen place, which gives documents that end in the middle of a
        // token or with brackets still open.
        case 3: s.resize(at); break;
      }
    }
    checkDecodeRoundTrip(s);
  }
}

}  // namespace
}  // namespace vesk::jsx
