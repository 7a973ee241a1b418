#include "base/json.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace corvane::json {
namespace {

// Reads the whole of `text` as an object into `fields`.
Result<void> ReadFields(std::string_view text, std::initializer_list<Field> fields) {
  Reader reader(text);
  return reader.Finish(reader.ReadObject(fields));
}

std::string Roundtrip(std::string_view in, WriteOptions opt = {}) {
  auto v = Parse(in);
  if (!v) return "ERROR: " + v.error().message();
  return Write(*v, opt);
}

TEST(JsonTest, CompactRoundTripKeepsLiteralsAndReplacesBadText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"1e3", "1e3"},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},            // lone high surrogate
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},          // lone low surrogate
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},  // a valid pair
      {"\"a\xff"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},                              // invalid UTF-8 read as U+FFFD
      {R"("\u4e2d")", "\"\xE4\xB8\xAD\""},  // escapes of the input are not kept
      {R"({"a":1,"a":2})", R"({"a":2})"},   // a repeated key keeps the later value
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\b\f\n\r\t\u0001\u001f/")", R"("\b\f\n\r\t\u0001\u001f/")"},
      {"\"\x7f\"", "\"\x7f\""},
      {" [ true , false , null ] ", "[true,false,null]"},
      // Runs of plain text around escapes, multi-byte characters and invalid bytes.
      {"\"ab\xE4\xB8\xAD"
       "cd\\n\xC3\xA9<x>\xE2\x80\xA8y\xC3z\"",
       "\"ab\xE4\xB8\xAD"
       "cd\\n\xC3\xA9\\u003cx\\u003e\\u2028y\xEF\xBF\xBDz\""},
      {"\"\xF0\x9F\x98\x80\xED\xA0\x80!\"",
       "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Roundtrip(c.in), c.out) << c.in;
}

// Large objects find repeated keys through an index instead of a search per key; the result
// must be the one of small objects: the first place, the later value.
TEST(JsonTest, RepeatedKeysInLargeObjectsKeepFirstPlaceAndLaterValue) {
  for (int size : {3, 16, 17, 200}) {
    std::string in = "{";
    std::string out = "{";
    for (int i = 0; i < size; ++i) {
      const std::string key = "\"k" + std::to_string(i) + "\":";
      in += key + std::to_string(i) + ",";
      out += key + (i == 0 || i == size - 1 ? "\"again\"" : std::to_string(i)) + ",";
    }
    in += "\"k0\":\"again\",\"k" + std::to_string(size - 1) + "\":\"again\"}";
    out.back() = '}';
    EXPECT_EQ(Roundtrip(in), out) << "size " << size;
  }
}

TEST(JsonTest, WriterEscapesInvalidUtf8InBuiltStrings) {
  EXPECT_EQ(Write(Value(std::string("a\xc3(b"))), R"("a\ufffd(b")");
}

TEST(JsonTest, IndentedSortedForm) {
  auto v = Parse(R"({"b":[1,{"z":1,"Z":2}],"a":{},"c":[],"é":"x","B":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v, {.indent = true, .sort_keys = true}),
            "{\n"
            "  \"B\": true,\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"Z\": 2,\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"é\": \"x\"\n"
            "}");
  // Without sorting, members keep their order.
  EXPECT_EQ(Write(*v), R"({"b":[1,{"z":1,"Z":2}],"a":{},"c":[],"é":"x","B":true})");
}

TEST(JsonTest, Doubles) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{1024, "1024"},
               {10.5, "10.5"},
               {1e21, "1e+21"},
               {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {0, "0"},
               {-2.25, "-2.25"},
               {0.1, "0.1"},
               {123456789.125, "123456789.125"},
               // Whole numbers beyond 2^53 keep only the digits that tell them apart.
               {1152921504606846976.0, "1152921504606847000"},
               {123456789012345678901.0, "123456789012345680000"},
               {-0.0, "-0"},
               {1.5e-6, "0.0000015"},
               {999999999999999868928.0, "999999999999999900000"}};
  for (const auto& c : cases) EXPECT_EQ(Write(Value(c.in)), c.out) << c.in;
}

TEST(JsonTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"1 2", "invalid character '2' after top-level value"},
      {"// c\n{}", "invalid character '/' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"tru", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.message) << c.in;
    // Checking without a tree refuses the same text with the same message.
    auto checked = Validate(c.in);
    ASSERT_FALSE(checked) << c.in;
    EXPECT_EQ(checked.error().message(), c.message) << c.in;
  }
}

