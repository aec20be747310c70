// The JSON forms of statements and row shapes, in both directions.
#include <gtest/gtest.h>

#include <string>

#include "dialect/ir.hpp"
#include "types.hpp"

using quillet::Json;
using quillet::dialect::RowCol;
using quillet::dialect::RowShape;
using quillet::dialect::SqlStmt;

namespace {

// Malformed test text makes parse throw, which fails the test that holds it.
Json ir_json(const char* text) { return Json::parse(text); }

// The expectation is not fatal: on a refusal the failure is recorded with its error text and an
// empty shape comes back, so callers that index columns need a size check first.
RowShape read(const Json& v) {
    auto r = RowShape::from_value(v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : RowShape{};
}

// An unexpected success yields an empty string, so the caller's comparison with a message fails
// too.
std::string read_err(const Json& v) {
    auto r = RowShape::from_value(v);
    EXPECT_FALSE(r.has_value()) << "expected a refusal";
    return r ? std::string() : r.error();
}

}  // namespace

TEST(DialectIr, StatementWritesEveryKey) {
    SqlStmt st;
    st.text = "SELECT 1";
    st.params = {Json(1u), Json("x"), Json(nullptr)};
    EXPECT_EQ(st.to_value(), ir_json(R"({"text": "SELECT 1", "params": [1, "x", null],
                                   "isWrite": false, "rowShape": null, "returning": []})"));
    RowShape shape;
    RowCol c = RowCol::scalar("c0", {"name"});
    c.is_bool = true;
    shape.columns.push_back(c);
    st.row_shape = shape;
    st.is_write = true;
    st.returning = {"_id", "__present"};
    // Both sides pass through sorted_keys because the expected text lists its keys in another
    // order than the comparison above.
    EXPECT_EQ(sorted_keys(st.to_value()),
              sorted_keys(ir_json(R"({"text": "SELECT 1", "params": [1, "x", null], "isWrite": true,
        "returning": ["_id", "__present"],
        "rowShape": {"present": "", "columns": [{"alias": "c0", "path": ["name"], "isArray": false,
          "one": false, "ones": [], "subShape": null, "always": false, "bool": true,
          "json": false}]}})")));
}

TEST(DialectIr, ShapeRoundTripsThroughJson) {
    RowShape inner;
    inner.columns.push_back(RowCol::scalar("x", {"x"}));
    RowShape shape;
    shape.present = "__p";
    RowCol rel;
    rel.alias = "r1_name";
    rel.path = {"items", "name"};
    rel.is_array = true;
    // One flag for each of the two path segments, with different values so that a swapped order
    // would show.
    rel.ones = {false, true};
    rel.sub_shape = inner;
    rel.always = true;
    rel.is_json = true;
    shape.columns.push_back(RowCol::scalar("c0", {"_id"}));
    shape.columns.push_back(rel);
    const Json v = shape.to_value();
    EXPECT_EQ(v["present"], "__p");
    EXPECT_EQ(read(v), shape);
    RowShape no_present;
    EXPECT_EQ(no_present.to_value(), ir_json(R"({"columns": [], "present": ""})"));
    // An unset present is still written as a key, and reading that form back must give nullopt
    // again.
    EXPECT_EQ(read(no_present.to_value()).present, std::nullopt);
}

TEST(DialectIr, ReadingFallsBackToDefaults) {
    const RowShape s = read(ir_json(R"({"columns": [
        {"alias": "a", "isArray": true, "one": true},
        {"alias": "b", "one": true},
        {"alias": "c", "isArray": true, "ones": [true, 1, "x"], "path": ["a", 3, "b"]},
        {"alias": "d", "isArray": 1, "always": "yes", "bool": 1, "json": null, "path": "p",
         "subShape": null, "extra": 5}
    ], "present": 7})"));
    ASSERT_EQ(s.columns.size(), 4u);
    // Without a "ones" list, an array column takes a single entry from "one"; column b is no
    // array, so its list stays empty.
    EXPECT_EQ(s.columns[0].ones, std::vector<bool>{true});
    EXPECT_TRUE(s.columns[1].one);
    EXPECT_TRUE(s.columns[1].ones.empty());
    // Only a JSON true counts as true: 1 and "x" become false but keep their positions. In the
    // path, the non-string 3 is dropped and the rest closes up.
    EXPECT_EQ(s.columns[2].ones, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(s.columns[2].path, (std::vector<std::string>{"a", "b"}));
    // Flags of the wrong type read as false, a path that is no array reads as empty, and the
    // unknown key is ignored.
    EXPECT_EQ(s.columns[3], RowCol::scalar("d", {}));
    EXPECT_EQ(s.present, std::nullopt);
    EXPECT_EQ(read(ir_json(R"({"columns": [{"alias": "a", "isArray": true}]})")).columns[0].ones,
              std::vector<bool>{false});
}

TEST(DialectIr, MalformedShapesAreRefused) {
    for (const char* bad : {"null", "5", "[]", R"({})", R"({"columns": {}})"})
        EXPECT_EQ(read_err(ir_json(bad)), "rowShape 缺少 columns") << bad;
    // A bad subShape refuses the whole shape with the same message as a bad outer one.
    EXPECT_EQ(read_err(ir_json(R"({"columns": [{"alias": "a", "subShape": 5}]})")),
              "rowShape 缺少 columns");
    EXPECT_EQ(read_err(ir_json(R"({"columns": [{"alias": "a", "subShape": {"columns": [{}]}}]})")),
              "列缺 alias");
    // One bad column is enough, even after a good one.
    for (const char* bad : {R"({"columns": [{"alias": "a"}, {"path": ["x"]}]})",
                            R"({"columns": [{"alias": 3}]})", R"({"columns": ["a"]})"})
        EXPECT_EQ(read_err(ir_json(bad)), "列缺 alias") << bad;
}

TEST(DialectIr, DeeplyNestedSubShapesAreBounded) {
    Json v = ir_json(R"({"columns": []})");
    // Each pass wraps the previous shape in one more column, giving 400 valid levels, so depth is
    // the only ground for refusal.
    for (int i = 0; i < 400; ++i) {
        Json col = {{"alias", "a"}, {"subShape", v}};
        v = Json{{"columns", Json::array({col})}};
    }
    EXPECT_EQ(read_err(v), quillet::types::too_deep_message());
}
