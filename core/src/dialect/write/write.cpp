/*
 * Turns a JSON write command into the SQL statements that carry it out, and holds the pieces that
 * write statements share: bound parameters, checks of values against column types, returned
 * columns and the WHERE clause. Control enters at translate_write, which finds the schema and
 * branches on the command's kind; inserts and updates go to their own builders, while deletes are
 * built here. Values gather in a Binder whose length sets the next placeholder's number, so values
 * have to be added in the order their placeholders are numbered. Returned columns are described
 * twice, as SQL items and as a RowShape, and the two agree only when built from the same backend
 * and column list. A failure travels back as a Result and ends the translation, so a command gives
 * its whole statement list or none.
 */
#include "dialect/write/write.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "dialect/column.hpp"
#include "dialect/select/select.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "types.hpp"

namespace quillet::dialect::write {

namespace {

// The string under `key`, else none.
std::optional<std::string> string_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    // A value of another type counts as missing: {"kind": 5} gives translate_write the kind "",
    // which none of its branches match.
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The value under `key`; null when missing.
Json value_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

// The filter is translated first, so a refused one returns before any SQL text is put together.
// where_part brings its own leading " WHERE ", or nothing when the condition is empty, in which
// case the statement covers the whole table. The alias t must stay in step with the one where_part
// gives the filter's columns.
Result<SqlStmt> translate_delete(Backend backend, const schema::Schema& schema,
                                 const Json& filter) {
    Binder binder(backend);
    auto where = where_part(binder, schema, filter);
    if (!where) return fail(std::move(where.error()));
    SqlStmt stmt;
    const std::string head(backend.delete_with_alias());
    stmt.text = head + tname(backend, schema) + " AS t" + *where;
    stmt.params = binder.take();
    stmt.is_write = true;
    return stmt;
}

// A schema may declare a field named like the present column; a document value for it would be
// written as a second "__present" column, and SQLite keeps the first of two, so the document's
// value would replace the table's key record.
bool writes_present_column(const schema::Schema& schema, const Json& doc) {
    // Without a declared field of that name this is false whatever the document holds, and a null
    // value passes as well.
    if (!doc.is_object() || schema.field(kPresentColumn) == nullptr) return false;
    auto it = doc.find(std::string(kPresentColumn));
    return it != doc.end() && !it->is_null();
}

// Lets a builder of a single statement answer in the list form translate_write returns; an error
// passes through unchanged.
Result<std::vector<SqlStmt>> one(Result<SqlStmt> stmt) {
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<SqlStmt> out;
    out.push_back(std::move(*stmt));
    return out;
}

}  // namespace

// The value is stored before the size is read, so numbering starts at 1: with two values held, the
// next one gets placeholder 3.
std::string Binder::bind(Json value) {
    params_.push_back(std::move(value));
    return backend_.numbered_placeholder(params_.size());
}

// For values whose placeholders are already written into a piece of SQL. Nothing is renumbered
// here, so that piece must have started its count from this binder's size, as condition_of does.
void Binder::append(std::vector<Json> params) {
    for (auto& p : params) params_.push_back(std::move(p));
}

Json bind_value(const schema::Schema& schema, std::string_view field, const Json& value) {
    return value.is_null() ? value : bind_value(schema.field(field), value);
}

// Null comes back as null even for a JSON column, not as the JSON text of null. A null `field`
// means an undeclared name, whose value passes through as it is.
Json bind_value(const schema::FieldDef* field, const Json& value) {
    if (value.is_null() || !field || !field_is_json(*field)) return value;
    // Strict: text with invalid UTF-8 replaced would store a different document.
    try {
        return Json(json_column_text(value));
    } catch (const std::exception&) {
        return Json("");
    }
}

namespace {

// What a column of `kind` keeps, for the refusal.
const char* kept_by(ScalarKind kind, bool integer) {
    switch (kind) {
        case ScalarKind::Text:
            return "字符串";
        case ScalarKind::Number:
            return integer ? "整数" : "数值";
        case ScalarKind::Boolean:
            return "布尔值";
        case ScalarKind::Any:
            break;
    }
    return "标量";
}

// Whether a column of `kind` keeps `value` as it is: a scalar of the column's own type. A text
// column turns a number into its digits, a number column a numeric string into a number, a
// boolean column 1 into true, an integer column cuts a fraction, or the server refuses; each
// would read back as another value than MongoDB stores.
bool keeps(ScalarKind kind, bool integer, const Json& value) {
    switch (kind) {
        case ScalarKind::Text:
            return value.is_string();
        case ScalarKind::Number:
            if (!value.is_number()) return false;
            // For an integer column 3.0 passes, since cutting its fraction changes nothing, while
            // 3.5 and NaN fail the comparison. Values JSON already holds as integers skip the
            // conversion to double, which could not hold large ones exactly.
            return !integer || !value.is_number_float() ||
                   std::trunc(value.get<double>()) == value.get<double>();
        case ScalarKind::Boolean:
            return value.is_boolean();
        case ScalarKind::Any:
            break;
    }
    return true;
}

bool integer_column(const schema::Schema& schema, const schema::FieldDef* field,
                    std::string_view name) {
    // An autoincrement _id counts as an integer column even when the schema does not declare it as
    // a field. For other fields the type word must match exactly, case included.
    if (name == "_id" && schema.id_is_autoincrement()) return true;
    if (!field) return false;
    for (std::string_view word : {"int", "long", "integer", "bigint"})
        if (field->type == word) return true;
    return false;
}

}  // namespace

Result<Json> column_value(const schema::Schema& schema, const schema::FieldDef* field,
                          std::string_view name, const Json& value) {
    // Null and JSON columns leave before the checks below, which concern scalar columns only.
    if (value.is_null() || (field && field_is_json(*field))) return bind_value(field, value);
    const std::string held = field    ? "声明类型 " + (field->type.empty() ? "（无）" : field->type)
                             : name == "_id" ? std::string("未声明类型的 _id 是文本列")
                                             : std::string("未声明的字段");
    const std::string shown = "字段 \"" + std::string(name) + "\" 的 SQL 列只存放";
    // This has to come before keeps, which accepts any value for ScalarKind::Any: an object under
    // an undeclared name would otherwise be bound as if it were a scalar.
    if (value.is_object() || value.is_array())
        return fail(shown + "标量（" + held + "），无法保存" + (value.is_object() ? "对象" : "数组") +
                    "值（MongoDB 原样保存它）：拒绝写入；需要保存时请把该字段声明为 object 或 "
                    "array");
    // Undeclared names other than `_id` have no column of their own kind to judge by.
    const ScalarKind kind = field || name == "_id" ? field_scalar_kind(schema, name)
                                                   : ScalarKind::Any;
    const bool integer = integer_column(schema, field, name);
    // With kind Number and a declared type of "int", 3.0 goes on to be bound and 3.5 is refused
    // here, before any SQL runs.
    if (!keeps(kind, integer, value))
        return fail(shown + kept_by(kind, integer) + "（" + held + "），无法原样保存值 " +
                    compact(value) + "（读回会变成别的值或被服务器拒绝，MongoDB 原样保存它）：拒绝写入");
    return bind_value(field, value);
}

// For callers that hold only the name; an undeclared one reaches the main overload as a null
// field.
Result<Json> column_value(const schema::Schema& schema, std::string_view name, const Json& value) {
    return column_value(schema, schema.field(name), name, value);
}

// _id comes first and the present column last, and the loop skips both names so that a schema
// declaring them does not list them twice. Fields a and _id give _id, a, __present.
std::vector<std::string> returning_cols(const schema::Schema& schema) {
    std::vector<std::string> cols{"_id"};
    for (const auto& [name, def] : schema.fields)
        if (name != "_id" && name != kPresentColumn) cols.push_back(name);
    cols.emplace_back("__present");
    return cols;
}

// The result has the length and order of `cols`, so callers pair the two by index. items_of writes
// these names into the SQL and returning_shape reads rows by them, so both must pass the same
// backend and columns.
std::vector<std::string> returned_names(Backend backend, const std::vector<std::string>& cols) {
    bool cut = false;
    for (const auto& c : cols) cut = cut || backend.cuts_identifier(c);
    if (!cut) return cols;
    // The names that fit are kept (the present list's first among them); a cut one takes an
    // alias no other returned name holds.
    select::AliasSet aliases;
    // Reserving needs its own pass: a name that fits may stand after a cut one in the list, and
    // the alias taken for the cut one must avoid it too.
    for (const auto& c : cols)
        if (!backend.cuts_identifier(c)) aliases.reserve(c);
    std::vector<std::string> out;
    out.reserve(cols.size());
    for (const auto& c : cols) out.push_back(backend.cuts_identifier(c) ? aliases.take(c) : c);
    return out;
}

namespace {

// "{prefix}col AS alias, …" of the returned columns, `value_of(name, column)` giving each one's
// value from its column (the alias only where the value is not the column itself, or the backend
// would cut its name).
template <class ValueOf>
std::string items_of(Backend backend, std::string_view prefix,
                     const std::vector<std::string>& cols, ValueOf value_of) {
    const std::vector<std::string> names = returned_names(backend, cols);
    std::string out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) out += ", ";
        const std::string column = std::string(prefix) + backend.quote_ident(cols[i]);
        const std::string value = value_of(cols[i], column);
        out += value;
        // The comparison is on the text, so a `value_of` that returns the column untouched adds no
        // alias, while one that wraps it gets the name the row shape looks for.
        if (value != column || names[i] != cols[i]) out += " AS " + backend.quote_ident(names[i]);
    }
    return out;
}

}  // namespace