TEST(JsonTest, FirstValueOnly) {
  auto v = ParseFirst(R"( {"a":1} trailing {")");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), R"({"a":1})");
  auto empty = ParseFirst(" \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");
  auto cut = ParseFirst("{\"a\":");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  auto prefix = ParsePrefix("  [1] x");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->second, 5u);
}

TEST(JsonTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "exceeded max depth");
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Parse(ok));
  ASSERT_FALSE(Validate(deep));
  EXPECT_EQ(Validate(deep).error().message(), "exceeded max depth");
  EXPECT_TRUE(Validate(ok));
}

// Reading members in the one pass gives what reading them from the tree gives: the same
// values, the same errors, repeated keys and case folding alike.
TEST(JsonTest, ReaderDecodesAsTreeFieldsDo) {
  const std::string objects[] = {
      R"({"id":7,"name":"東京 \u0041\n","ok":true,"mb":10.5,"raw":{"b":[1,"\u003c"]}})",
      R"({"id":1,"ID":2,"Id":3,"id":4,"Name":"first","NAME":"second","name2":"x"})",
      R"({"ID":1,"Id":2,"ID":3,"OK":true,"Ok":false,"OK":null})",
      R"({"id":"7","name":7,"ok":"true","mb":"1","raw":null,"n\u0061me":"escaped key"})",
      R"({"id":1.5,"mb":1e400,"name":null,"ok":null,"big":99999999999999999999})",
      R"({"id":"bad","id":5,"name":[1],"Name":"folded after a bad exact"})",
      R"({"\u212a":"kelvin","k":"plain","K":"upper"})",
      R"( { } )",
      R"(null)",
      R"([1,2])",
      R"(-12.5e3)",
  };
  const std::string_view keys[] = {"id", "name", "ok", "mb", "raw", "big", "k", "missing"};
  for (const std::string& text : objects) {
    SCOPED_TRACE(text);
    auto tree = Parse(text);
    ASSERT_TRUE(tree);
    auto from_tree = Fields::Of(*tree);
    // Every key read as each kind in turn: one field list a kind.
    const auto compare = [&](auto initial, auto&& read_tree, auto&& field_of) {
      using T = decltype(initial);
      std::deque<T> by_tree(std::size(keys), initial), by_reader(std::size(keys), initial);
      std::vector<Field> fields;
      for (std::size_t i = 0; i < std::size(keys); ++i) {
        fields.push_back(field_of(keys[i], by_reader[i]));
      }
      Reader reader(text);
      const Result<void> read = reader.Finish(reader.ReadObject(fields));
      if (!from_tree) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), from_tree.error().message());
        return;
      }
      Fields f = *from_tree;
      for (std::size_t i = 0; i < std::size(keys); ++i) read_tree(f, keys[i], by_tree[i]);
      EXPECT_EQ(by_reader, by_tree);
      ASSERT_EQ(read.has_value(), f.status().has_value());
      if (!read) {
        EXPECT_EQ(read.error().message(), f.status().error().message());
      }
    };
    const auto plain = [](std::string_view key, auto& out) { return Field{key, &out}; };
    const auto read = [](Fields& f, std::string_view key, auto& out) { f.Read(key, out); };
    compare(std::string("-"), read, plain);
    compare(std::int64_t{-1}, read, plain);
    compare(false, read, plain);
    compare(-1.0, read, plain);
    compare(std::optional<std::int64_t>(0), read, plain);
    compare(
        std::string("-"),
        [](Fields& f, std::string_view key, std::string& out) { f.ReadRaw(key, out); },
        [](std::string_view key, std::string& out) {
          return Field{key, RawJSON{&out}};
        });
  }
}

// A list of records as the reader decodes the service's node list: `items` read by the caller
// as a nested value, each element an object of two fields.
struct Item {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const Item&) const = default;
};
using Items = std::optional<std::vector<Item>>;

Result<void> ReadItems(Reader& in, Items& out) {
  const auto read_list = [&out](Reader& list) -> Result<void> {
    if (list.Peek() == Kind::kNull) return list.Skip();
    out.emplace();
    return list.ReadArray([&out](Reader& element) -> Result<void> {
      Item item;
      CORVANE_TRY(element.ReadObject({{"id", &item.id}, {"name", &item.name}}));
      out->push_back(std::move(item));
      return {};
    });
  };
  return in.ReadObject({{"items", Nested{read_list, [&out, before = out] { out = before; }}}});
}

