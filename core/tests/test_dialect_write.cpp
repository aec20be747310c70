// Shared pieces of SQL write translation: parameter binding, JSON-column values, returned columns
// and their row shape, the table reference, and the assignment builder that INSERT ... ON
// CONFLICT reuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "dialect/write/upsert.hpp"
#include "dialect/write/write.hpp"
#include "schema/registry.hpp"

using quillet::Json;
using quillet::dialect::Backend;
using quillet::dialect::RowShape;
using quillet::schema::Schema;
using quillet::schema::registry::Registry;
namespace dw = quillet::dialect::write;

namespace {

Json J(const char* text) { return Json::parse(text); }

// Fields: name (string), age (number), active (Boolean), tags (array), meta (object), Upper
// (Array: another letter case, so a plain column).
Schema sample() {
    Registry reg;
    auto st = reg.register_schema(J(R"({"name": "User", "collection": "users", "timestamps": false,
        "fields": {"name": "string", "age": "number", "active": "Boolean", "tags": "array",
                   "meta": "object", "Upper": "Array"}})"));
    // The ASSERT_ macros leave a function with a bare return, so a helper that returns a Schema
    // has to report a failed registration with EXPECT_.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    // The registry is destroyed when this function returns, so the test receives a clone of its
    // own rather than anything reached through reg.
    return (*reg.get("User"))->clone();
}

}  // namespace

// bind() stores the value and returns the placeholder to splice into the SQL. PostgreSQL
// placeholders are numbered from 1 in call order; MySQL and SQLite repeat "?", so there only the
// order of the calls ties a value to its place.
TEST(DialectWriteFrame, BinderNumbersPostgresAndRepeatsQuestionMarks) {
    dw::Binder pg(Backend::Postgres);
    EXPECT_EQ(pg.bind(1), "$1");
    EXPECT_EQ(pg.bind("a"), "$2");
    EXPECT_EQ(pg.bind(nullptr), "$3");
    // A null takes a slot like any other value, which keeps $3 in step with the third parameter.
    EXPECT_EQ(pg.params(), (std::vector<Json>{1, "a", nullptr}));
    for (Backend b : {Backend::MySql, Backend::Sqlite}) {
        dw::Binder binder(b);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(binder.bind(i), "?");
        EXPECT_EQ(binder.size(), 3u);
    }
}

// where_part writes into the caller's binder instead of starting one. With "x" already bound as
// $1, the filter's 3 becomes $2 and "n" becomes $3, so clauses must be built in the order in which
// their values are meant to be bound.
TEST(DialectWriteFrame, WhereContinuesTheBindersNumbering) {
    const Schema s = sample();
    dw::Binder binder(Backend::Postgres);
    binder.bind("x");
    auto where = dw::where_part(binder, s, J(R"({"age": {"$gt": 3}, "name": "n"})"));
    ASSERT_TRUE(where.has_value()) << where.error();
    EXPECT_EQ(*where, R"( WHERE (t."age" > $2 AND t."name" = $3))");
    EXPECT_EQ(binder.params(), (std::vector<Json>{"x", 3, "n"}));
    // An empty filter yields no text at all, not even the WHERE keyword, so the result can be
    // appended to a statement without a test.
    auto none = dw::where_part(binder, s, Json::object());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, "");
}

// bind_value turns a value into compact JSON text, with object keys sorted, when the field's
// declared type is exactly "array" or "object". In the other cases here the value comes back
// unchanged.
TEST(DialectWriteFrame, BindValueTextOnlyForExactJsonTypes) {
    const Schema s = sample();
    const Json arr = J(R"([1, {"b": 2, "a": 1}])");
    EXPECT_EQ(dw::bind_value(s, "tags", arr), Json(R"([1,{"a":1,"b":2}])"));
    EXPECT_EQ(dw::bind_value(s, "meta", J(R"({"b": 1, "a": "x"})")), Json(R"({"a":"x","b":1})"));
    EXPECT_EQ(dw::bind_value(s, "Upper", arr), arr);
    EXPECT_EQ(dw::bind_value(s, "undeclared", arr), arr);
    // The name is looked up whole: "meta.a" is not a declared field, so it does not inherit the
    // object type of "meta".
    EXPECT_EQ(dw::bind_value(s, "meta.a", arr), arr);
    // Null stays null even for JSON fields. Serialising it would store the JSON text null where
    // SQL NULL is meant.
    for (const char* f : {"tags", "meta", "name", "undeclared"})
        EXPECT_TRUE(dw::bind_value(s, f, nullptr).is_null()) << f;
}

