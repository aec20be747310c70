// Row restoration pieces the Python view hides: merging into a path directly, shapes built in C++
// (no JSON round trip, so `ones` may be empty), and the bounds kept on hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/ir.hpp"
#include "dialect/row.hpp"

using namespace quillet;
using quillet::dialect::RowCol;
using quillet::dialect::RowShape;
namespace row = quillet::dialect::row;

namespace {

std::vector<std::string> segs(std::initializer_list<const char*> s) { return {s.begin(), s.end()}; }

RowCol rel_col(std::string alias, std::vector<std::string> path, bool one) {
    RowCol c = RowCol::scalar(std::move(alias), std::move(path));
    c.is_array = true;
    c.one = one;
    return c;
}

}  // namespace

TEST(DialectRowMerge, PathRules) {
    Json doc = Json::object();
    const auto p = segs({"a", "b"});
    row::merge_path(doc, p, 1, std::nullopt, false, false);
    EXPECT_EQ(doc, Json::parse(R"({"a":{"b":1}})"));

    // A scalar on the way keeps its place; the value is dropped.
    doc = Json::parse(R"({"a":5})");
    row::merge_path(doc, p, 1, std::nullopt, false, false);
    EXPECT_EQ(doc, Json::parse(R"({"a":5})"));

    // No segment, or a target that is not an object: nothing happens.
    doc = Json::object();
    row::merge_path(doc, {}, 1, std::nullopt, true, false);
    EXPECT_EQ(doc, Json::object());
    Json scalar = 3;
    row::merge_path(scalar, segs({"x"}), 1, std::nullopt, true, false);
    EXPECT_EQ(scalar, Json(3));

    // The present list is matched between commas only.
    doc = Json::object();
    row::merge_path(doc, segs({"ab"}), nullptr, std::string_view(",ab,"), false, false);
    row::merge_path(doc, segs({"b"}), nullptr, std::string_view(",ab,"), false, false);
    EXPECT_EQ(doc, Json::parse(R"({"ab":null})"));

    // Boolean decoding applies once, to the value, whatever the depth of the path.
    doc = Json::object();
    row::merge_path(doc, p, "0", std::nullopt, false, true);
    EXPECT_EQ(doc, Json::parse(R"({"a":{"b":false}})"));
}

TEST(DialectRowRestore, ShapeBuiltInCodeUsesOneWhenOnesIsEmpty) {
    RowShape shape;
    shape.columns.push_back(RowCol::scalar("_id", segs({"_id"})));
    shape.columns.push_back(rel_col("pid", segs({"profile", "_id"}), true));
    shape.columns.push_back(rel_col("tag", segs({"tags", "name"}), false));
    const Json rows = Json::parse(R"([
        {"_id": 1, "pid": 4, "tag": "x"},
        {"_id": 1, "pid": 4, "tag": "y"},
        {"_id": 2, "pid": null, "tag": null}
    ])");
    const Json docs = row::restore_rows(shape, rows.get_ref<const Json::array_t&>());
    EXPECT_EQ(docs, Json::parse(R"([
        {"_id": 1, "profile": {"_id": 4}, "tags": [{"name": "x"}, {"name": "y"}]},
        {"_id": 2, "tags": []}
    ])"));
    // (A single related document that nothing joins leaves no key, as an unwound empty list.)
}

TEST(DialectRowRestore, RelationReplacesLeafAtItsKey) {
    RowShape shape;
    shape.columns.push_back(RowCol::scalar("_id", segs({"_id"})));
    shape.columns.push_back(RowCol::scalar("posts", segs({"posts"})));
    shape.columns.push_back(rel_col("p_id", segs({"posts", "_id"}), false));
    const Json rows = Json::parse(R"([{"_id": 1, "posts": "raw", "p_id": 3}])");
    EXPECT_EQ(row::restore_rows(shape, rows.get_ref<const Json::array_t&>()),
              Json::parse(R"([{"_id": 1, "posts": [{"_id": 3}]}])"));
}

TEST(DialectRowRestore, DeepJsonTextStaysText) {
    RowShape shape;
    RowCol j = RowCol::scalar("j", segs({"j"}));
    j.is_json = true;
    shape.columns.push_back(j);
    const std::string deep(100000, '[');
    const Json rows = Json::array({Json{{"j", deep + std::string(100000, ']')}}});
    const Json docs = row::restore_rows(shape, rows.get_ref<const Json::array_t&>());
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0]["j"].is_string());
}