// The one pass decides as checking first and decoding after would: an error of the text wins
// over decoding errors before it, wherever it lies; a later member that replaces a list (the
// same key, or a key equal under case folding that wins) is read from the record as it was; the
// depth limit holds inside a record.
TEST(JsonTest, ReaderErrorsAndReplacedMembersAsCheckingFirstWould) {
  const std::string deep_ok = std::string(997, '[') + "1" + std::string(997, ']');
  const std::string too_deep = std::string(998, '[') + "1" + std::string(998, ']');
  const std::string bad_third = R"({"items":[{"id":1},{"id":2},{"id":"3"},{"id":4}])";
  const std::string int_error = "json: cannot unmarshal string into value of type int64";
  struct Case {
    std::string text;
    std::string error;  // empty when the reading succeeds with `items`
    Items items = std::nullopt;
  } cases[] = {
      {bad_third + "}", int_error},
      {bad_third + "} ", int_error},
      {bad_third + R"(,"later":[1,]})", "invalid character ']' looking for beginning of value"},
      {bad_third + "}x", "invalid character 'x' after top-level value"},
      {bad_third + "}}", "invalid character '}' after top-level value"},
      {bad_third, "unexpected end of JSON input"},
      {bad_third + ",", "unexpected end of JSON input"},
      {R"({"items":[{"id":"x","name":)", "unexpected end of JSON input"},
      {R"({"items":[{"id":"x"} {"id":1}]})", "invalid character '{' after array element"},
      {R"({"items":[{"id":1,"deep":)" + deep_ok + "}]}", "", std::vector<Item>{{1, ""}}},
      {R"({"items":[{"id":1,"deep":)" + too_deep + "}]}", "exceeded max depth"},
      {R"({"items":[{"id":"x","deep":)" + too_deep + "}]}", "exceeded max depth"},
      {R"({"items":[{"id":"bad"}],"items":[{"id":2}]})", "", std::vector<Item>{{2, ""}}},
      {R"({"items":[{"id":1}],"items":null})", ""},
      {R"({"items":[{"id":1}],"ITEMS":[{"id":"x"}]})", "", std::vector<Item>{{1, ""}}},
      {R"({"ITEMS":[{"id":"x"}],"items":[{"id":1}]})", "", std::vector<Item>{{1, ""}}},
      {R"({"Items":[{"id":1}],"ITEMS":[{"id":2}],"Items":[{"id":3}]})", "",
       std::vector<Item>{{2, ""}}},
      {R"({"Items":[{"id":1}],"ITEMS":[{"id":"x"}],"Items":[{"id":3}]})", int_error},
      {R"({"items":[{"id":1,"ID":2,"name":"a","Name":"b","name":"c"}]})", "",
       std::vector<Item>{{1, "c"}}},
      {R"({"items":[{"ID":1,"Id":2,"ID":3}]})", "", std::vector<Item>{{2, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Items items;
    Reader reader(c.text);
    const Result<void> read = reader.Finish(ReadItems(reader, items));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_TRUE(Validate(c.text));
      EXPECT_EQ(items, c.items);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    // Every error of the text is the one the check alone gives.
    if (const Result<void> checked = Validate(c.text); !checked) {
      EXPECT_EQ(read.error().message(), checked.error().message());
    }
  }
}

TEST(JsonTest, ReaderArraysStopDecodingAtTheFirstError) {
  const std::string text = R"( [ 1 , "two" , [3] , {"four":4} , null ] )";
  std::vector<Kind> seen;
  Reader all(text);
  EXPECT_TRUE(all.Finish(all.ReadArray([&](Reader& e) -> Result<void> {
    seen.push_back(e.Peek());
    return e.Skip();
  })));
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kArray, Kind::kObject,
                                     Kind::kNull}));
  int visited = 0;
  Reader stopped(text);
  const Result<void> first = stopped.Finish(stopped.ReadArray([&](Reader& e) -> Result<void> {
    ++visited;
    const Kind kind = e.Peek();
    CORVANE_TRY(e.Skip());
    if (kind == Kind::kString) return Fail("stop");
    return {};
  }));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "stop");
  EXPECT_EQ(visited, 2);
  Reader empty(" [ ] ");
  EXPECT_TRUE(empty.Finish(empty.ReadArray([&](Reader&) -> Result<void> { return Fail("none"); })));
  Reader object(R"({"a":1})");
  const Result<void> not_array =
      object.Finish(object.ReadArray([&](Reader& e) -> Result<void> { return e.Skip(); }));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message(), "json: cannot unmarshal object into value of type array");
}