TEST(DialectWriteFrame, ReturnedColumnsAndTheirShape) {
    const Schema s = sample();
    const auto cols = dw::returning_cols(s);
    // "_id" leads and "__present" closes the list, with the declared fields between them in byte
    // order, which is why "Upper" sorts ahead of "active".
    EXPECT_EQ(cols, (std::vector<std::string>{"_id", "Upper", "active", "age", "meta", "name",
                                              "tags", "__present"}));
    const RowShape shape = dw::returning_shape(s, cols);
    // "__present" is bookkeeping rather than a document field, so the shape names it in `present`
    // and has one column fewer than the list.
    ASSERT_EQ(shape.columns.size(), cols.size() - 1);
    EXPECT_EQ(shape.present, std::optional<std::string>("__present"));
    for (const auto& c : shape.columns) {
        EXPECT_EQ(c.path, std::vector<std::string>{c.alias});
        EXPECT_FALSE(c.is_array || c.one || c.always || c.sub_shape || !c.ones.empty());
        // The same exact spelling rule as in bind_value applies: "Upper", declared as "Array", is
        // not decoded as JSON. The spelling "Boolean" is nevertheless recognised for `active` on
        // the next line.
        EXPECT_EQ(c.is_json, c.alias == "meta" || c.alias == "tags") << c.alias;
        EXPECT_EQ(c.is_bool, c.alias == "active") << c.alias;
    }

    Schema bare;
    bare.collection = "x";
    EXPECT_EQ(dw::returning_cols(bare), (std::vector<std::string>{"_id", "__present"}));
    Schema declared = bare;
    // Declaring "_id" as a field must not list the column a second time.
    declared.fields["_id"].type = "string";
    EXPECT_EQ(dw::returning_cols(declared), (std::vector<std::string>{"_id", "__present"}));
}

TEST(DialectWriteFrame, TableReferenceIgnoresAnEmptyNamespace) {
    Schema s = sample();
    EXPECT_EQ(dw::tname(Backend::MySql, s), "`users`");
    s.ns = "";
    EXPECT_EQ(dw::tname(Backend::Postgres, s), R"("users")");
    // Namespace and table are quoted separately and joined by a dot; one pair of quotes around
    // both would name a single table with a dot in its name.
    s.ns = "tenant_a";
    EXPECT_EQ(dw::tname(Backend::Sqlite, s), R"("tenant_a"."users")");
}

// The list has a comma on both sides of each name, so a search for ",a," matches the whole name
// and never the tail or head of a longer one.
TEST(DialectWriteFrame, PresentListFormat) {
    const Schema s = sample();
    EXPECT_EQ(dw::present_list({}), ",,");
    EXPECT_EQ(dw::present_list({"_id", "a"}), ",_id,a,");
    // Presence is about the key, not its value: "age" is listed although it is null, while "note"
    // is left out because the schema does not declare it.
    EXPECT_EQ(dw::insert::present_value(s, J(R"({"age": null, "note": 1, "_id": "x"})")),
              Json(",_id,age,"));
    // A document that is not an object has no keys, which gives the same text as an empty list.
    EXPECT_EQ(dw::insert::present_value(s, J("[1]")), Json(",,"));
}

// A set key joins the present list only where the list (`old`) does not name it yet.
std::string added(const std::string& old, const std::string& key) {
    // Removing ",key," shortens the list only if the key is in it. For the list ",a," and key "a"
    // the lengths are 1 and 3, so nothing is added; for key "b" both are 3, so "b," is appended
    // and the list becomes ",a,b,".
    return "CASE WHEN LENGTH(REPLACE(" + old + ", '," + key + ",', ',')) = LENGTH(" + old +
           ") THEN '" + key + ",' ELSE '' END";
}