std::string returned_items(Backend backend, std::string_view prefix,
                           const std::vector<std::string>& cols) {
    // The prefix goes straight in front of the quoted name, so it must carry its own dot, as in
    // "t.".
    return items_of(backend, prefix, cols,
                    [](const std::string&, const std::string& column) { return column; });
}

std::string returning_items(Backend backend, const schema::Schema& schema,
                            const std::vector<std::string>& cols) {
    return items_of(backend, "", cols, [&](const std::string& name, const std::string& column) {
        // Columns of kind Any are wrapped like number columns, since they may hold numbers too.
        // JSON columns and the present column are returned bare.
        const ScalarKind kind = field_scalar_kind(schema, name);
        const bool number = name != kPresentColumn && !field_is_json(schema, name) &&
                            (kind == ScalarKind::Number || kind == ScalarKind::Any);
        return number ? backend.returned_value(column) : column;
    });
}

RowShape returning_shape(Backend backend, const schema::Schema& schema,
                         const std::vector<std::string>& cols) {
    // The reading side of returning_items and returned_items: it asks for the names again instead
    // of receiving them, which works because the same inputs give the same names.
    const std::vector<std::string> names = returned_names(backend, cols);
    RowShape shape;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::string& c = cols[i];
        // The present column is not a document field; it is named apart in shape.present below.
        if (c == "__present") continue;
        RowCol col = RowCol::scalar(names[i], {c});
        if (field_is_json(schema, c))
            col.is_json = true;
        else
            col.is_bool = field_is_bool(schema, c);
        shape.columns.push_back(std::move(col));
    }
    shape.present = "__present";
    return shape;
}