TEST(DialectRowRestore, JsonEntryRefusesOverlongPaths) {
    Json col = Json{{"alias", "x"}, {"path", Json(std::vector<std::string>(kMaxDepth + 1, "p"))}};
    auto r = row::restore_rows_json(Json{{"columns", Json::array({col})}}, Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "rowShape 列 x 的 path 超过 256 层：拒绝处理过深的行结构");
    col["path"] = Json(std::vector<std::string>(kMaxDepth, "p"));
    EXPECT_TRUE(row::restore_rows_json(Json{{"columns", Json::array({col})}}, 5));
}

TEST(DialectRowRestore, PathsInsideJsonColumnsKeepMongoDbShapes) {
    // Columns read out of a JSON column: their text is JSON, a missing path says how many levels
    // on its way hold objects, and the present list (top-level keys only) plays no part.
    RowShape shape;
    shape.present = "__present";
    shape.columns.push_back(RowCol::scalar("_id", segs({"_id"})));
    RowCol leaf = RowCol::scalar("m", segs({"meta", "a", "b"}));
    leaf.is_json = true;
    shape.columns.push_back(leaf);
    const Json rows = Json::parse(R"([
        {"_id": 1, "m": "5", "__present": ",_id,meta,b,"},
        {"_id": 2, "m": "null", "__present": ",_id,meta,"},
        {"_id": 3, "m": "\"5\"", "__present": ",_id,meta,"},
        {"_id": 4, "m": "~1", "__present": ",_id,meta,"},
        {"_id": 5, "m": "~2", "__present": ",_id,meta,"},
        {"_id": 6, "m": null, "__present": ",_id,b,"},
        {"_id": 7, "m": "~9", "__present": ",_id,meta,"}])");
    EXPECT_EQ(row::restore_rows(shape, rows.get_ref<const Json::array_t&>()), Json::parse(R"([
        {"_id": 1, "meta": {"a": {"b": 5}}},
        {"_id": 2, "meta": {"a": {"b": null}}},
        {"_id": 3, "meta": {"a": {"b": "5"}}},
        {"_id": 4, "meta": {}},
        {"_id": 5, "meta": {"a": {}}},
        {"_id": 6},
        {"_id": 7, "meta": {"a": {}}}])"));
}

TEST(DialectRowRestore, RelatedDocumentsReadTheirOwnPresentLists) {
    auto present_col = [](std::string alias, std::vector<std::string> path, bool one) {
        RowCol c = rel_col(std::move(alias), std::move(path), one);
        c.is_present = true;
        return c;
    };
    auto chapter = [](std::string alias, std::vector<std::string> path) {
        RowCol c = rel_col(std::move(alias), std::move(path), false);
        c.ones = {false, false};
        return c;
    };
    RowShape shape;
    shape.present = "p";
    shape.columns.push_back(RowCol::scalar("_id", segs({"_id"})));
    shape.columns.push_back(RowCol::scalar("name", segs({"name"})));
    shape.columns.push_back(rel_col("bid", segs({"books", "_id"}), false));
    shape.columns.push_back(rel_col("rating", segs({"books", "rating"}), false));
    shape.columns.push_back(present_col("bp", segs({"books", "__present"}), false));
    shape.columns.push_back(chapter("cid", segs({"books", "chapters", "_id"})));
    shape.columns.push_back(chapter("title", segs({"books", "chapters", "title"})));
    RowCol cp = present_col("cp", segs({"books", "chapters", "__present"}), false);
    cp.ones = {false, false};
    shape.columns.push_back(std::move(cp));
    // A one relation as older shapes carry it: no present list, so its null fields stay out.
    shape.columns.push_back(rel_col("oid", segs({"bio", "_id"}), true));
    shape.columns.push_back(rel_col("text", segs({"bio", "text"}), true));
    const Json rows = Json::parse(R"([
        {"_id": 1, "name": null, "p": ",_id,", "bid": 10, "rating": null, "bp": ",_id,rating,",
         "cid": 100, "title": null, "cp": ",_id,title,", "oid": 7, "text": null},
        {"_id": 1, "name": null, "p": ",_id,", "bid": 10, "rating": null, "bp": ",_id,rating,",
         "cid": 101, "title": null, "cp": ",_id,", "oid": 7, "text": null},
        {"_id": 1, "name": null, "p": ",_id,", "bid": 11, "rating": null, "bp": ",_id,",
         "cid": null, "title": null, "cp": null, "oid": 7, "text": null},
        {"_id": 2, "name": null, "p": ",_id,name,", "bid": 12, "rating": null, "bp": null,
         "cid": null, "title": null, "cp": null, "oid": null, "text": null}
    ])");
    const Json docs = row::restore_rows(shape, rows.get_ref<const Json::array_t&>());
    EXPECT_EQ(sorted_keys(docs), sorted_keys(Json::parse(R"([
        {"_id": 1, "bio": {"_id": 7}, "books": [
            {"_id": 10, "rating": null,
             "chapters": [{"_id": 100, "title": null}, {"_id": 101}]},
            {"_id": 11, "chapters": []}]},
        {"_id": 2, "name": null, "books": [{"_id": 12, "chapters": []}]}
    ])")));

    // The flag travels through the JSON form, written only where it is set.
    const Json value = shape.to_value();
    EXPECT_EQ(value["columns"][4]["presentList"], Json(true));
    EXPECT_FALSE(value["columns"][3].contains("presentList"));
    auto read = RowShape::from_value(value);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, shape);
}