TEST(DialectWriteAssignments, OrderPresentExpressionAndNumbering) {
    const Schema s = sample();
    // "name" is written before "age" here but comes after it in the expected SQL: keys are visited
    // in sorted order, not in the order of the text.
    const Json update = J(R"({"$set": {"name": "n", "age": 3}, "$inc": {"visits": 1},
                             "$unset": {"tmp": ""}})");
    // A row whose list is NULL starts from a single comma, so appending "age," gives the
    // well-formed ",age,".
    const std::string pg_old = R"(COALESCE("__present", ','))";
    const std::string my_old = "COALESCE(`__present`, ',')";
    dw::Binder pg(Backend::Postgres);
    auto sets = dw::update::build_assignments(pg, s, update, std::nullopt);
    ASSERT_TRUE(sets.has_value()) << sets.error();
    // $inc comes first, then $set, then $unset, and the present list last. For a row holding
    // ",name,tmp," the REPLACE leaves ",name,", then "visits," and "age," are appended and "name"
    // adds nothing, giving ",name,visits,age,". Each CASE tests the column's old value, not the
    // partly built list.
    EXPECT_EQ(
        *sets,
        (std::vector<std::string>{
            R"("visits" = COALESCE("visits", 0) + $1)", R"("age" = $2)", R"("name" = $3)",
            R"("tmp" = NULL)",
            R"("__present" = REPLACE(COALESCE("__present", ','), ',tmp,', ',') || )" +
                added(pg_old, "visits") + " || " + added(pg_old, "age") + " || " +
                added(pg_old, "name")}));
    // $unset writes a literal NULL and the key names are literals too, so only the $inc and $set
    // values are bound, in the order of their assignments.
    EXPECT_EQ(pg.params(), (std::vector<Json>{1, 3, "n"}));

    dw::Binder my(Backend::MySql);
    auto mysets = dw::update::build_assignments(my, s, update, std::nullopt);
    ASSERT_TRUE(mysets.has_value());
    // MySQL reads || as a logical OR by default, so the same pieces are joined by nested
    // two-argument CONCAT calls.
    EXPECT_EQ(mysets->back(),
              "`__present` = CONCAT(CONCAT(CONCAT(REPLACE(" + my_old + ", ',tmp,', ','), " +
                  added(my_old, "visits") + "), " + added(my_old, "age") + "), " +
                  added(my_old, "name") + ")");

    dw::Binder aliased(Backend::Postgres);
    // The last argument qualifies the columns that are read, never the one assigned. In ON
    // CONFLICT DO UPDATE a bare column on the right would be ambiguous between the table and
    // `excluded`, while the target on the left must stay unqualified.
    auto up = dw::update::build_assignments(aliased, s, J(R"({"$set": {"name": "n"}})"),
                                            std::string_view(R"("users")"));
    ASSERT_TRUE(up.has_value());
    const std::string up_old = R"(COALESCE("users"."__present", ','))";
    EXPECT_EQ(up->back(), R"("__present" = )" + up_old + " || " + added(up_old, "name"));
}