RowShape returning_shape(const schema::Schema& schema, const std::vector<std::string>& cols) {
    // Applies MySQL's rule for cutting names, so it fits another backend's statement only where
    // both give the same returned names.
    return returning_shape(Backend::MySql, schema, cols);
}

std::string tname(Backend backend, const schema::Schema& schema) {
    std::optional<std::string_view> ns;
    // An empty namespace counts as none, so the table name is not qualified with an empty
    // identifier.
    if (schema.ns && !schema.ns->empty()) ns = *schema.ns;
    return backend.qualified_table(ns, schema.collection);
}

filter::ColumnResolver col_map(const schema::Schema& schema) {
    // The schema is captured by reference, so the resolver must not outlive it.
    return [&schema](std::string_view key) -> std::optional<ColumnRef> {
        return table_column_ref(schema, key);
    };
}

// Keys a and b give ",a,b,", and no keys give ",,". With a comma on both sides, a search for ",a,"
// cannot match inside a longer key such as ab. The keys are not sorted here, so the caller must
// pass them in order.
std::string present_list(const std::vector<std::string>& sorted_keys) {
    std::string out = ",";
    for (const auto& k : sorted_keys) out += k + ",";
    if (sorted_keys.empty()) out += ",";
    return out;
}

std::string reserved_present_key() {
    return "字段名 __present 是 SQL "
           "表记录文档键集合的保留列，不能作为文档字段写入（拒绝覆盖键集合）";
}

std::vector<std::vector<std::string>> unique_keys(const schema::Schema& schema) {
    auto out = schema.unique_indexes();
    // Drops only the index on _id alone; a compound one that includes _id stays.
    std::erase(out, std::vector<std::string>{"_id"});
    return out;
}

bool recorded_key(const schema::Schema& schema, std::string_view key) {
    return key == "_id" || schema.field(key) != nullptr;
}