TEST(DialectRowRestore, SumsPastTheIntegersAreDoubles) {
    // A driver hands back an exact SQL sum up to 2**64 as an integer; MongoDB's is a double past
    // 2**63 - 1. Other integer columns keep what they hold.
    RowShape shape;
    RowCol sum = RowCol::scalar("s", segs({"s"}));
    sum.is_sum = true;
    shape.columns.push_back(sum);
    shape.columns.push_back(RowCol::scalar("n", segs({"n"})));
    const Json rows = Json::parse(R"([
        {"s": 9223372036854775807, "n": 9223372036854775809},
        {"s": 9223372036854775809, "n": 1},
        {"s": -9223372036854775808, "n": 1},
        {"s": 5.5, "n": 1}])");
    const Json docs = row::restore_rows(shape, rows.get_ref<const Json::array_t&>());
    EXPECT_TRUE(docs[0]["s"].is_number_integer());
    EXPECT_EQ(docs[0]["s"], Json(INT64_MAX));
    EXPECT_TRUE(docs[0]["n"].is_number_unsigned());
    EXPECT_TRUE(docs[1]["s"].is_number_float());
    EXPECT_EQ(docs[1]["s"].get<double>(), 9223372036854775808.0);
    EXPECT_EQ(docs[2]["s"], Json(INT64_MIN));
    EXPECT_EQ(docs[3]["s"], Json(5.5));

    const Json value = shape.to_value();
    EXPECT_EQ(value["columns"][0]["sum"], Json(true));
    EXPECT_FALSE(value["columns"][1].contains("sum"));
    auto read = RowShape::from_value(value);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, shape);
}

TEST(DialectRowRestore, RowBoundsOfAWriteFailItsRestoration) {
    // An upsert's returned document must come back; fewer rows mean nothing was written.
    RowShape shape;
    shape.columns.push_back(RowCol::scalar("_id", segs({"_id"})));
    shape.min_rows = 1;
    const Json value = shape.to_value();
    EXPECT_EQ(value.at("minRows"), Json(1));
    EXPECT_FALSE(value.contains("maxRows"));
    auto none = row::restore_rows_json(value, Json::array());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "写入未生效：语句应返回至少 1 行，实际 0 行（唯一键冲突，MongoDB 报告 duplicate key）");
    EXPECT_FALSE(row::restore_rows_json(value, Json()));
    auto one = row::restore_rows_json(value, Json::parse(R"([{"_id": 1}])"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, Json::parse(R"([{"_id": 1}])"));

    // A check before a write: any row it finds stops the write.
    RowShape check;
    check.max_rows = 0;
    const Json check_value = check.to_value();
    EXPECT_EQ(check_value.at("maxRows"), Json(0));
    EXPECT_FALSE(check_value.contains("minRows"));
    auto clear = row::restore_rows_json(check_value, Json::array());
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, Json::array());
    auto stopped = row::restore_rows_json(check_value, Json::parse(R"([{"_id": "a"}])"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "写入被拒绝：写入前的检查应返回至多 0 行（唯一键冲突，MongoDB 报告 duplicate key）");

    // Read back, the bounds are the same; other values set none.
    auto read = RowShape::from_value(value);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, shape);
    auto odd = RowShape::from_value(
        Json::parse(R"({"columns": [], "minRows": -1, "maxRows": "0"})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->min_rows, 0u);
    EXPECT_FALSE(odd->max_rows);
    // A shape without bounds writes neither key, as before.
    EXPECT_FALSE(RowShape{}.to_value().contains("minRows"));
}