TEST(DialectWriteAssignments, KeysInLiteralsAreEscaped) {
    const Schema s = sample();
    dw::Binder my(Backend::MySql);
    auto sets = dw::update::build_assignments(my, s, J(R"({"$set": {"o'k\\": 1}})"), std::nullopt);
    ASSERT_TRUE(sets.has_value());
    EXPECT_EQ(sets->front(), "`o'k\\` = ?");
    const std::string old = "COALESCE(`__present`, ',')";
    EXPECT_EQ(sets->back(), "`__present` = CONCAT(" + old + ", " + added(old, "o''k\\\\") + ")");
}

TEST(DialectWriteAssignments, SkippedFieldsLeaveNoAssignment) {
    const Schema s = sample();
    // $setOnInsert is accepted but assigns nothing here, and an operator whose operand is not an
    // object or is empty is passed over.
    for (const char* update : {R"({"$setOnInsert": {"a": 1}})", R"({"$set": 5, "$inc": {}})"}) {
        dw::Binder b(Backend::Sqlite);
        auto sets = dw::update::build_assignments(b, s, J(update), std::nullopt);
        ASSERT_TRUE(sets.has_value()) << update;
        // No assignment is a success with an empty list, and "__present" is not touched either. A
        // caller has to handle this case, since SET needs at least one assignment.
        EXPECT_TRUE(sets->empty()) << update;
        EXPECT_EQ(b.size(), 0u);
    }
}

TEST(DialectWriteAssignments, NullSetWritesNullAndKeepsTheKey) {
    dw::Binder b(Backend::Sqlite);
    auto sets = dw::update::build_assignments(b, sample(), J(R"({"$set": {"age": null}})"),
                                              std::nullopt);
    ASSERT_TRUE(sets) << sets.error();
    // Setting null and unsetting both write NULL to the column; the present list tells them apart.
    // $set keeps or adds "age", whereas $unset removes the name.
    EXPECT_EQ(*sets, (std::vector<std::string>{
                         R"("age" = NULL)", R"("__present" = COALESCE("__present", ',') || )" +
                                                added(R"(COALESCE("__present", ','))", "age")}));
    EXPECT_EQ(b.size(), 0u);
}

TEST(DialectWriteAssignments, DottedNamesEditOneKeyOfAnObjectField) {
    const Json update = J(R"({"$set": {"meta.a": [1], "meta.b": "x"}, "$unset": {"meta.c": 1}})");
    // All edits to "meta" fold into one assignment, because a column may be assigned only once:
    // the sets are nested first and the removals wrap them. COALESCE supplies an empty object,
    // since setting a key in NULL would give NULL.
    const std::vector<std::pair<Backend, std::string>> cases = {
        {Backend::Sqlite,
         R"("meta" = json_remove(json_set(COALESCE("meta", '{}'), ?, json(?), ?, json(?)), ?))"},
        {Backend::MySql, "`meta` = JSON_REMOVE(JSON_SET(COALESCE(`meta`, '{}'), ?, "
                         "JSON_EXTRACT(?, '$'), ?, JSON_EXTRACT(?, '$')), ?)"},
        {Backend::Postgres,
         R"("meta" = (jsonb_set(jsonb_set(COALESCE("meta"::jsonb, '{}'::jsonb), ARRAY[$1::text], )"
         R"($2::jsonb), ARRAY[$3::text], $4::jsonb) - $5::text))"},
    };
    for (const auto& [backend, expected] : cases) {
        dw::Binder b(backend);
        auto sets = dw::update::build_assignments(b, sample(), update, std::nullopt);
        ASSERT_TRUE(sets) << sets.error();
        // The second assignment is the one for "__present".
        ASSERT_EQ(sets->size(), 2u);
        EXPECT_EQ((*sets)[0], expected);
        // Values are bound as JSON text, so the string x travels as "x" with its quotes and the
        // SQL parses it back. PostgreSQL takes the bare key as a path element, while the other two
        // need a JSON path such as $."a".
        if (backend == Backend::Postgres)
            EXPECT_EQ(b.params(), J(R"(["a", "[1]", "b", "\"x\"", "c"])"));
        else
            EXPECT_EQ(b.params(), J(R"(["$.\"a\"", "[1]", "$.\"b\"", "\"x\"", "$.\"c\""])"));
    }
}

TEST(DialectWriteAssignments, DottedNamesOutsideOneKeyOfAnObjectAreRefused) {
    const std::string path_message = "SQL 后端仅支持写入 object 字段下一层的键（点号路径 \"";
    // In turn: an undeclared parent, two levels down, an array parent, a numeric key, a string
    // parent under $unset, a missing key after the dot, and a double quote in the key.
    for (const char* update :
         {R"({"$set": {"a.b": 1}})", R"({"$set": {"meta.a.b": 1}})", R"({"$set": {"tags.0": 1}})",
          R"({"$set": {"meta.0": 1}})", R"({"$unset": {"name.x": 1}})",
          R"({"$set": {"meta.": 1}})", R"({"$set": {"meta.a\"b": 1}})"}) {
        dw::Binder b(Backend::Sqlite);
        auto sets = dw::update::build_assignments(b, sample(), J(update), std::nullopt);
        ASSERT_FALSE(sets) << update;
        EXPECT_TRUE(sets.error().starts_with(path_message)) << sets.error();
    }
    dw::Binder b(Backend::Sqlite);
    EXPECT_EQ(dw::update::build_assignments(b, sample(), J(R"({"$inc": {"meta.n": 1}})"),
                                            std::nullopt)
                  .error(),
              "SQL 后端不支持对点号路径 \"meta.n\" 执行 $inc（JSON 列内无法数值自增）");
    // Writing the whole object and one of its keys would assign the same column twice, so this
    // counts as a conflict although the two names differ.
    EXPECT_EQ(dw::update::build_assignments(b, sample(),
                                            J(R"({"$set": {"meta": {}, "meta.a": 1}})"),
                                            std::nullopt)
                  .error(),
              "更新操作符对字段 \"meta.a\" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset "
              "之一中）：拒绝生成重复赋值");
}