Result<std::string> condition_of(Binder& binder, const schema::Schema& schema, const Json& filter,
                                 const std::string& alias) {
    // The number of values already bound is the filter's starting count, so its placeholders
    // follow on from them. Nothing else may be bound before the append below, or the numbers and
    // values would shift apart. On failure the binder is left as it was.
    std::size_t counter = binder.size();
    const filter::Ctx ctx{alias, col_map(schema), counter, nullptr, nullptr, binder.backend()};
    auto clause = ctx.root(filter);
    if (!clause) return fail(std::move(clause.error()));
    binder.append(std::move(clause->params));
    return std::move(clause->sql);
}

Result<std::string> where_part(Binder& binder, const schema::Schema& schema, const Json& filter) {
    auto condition = condition_of(binder, schema, filter, "t");
    // An error and an empty condition both return as they are, the latter so that no bare WHERE is
    // written. The fixed alias means the statement must name its table AS t.
    if (!condition || condition->empty()) return condition;
    return " WHERE " + *condition;
}

Result<std::vector<SqlStmt>> translate_write(Backend backend, const Json& cmd,
                                             const schema::registry::Registry& registry) {
    const std::string kind = string_at(cmd, "kind").value_or("");
    const std::string collection = string_at(cmd, "collection").value_or("");
    const std::string source = string_at(cmd, "source").value_or("default");
    // Kept optional, unlike the strings above, so that an absent namespace can be told from an
    // empty one.
    const auto ns = string_at(cmd, "namespace");

    // The command's namespace wins over the located schema's. Copied only where it differs: a
    // wide table's schema is as large as the widest write.
    std::optional<schema::Schema> copy;
    // The result is a pointer that may lead into `copy`, so `copy` has to live as long as `schema`
    // is used. The lookup runs before the kind is examined, so an unknown kind on a collection
    // that cannot be located reports the lookup's error.
    auto located = statement_schema(backend, registry, source, ns, collection, copy);
    if (!located) return fail(std::move(located.error()));
    const schema::Schema& schema = **located;

    if (kind == "insertOne") {
        const Json doc = value_at(cmd, "doc");
        if (writes_present_column(schema, doc)) return fail(reserved_present_key());
        return one(insert::build_insert(backend, schema, doc));
    }
    if (kind == "insertMany") {
        const Json docs = value_at(cmd, "docs");
        if (!docs.is_array() || docs.empty()) return fail("insertMany 无文档");
        for (const Json& doc : docs)
            if (writes_present_column(schema, doc)) return fail(reserved_present_key());
        const Json upsert = value_at(cmd, "upsertById");
        // Anything but a JSON true, such as 1 or "true", leaves this a plain insert.
        const bool upsert_by_id = upsert.is_boolean() && upsert.get<bool>();
        const auto list = docs.get<std::vector<Json>>();
        // Built before the removal although it runs after it, so a document the builder refuses
        // ends the command first.
        auto insert = insert::build_insert_many(backend, schema, list);
        if (!insert) return fail(std::move(insert.error()));
        std::vector<SqlStmt> out;
        // A replace by id removes the old rows first, then inserts the documents whole.
        const bool any_id = std::any_of(list.begin(), list.end(), [](const Json& d) {
            // A null _id counts as none, so a batch holding only such documents gets no DELETE.
            return d.is_object() && d.contains("_id") && !d.at("_id").is_null();
        });
        if (upsert_by_id && any_id) {
            auto removal = insert::delete_by_ids(backend, schema, list);
            if (!removal) return fail(std::move(removal.error()));
            out.push_back(std::move(*removal));
        }
        // The insert must stay last, since a removal after it would delete the rows just written.
        // With upsertById true, [{"_id": 1}, {"a": 2}] gives a DELETE and then an INSERT; [{"a":
        // 2}] gives the INSERT alone.
        out.push_back(std::move(*insert));
        return out;
    }
    if (kind == "updateMany")
        return update::translate_update_many(backend, schema, value_at(cmd, "filter"),
                                             value_at(cmd, "update"));
    if (kind == "deleteMany")
        return one(translate_delete(backend, schema, value_at(cmd, "filter")));
    if (kind == "findOneAndUpdate")
        return update::translate_find_one_and_update(backend, schema, value_at(cmd, "filter"),
                                                     value_at(cmd, "update"),
                                                     value_at(cmd, "options"));
    return fail("translate: 未支持的命令 kind = " + kind);
}

}  // namespace quillet::dialect::write