// Strings are scanned several bytes at a time: whatever needs care (an escape, UTF-8, a byte
// that is not UTF-8, a control character) is found at every place in the text, including the
// last bytes, where fewer than a word's worth are left.
TEST(JsonTest, StringsReadAndWriteTheSameWhereverTheTrickyByteFalls) {
  struct Read {
    std::string in;   // inside the literal
    std::string out;  // the value; empty for an error
  } reads[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\u00e9)", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE4\xB8\x9C", "\xE4\xB8\x9C"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // U+2028 is read as it is
      {"\x7F", "\x7F"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: each byte replaced
      {"\x01", ""},
  };
  struct Written {
    std::string in;   // the value
    std::string out;  // inside the literal
  } writes[] = {
      {"\"", R"(\")"},       {"<", R"(\u003c)"},       {"&", R"(\u0026)"},
      {"\x01", R"(\u0001)"}, {"\t", R"(\t)"},          {"\xE2\x80\xA9", R"(\u2029)"},
      {"\xFF", R"(\ufffd)"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7F", "\x7F"},
  };
  for (std::size_t before = 0; before <= 17; ++before) {
    for (std::size_t after = 0; after <= 9; ++after) {
      const std::string head(before, 'a'), tail(after, 'b');
      SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
      for (const Read& r : reads) {
        const std::string text = "\"" + head + r.in + tail + "\"";
        auto v = Parse(text);
        std::string from_reader;
        const Result<void> read = ReadFields(R"({"v":)" + text + "}", {{"v", &from_reader}});
        if (r.out.empty()) {
          ASSERT_FALSE(v) << r.in;
          EXPECT_EQ(v.error().message(), "invalid character '\\x01' in string literal");
          ASSERT_FALSE(read);
          EXPECT_EQ(read.error().message(), v.error().message());
          continue;
        }
        ASSERT_TRUE(v) << r.in;
        EXPECT_EQ(v->as_string(), head + r.out + tail) << r.in;
        ASSERT_TRUE(read);
        EXPECT_EQ(from_reader, head + r.out + tail) << r.in;
      }
      for (const Written& w : writes) {
        EXPECT_EQ(Write(Value(head + w.in + tail)), "\"" + head + w.out + tail + "\"") << w.out;
      }
    }
  }
}

TEST(JsonTest, FieldsReadTypedMembers) {
  auto v = Parse(R"({"Name":"n","name2":"x","ID":7,"frac":1.5,"big":99999999999999999999,
                     "flag":true,"nothing":null,"mb":10.25,"wrong":"s","list":[1]})");
  ASSERT_TRUE(v);
  auto f = Fields::Of(*v);
  ASSERT_TRUE(f);
  std::string name = "keep", nothing = "keep";
  std::int64_t id = 0;
  double mb = 0;
  bool flag = false;
  f->Read("name", name);  // case-insensitive match
  f->Read("id", id);
  f->Read("mb", mb);
  f->Read("flag", flag);
  f->Read("nothing", nothing);  // null leaves the field alone
  EXPECT_TRUE(f->status());
  EXPECT_EQ(name, "n");
  EXPECT_EQ(id, 7);
  EXPECT_EQ(mb, 10.25);
  EXPECT_TRUE(flag);
  EXPECT_EQ(nothing, "keep");

  struct Bad {
    const char* key;
    int type;  // 0 int, 1 string, 2 bool, 3 double
  } bad[] = {{"frac", 0}, {"big", 0}, {"wrong", 0}, {"ID", 1}, {"wrong", 2}, {"list", 3}};
  for (const auto& b : bad) {
    auto g = Fields::Of(*v);
    std::int64_t i = 0;
    std::string s;
    bool bo = false;
    double d = 0;
    if (b.type == 0) g->Read(b.key, i);
    if (b.type == 1) g->Read(b.key, s);
    if (b.type == 2) g->Read(b.key, bo);
    if (b.type == 3) g->Read(b.key, d);
    EXPECT_FALSE(g->status()) << b.key;
  }
}

TEST(JsonTest, FieldsKeepGoodMembersAfterABadOne) {
  auto v = Parse(R"({"route_mode":5,"selected_node_id":7})");
  auto f = Fields::Of(*v);
  std::string mode;
  std::optional<std::int64_t> node;
  f->Read("route_mode", mode);
  f->Read("selected_node_id", node);
  EXPECT_FALSE(f->status());
  EXPECT_EQ(node, 7);
}

TEST(JsonTest, FieldsOfNullAndNonObjects) {
  auto null_fields = Fields::Of(Value());
  ASSERT_TRUE(null_fields);
  std::string s = "x";
  null_fields->Read("a", s);
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(Fields::Of(Value(Array{})));
  auto v = Parse(R"({"email":"a","Extra":1,"PASSWORD":"p"})");
  auto f = Fields::Of(*v);
  EXPECT_EQ(f->UnknownKeys({"email", "password"}), std::vector<std::string>{"Extra"});
}

}  // namespace
}  // namespace corvane::json