TEST(DialectWriteAssignments, Refusals) {
    const Schema s = sample();
    // An update with no operator is refused, unlike one whose operators merely assign nothing. A
    // bare field name is read as an unknown operator, so replacement documents do not pass. A null
    // increment is refused because adding NULL would wipe the number.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"[]", "update 必须是对象"},
        {"{}", "没有提供要更新的字段"},
        {R"({"$push": {"tags": 1}})",
         "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"},
        {R"({"name": "x"})", "translate: 不支持的操作符 name（写路径仅支持 $set/$inc/$unset）"},
        {R"({"$inc": {"meta": 1}})",
         "SQL 后端不支持对 object/array 字段 \"meta\" 执行 $inc（JSON 列无法数值自增）"},
        {R"({"$inc": {"age": null}})",
         "SQL 后端 $inc 需要数值增量（字段 \"age\"）：非数值会让该字段被写成 NULL "
         "或错误值，拒绝翻译"},
        {R"({"$inc": {"age": 1}, "$set": {"age": 2}})",
         "更新操作符对字段 \"age\" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset "
         "之一中）：拒绝生成重复赋值"},
        {R"({"$set": {"age": 2}, "$unset": {"age": ""}})",
         "更新操作符对字段 \"age\" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset "
         "之一中）：拒绝生成重复赋值"},
    };
    for (const auto& [update, message] : cases) {
        dw::Binder b(Backend::Postgres);
        auto sets = dw::update::build_assignments(b, s, J(update), std::nullopt);
        ASSERT_FALSE(sets.has_value()) << update;
        // The messages are compared in full, so rewording one in the translator means changing it
        // here as well.
        EXPECT_EQ(sets.error(), message) << update;
    }
}

TEST(DialectWriteInsert, ReplaceByIdDeletesTheRowsOfTheDocumentsIds) {
    const Schema s = sample();
    const std::vector<Json> docs{J(R"({"_id": "a", "age": 1})"), J(R"({"age": 2})"),
                                 J(R"({"_id": 7})")};
    // Ids are gathered in document order with their JSON types kept, so 7 stays a number. The
    // second document has no "_id" and adds no placeholder.
    auto pg = dw::insert::delete_by_ids(Backend::Postgres, s, docs);
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->text, R"(DELETE FROM "users" AS t WHERE t."_id" IN ($1, $2))");
    EXPECT_EQ(pg->params, J(R"(["a", 7])"));
    EXPECT_TRUE(pg->is_write);
    auto my = dw::insert::delete_by_ids(Backend::MySql, s, docs);
    ASSERT_TRUE(my);
    // MySQL's multiple-table form of DELETE names the alias whose rows go before FROM.
    EXPECT_EQ(my->text, "DELETE t FROM `users` AS t WHERE t.`_id` IN (?, ?)");
}

namespace {

Schema accounts() {
    Registry reg;
    // The unique index on "email" gives an insert a second key to collide on besides "_id"; the
    // MySQL upsert below, which filters by email, depends on it.
    auto st = reg.register_schema(J(R"({"name": "Account", "collection": "accounts",
        "timestamps": false, "fields": {"email": "string", "name": "string"},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}]})"));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    return (*reg.get("Account"))->clone();
}

}  // namespace

const Json kBefore = J(R"({"upsert": true, "returnDocument": "before"})");

TEST(DialectWriteUpsert, ReturnedDocumentMustComeBack) {
    const Schema s = accounts();
    // PostgreSQL and SQLite: the write returns it; MySQL: the read-back after the write.
    for (Backend b : {Backend::Postgres, Backend::Sqlite, Backend::MySql}) {
        auto out = dw::upsert::translate_upsert(
            b, s, J(R"({"_id": "a"})"), J(R"({"$set": {"name": "N"}})"), J(R"({"upsert": true})"));
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->back().row_shape);
        // An upsert leaves a row behind whether it inserts or updates, so the last statement must
        // yield at least one.
        EXPECT_EQ(out->back().row_shape->min_rows, 1u);
        for (const auto& stmt : *out) {
            if (stmt.row_shape) EXPECT_FALSE(stmt.row_shape->max_rows);
        }
    }
}

TEST(DialectWriteUpsert, BeforeDocumentChecksTheRowsThatWouldStopTheWrite) {
    const Schema s = accounts();
    // The key's row beside the rest of the filter: the conflict update would write nothing.
    auto lite = dw::upsert::translate_upsert(Backend::Sqlite, s, J(R"({"_id": "a", "name": "x"})"),
                                             J(R"({"$set": {"email": "e"}})"), kBefore);
    ASSERT_TRUE(lite) << lite.error();
    ASSERT_EQ(lite->size(), 3u);
    // The document before comes first, from a write that changes nothing: it takes the write
    // lock, so no other writer changes the row before the upsert's own write.
    const auto& old_row = lite->front();
    EXPECT_TRUE(old_row.is_write);
    EXPECT_TRUE(old_row.text.starts_with(
        R"(UPDATE "accounts" AS t SET "__present" = "__present" WHERE t."_id" = (SELECT t."_id")"))
        << old_row.text;
    // Finding no earlier row is legitimate, as the upsert may be about to insert, so the minimum
    // is zero here rather than one.
    EXPECT_TRUE(old_row.row_shape && old_row.row_shape->min_rows == 0u);
    const auto& check = (*lite)[1];
    // The check returns the key's row only when the whole filter rejects it. If row "a" has the
    // name "y", the outer query finds it and the inner one does not, so one row comes back and
    // breaks the limit of zero. With the name "x", or with no such row, nothing comes back. The id
    // is bound twice, once for each query.
    EXPECT_EQ(check.text,
              R"(SELECT t."_id" FROM "accounts" t WHERE ((t."_id" = ?)) AND NOT EXISTS )"
              R"((SELECT 1 FROM "accounts" u WHERE (u."_id" = ? AND u."name" = ?)))");
    EXPECT_EQ(check.params, J(R"(["a", "a", "x"])"));
    ASSERT_TRUE(check.row_shape);
    EXPECT_EQ(check.row_shape->max_rows, std::optional<std::size_t>(0));
    // Only the number of rows matters, so no column is mapped into a document.
    EXPECT_TRUE(check.row_shape->columns.empty());
    EXPECT_FALSE(check.is_write);
    EXPECT_TRUE((*lite)[2].is_write);

    // MySQL: the new row is inserted only where the filter chose none; by a unique key an insert
    // stopped on it falls back to the row met, and a check stops the upsert when the filter does
    // not name that row; the chosen row is read (locking) before its update.
    auto my = dw::upsert::translate_upsert(Backend::MySql, s, J(R"({"email": "e"})"),
                                           J(R"({"$set": {"name": "N"},
                                                 "$setOnInsert": {"_id": "a"}})"),
                                           kBefore);
    ASSERT_TRUE(my) << my.error();
    ASSERT_EQ(my->size(), 7u);
    EXPECT_TRUE((*my)[0].text.starts_with("SELECT (SELECT t.`_id` FROM"));
    EXPECT_TRUE((*my)[1].text.starts_with("SET @quillet_chosen_id = IF(@quillet_chosen_id IS"));
    // The WHERE on DUAL yields no row to insert once an id has been chosen. On a duplicate key the
    // update assigns "_id" to itself, which changes nothing but records the id of the row met in a
    // session variable for the next statement.
    EXPECT_TRUE((*my)[2].text.ends_with(
        "FROM DUAL WHERE @quillet_chosen_id IS NULL "
        "ON DUPLICATE KEY UPDATE `_id` = (@quillet_met_id := `_id`)"));
    EXPECT_TRUE((*my)[3].text.starts_with("SET @quillet_chosen_id = IF(@quillet_met_id IS"));
    EXPECT_EQ((*my)[4].row_shape->max_rows, std::optional<std::size_t>(0));
    EXPECT_EQ((*my)[5].text.substr((*my)[5].text.find(" WHERE ")),
              " WHERE t.`_id` = @quillet_chosen_id FOR UPDATE");
    EXPECT_TRUE((*my)[5].row_shape && !(*my)[5].row_shape->max_rows);
    EXPECT_TRUE((*my)[6].text.starts_with("UPDATE `accounts` AS t SET "));

    // A filter that is the key alone leaves nothing to check on PostgreSQL and SQLite.
    auto pg = dw::upsert::translate_upsert(Backend::Postgres, s, J(R"({"_id": "a"})"),
                                           J(R"({"$set": {"name": "N"}})"), kBefore);
    ASSERT_TRUE(pg) << pg.error();
    // A row found by its key already satisfies a filter made of that key alone, so only the read
    // of the old row and the upsert remain.
    EXPECT_EQ(pg->size(), 2u);
}

// A column keeps a value as it is only when the value is of the column's own type: the engines
// would turn any other into another value (digits, a number, true, a cut integer) or refuse it.
TEST(DialectWriteValues, ColumnsKeepValuesOfTheirOwnTypeAlone) {
    Registry reg;
    ASSERT_TRUE(reg.register_schema(J(R"({"name": "V", "collection": "vs", "timestamps": false,
        "fields": {"s": "string", "n": "number", "i": "int", "b": "bool", "d": "date",
                   "u": {"type": ""}, "o": "object", "a": "array"}})")));
    const Schema s = (*reg.get("V"))->clone();
    struct Case {
        const char* field;
        const char* value;
        bool kept;
    };
    // An int column takes 7.0, which has no fraction to lose, but not 2.5. A bool column refuses
    // 1, null passes for the string column, and an undeclared "_id" takes strings but not numbers.
    const Case cases[] = {
        {"s", R"("x")", true},  {"s", "5", false},       {"s", "true", false},
        {"n", "5", true},       {"n", "2.5", true},      {"n", R"("5")", false},
        {"n", "true", false},   {"i", "7", true},        {"i", "7.0", true},
        {"i", "2.5", false},    {"i", R"("7")", false},  {"b", "false", true},
        {"b", "1", false},      {"d", R"("2024-01-01")", true},
        {"d", "5", true},  // the server judges a date column's value
        {"u", "5", true},       {"s", R"({"k": 1})", false}, {"n", "[1]", false},
        {"o", R"({"k": 1})", true}, {"a", "[1]", true},  {"_id", R"("x")", true},
        {"_id", "7", false},    {"_id", "[1]", false},   {"s", "null", true},
    };
    for (const Case& c : cases) {
        auto bound = dw::column_value(s, s.field(c.field), c.field, J(c.value));
        EXPECT_EQ(bound.has_value(), c.kept) << c.field << " " << c.value;
        // error() may be read only when the value was refused, hence the guard.
        if (!bound)
            EXPECT_TRUE(bound.error().starts_with("字段 \"" + std::string(c.field) + "\" 的 SQL 列"))
                << bound.error();
    }
    // Under "autoincrement" the database's integer key takes integers alone.
    Registry auto_reg;
    ASSERT_TRUE(auto_reg.register_schema(J(R"({"name": "W", "collection": "ws",
        "timestamps": false, "fields": {"_id": {"type": "int", "strategy": "autoincrement"}}})")));
    const Schema w = (*auto_reg.get("W"))->clone();
    // This reverses the default "_id" rule in the table above: here the number passes and the
    // string is refused.
    EXPECT_TRUE(dw::column_value(w, w.field("_id"), "_id", J("3")));
    EXPECT_FALSE(dw::column_value(w, w.field("_id"), "_id", J(R"("3")")));
}
