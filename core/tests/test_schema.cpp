// Core pieces of the schema registry that the Python surface does not reach: the lookup for
// command documents, the location index under re-registration, the normalised records themselves,
// and the text helpers behind the messages.
#include <gtest/gtest.h>

#include <string>

#include "datasource.hpp"
#include "dialect/backend.hpp"
#include "schema/registry.hpp"
#include "types.hpp"
#include "unicode_lower.hpp"

using namespace quillet;
using quillet::schema::registry::Registry;

namespace {

// The name is assigned last, so it replaces a name that extra may contain.
Json defn(std::string name, Json extra = Json::object()) {
    Json d = std::move(extra);
    d["name"] = std::move(name);
    return d;
}

// A failed ASSERT leaves only this helper; the calling test carries on with the registry as it is.
void must_register(Registry& r, const Json& d) {
    auto ok = r.register_schema(d);
    ASSERT_TRUE(ok) << ok.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// get_for_command

TEST(GetForCommand, ExactLocationWins) {
    Registry r;
    // Both models use the collection orders. A location is the source, the namespace and the
    // collection together, so the different namespaces keep the second registration from
    // conflicting.
    must_register(r, defn("A", {{"collection", "orders"}, {"namespace", "t1"}}));
    must_register(r, defn("B", {{"collection", "orders"}, {"namespace", "t2"}}));
    auto s = r.get_for_command("default", "t2", "orders");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->name, "B");
}

TEST(GetForCommand, SingleCandidateServesAnyNamespace) {
    Registry r;
    // The archive twin that comes with Order lives in orders_deleted, so it is no second candidate
    // for orders.
    must_register(r, defn("Order", {{"collection", "orders"}}));
    // A foreign, an empty and an absent namespace all miss the exact location or equal the
    // schema's own, and each must end at the only schema over the collection.
    for (std::optional<std::string_view> ns :
         {std::optional<std::string_view>("tenant_9"), std::optional<std::string_view>(""),
          std::optional<std::string_view>()}) {
        auto s = r.get_for_command("default", ns, "orders");
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ((*s)->name, "Order");
    }
}

TEST(GetForCommand, SingleNamespacedCandidateServesOtherNamespaces) {
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}, {"namespace", "t1"}}));
    // The sole candidate is used although it is bound to t1 and the command asks for t7. Commands
    // are looser here than get_by_location, which needs the exact namespace.
    auto s = r.get_for_command("default", "t7", "orders");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->name, "Order");
    auto none = r.get_for_command("default", std::nullopt, "orders");
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->name, "Order");
}

TEST(GetForCommand, SeveralCandidatesPickTheStructuralOne) {
    Registry r;
    // Base has no namespace, which makes it the structural declaration that unknown tenants fall
    // back to.
    must_register(r, defn("Base", {{"collection", "orders"}}));
    must_register(r, defn("A", {{"collection", "orders"}, {"namespace", "t1"}}));
    must_register(r, defn("Z", {{"collection", "orders"}, {"namespace", "t2"}}));
    auto s = r.get_for_command("default", "t9", "orders");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->name, "Base");
    // The exact match is tried before the fallback, so t1 gets A even though Base would also
    // serve.
    auto t1 = r.get_for_command("default", "t1", "orders");
    ASSERT_TRUE(t1);
    EXPECT_EQ((*t1)->name, "A");
}

TEST(GetForCommand, SeveralNamespacedCandidatesFail) {
    Registry r;
    must_register(r, defn("A", {{"collection", "orders"}, {"namespace", "a"}}));
    must_register(r, defn("B", {{"collection", "orders"}, {"namespace", "b"}}));
    // Neither candidate is free of a namespace, so nothing marks one of them as the structural
    // declaration, and the lookup must fail instead of picking one by order.
    auto s = r.get_for_command("default", "c", "orders");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "命令定位 (default, Some(\"c\"), orders) 存在多个结构 schema（多租户 override "
              "需唯一的 (source, collection) 结构声明）");
    // An absent namespace is no way round the ambiguity; the message shows it as None, not as Some
    // with a text.
    auto none = r.get_for_command("default", std::nullopt, "orders");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "命令定位 (default, None, orders) 存在多个结构 schema（多租户 override "
              "需唯一的 (source, collection) 结构声明）");
    // An empty namespace shows as an empty text here, unlike in the not-located message.
    auto empty = r.get_for_command("default", "", "orders");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(),
              "命令定位 (default, Some(\"\"), orders) 存在多个结构 schema（多租户 override "
              "需唯一的 (source, collection) 结构声明）");
}

TEST(GetForCommand, NoCandidateGivesTheNotLocatedMessage) {
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}, {"datasource", "main"}}));
    // Only the namespace is relaxed by the fallback, never the source: Order belongs to main, so a
    // command for default finds no candidate at all.
    auto s = r.get_for_command("default", "t1", "orders");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Schema 未定位（source = default, namespace = Some(\"t1\"), collection = orders）");
    auto e = r.get_for_command("other", "", "orders");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Schema 未定位（source = other, namespace = None, collection = orders）");
    // With the right source the same collection is found, which shows that the failures above come
    // from the source.
    auto ok = r.get_for_command("main", std::nullopt, "orders");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)->name, "Order");
}

TEST(GetForCommand, ArchiveTwinIsFoundByItsCollection) {
    Registry r;
    must_register(
        r, defn("Order", {{"collection", "orders"}, {"datasource", "pg"}, {"namespace", "s1"}}));
    // The twin takes over the datasource and the namespace of its model and adds _deleted to the
    // collection, so this is an exact hit on (pg, s1, orders_deleted).
    auto s = r.get_for_command("pg", "s1", "orders_deleted");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->name, "OrderDeleted");
    EXPECT_TRUE((*s)->is_archive);
}

// ---------------------------------------------------------------------------------------------
// get_by_location and the location index

TEST(Location, NamespaceEmptyEqualsAbsent) {
    Registry r;
    // The empty namespace is stored as none, and lookups treat it the same way, so both spellings
    // below reach one entry.
    must_register(r, defn("Order", {{"collection", "orders"}, {"namespace", ""}}));
    EXPECT_TRUE(r.get_by_location("default", "", "orders"));
    EXPECT_TRUE(r.get_by_location("default", std::nullopt, "orders"));
    // A single candidate is not enough here: this lookup has no fallback, unlike get_for_command.
    auto miss = r.get_by_location("default", "x", "orders");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error(),
              "Schema 未定位（source = default, namespace = Some(\"x\"), collection = orders）");
}

TEST(Location, NamespaceIsQuotedWithEscapes) {
    Registry r;
    // The namespace holds a quote, a backslash and a line feed. All three are escaped in the
    // message, so it stays on one line and the end of the quoted text remains clear.
    auto miss = r.get_by_location("default", "a\"b\\c\n", "t");
    ASSERT_FALSE(miss);
    EXPECT_EQ(
        miss.error(),
        "Schema 未定位（source = default, namespace = Some(\"a\\\"b\\\\c\\n\"), collection = t）");
}

TEST(Location, ReRegistrationMovesTheLocation) {
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}}));
    // The same name replaces the earlier record, so both its old location and that of its old twin
    // have to leave the index. If orders_deleted stayed taken, Legacy could not be registered
    // next, because its own twin needs it.
    must_register(r, defn("Order", {{"collection", "orders_v2"}}));
    // The old collection is free again, for another name.
    must_register(r, defn("Legacy", {{"collection", "orders"}}));
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders"))->name, "Legacy");
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders_v2"))->name, "Order");
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders_v2_deleted"))->name,
              "OrderDeleted");
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders_deleted"))->name,
              "LegacyDeleted");
}

TEST(Location, ModelMayTakeOverItsOldTwinsCollection) {
    // Judged as the registry will be after the call: the old OrderDeleted is replaced by the new
    // twin over orders_deleted_deleted, so orders_deleted is free for Order.
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}}));
    // After the first call Order holds orders and its twin holds orders_deleted. The second call
    // moves Order to orders_deleted and the twin to orders_deleted_deleted, so a check against the
    // state before the call would report a false conflict.
    must_register(r, defn("Order", {{"collection", "orders_deleted"}}));
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders_deleted"))->name, "Order");
    EXPECT_EQ((*r.get_by_location("default", std::nullopt, "orders_deleted_deleted"))->name,
              "OrderDeleted");
    // The model's first collection must be vacated as well; nothing else was registered there.
    EXPECT_FALSE(r.get_by_location("default", std::nullopt, "orders"));
}

TEST(Location, ClearEmptiesTheIndex) {
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}}));
    r.clear();
    EXPECT_FALSE(r.get_for_command("default", std::nullopt, "orders"));
    // This registration is the real check: it would fail with a conflict if the index still held
    // orders after clear.
    must_register(r, defn("Other", {{"collection", "orders"}}));
}

// ---------------------------------------------------------------------------------------------
// Atomic registration

TEST(Atomic, TwinConflictInsertsNothing) {
    Registry r;
    // An archive gets no twin of its own, so Taken blocks exactly one location: the one that
    // Order's twin will need. Order's own collection stays free, and the call fails only at the
    // second step.
    must_register(r, defn("Taken", {{"collection", "orders_deleted"}, {"_isArchive", true}}));
    auto before = r.list();
    auto ok = r.register_schema(defn("Order", {{"collection", "orders"}}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(),
              "定位三元组冲突: (default, None, orders_deleted) 已被 schema `Taken`（collection = "
              "orders_deleted）占用");
    // Order itself had no conflict, yet it must not remain without its twin: both are inserted or
    // neither is.
    EXPECT_FALSE(r.has("Order"));
    EXPECT_FALSE(r.has("OrderDeleted"));
    EXPECT_EQ(r.list(), before);
    // The index holds nothing of the failed call: orders is still free.
    must_register(r, defn("Other", {{"collection", "orders"}, {"_isArchive", true}}));
}

TEST(Atomic, FailedReRegistrationKeepsTheOldSchemas) {
    Registry r;
    // The prefix marks the old record; finding it after the failed call proves that the record was
    // not replaced.
    must_register(r, defn("Order", {{"collection", "orders"}, {"idPrefix", "o_"}}));
    must_register(r, defn("Busy", {{"collection", "busy"}}));
    // Order tries to move onto busy_deleted, which the twin of Busy already holds.
    auto ok = r.register_schema(defn("Order", {{"collection", "busy_deleted"}}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(
        ok.error(),
        "定位三元组冲突: (default, None, busy_deleted) 已被 schema `BusyDeleted`（collection = "
        "busy_deleted）占用");
    EXPECT_EQ((*r.get("Order"))->collection, "orders");
    EXPECT_EQ((*r.get("Order"))->id_prefix, "o_");
    EXPECT_EQ((*r.get("OrderDeleted"))->collection, "orders_deleted");
    // Four schemas are Order, Busy and their two twins: the failed call neither added nor removed
    // one.
    EXPECT_EQ(r.list().size(), 4u);
}

TEST(Atomic, ArchiveNamedModelIsJudgedAgainstTheOldTwin) {
    // No twin is registered for an archive, so the old twin of another name still counts.
    Registry r;
    must_register(r, defn("Order", {{"collection", "orders"}}));
    // Registering Trash replaces nothing that belongs to Order, so OrderDeleted keeps its place.
    // This is the opposite of a model taking the collection of its own old twin, where the twin
    // moves away in the same call.
    auto ok =
        r.register_schema(defn("Trash", {{"collection", "orders_deleted"}, {"_isArchive", 1}}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(
        ok.error(),
        "定位三元组冲突: (default, None, orders_deleted) 已被 schema `OrderDeleted`（collection = "
        "orders_deleted）占用");
}

TEST(Atomic, ModelConflictIsReportedBeforeTwinConflict) {
    Registry r;
    // Both locations that C needs are taken, x by A and x_deleted by B, so the error text reveals
    // which of them is checked first.
    must_register(r, defn("A", {{"collection", "x"}, {"_isArchive", true}}));
    must_register(r, defn("B", {{"collection", "x_deleted"}, {"_isArchive", true}}));
    auto ok = r.register_schema(defn("C", {{"collection", "x"}}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(),
              "定位三元组冲突: (default, None, x) 已被 schema `A`（collection = x）占用");
}

// ---------------------------------------------------------------------------------------------
// The records

TEST(Records, ArchiveTwinCarriesRulesAndLocation) {
    Registry r;
    // The definition mixes what the twin must take over, such as rules and location, with what it
    // must drop or override: the id prefix, the relations, the id strategy, the timestamps setting
    // and the type of deletedAt.
    must_register(r, defn("Order", {{"collection", "orders"},
                                    {"datasource", "main"},
                                    {"namespace", "t1"},
                                    {"read", {"admin", "creator"}},
                                    {"write", Json::array()},
                                    {"timestamps", false},
                                    {"idPrefix", "o_"},
                                    {"relations", {{"items", {{"model", "Item"}}}}},
                                    {"fields",
                                     {{"_id", {{"type", "int"}, {"strategy", "autoincrement"}}},
                                      {"deletedAt", "string"}}}}));
    const auto& order = **r.get("Order");
    EXPECT_FALSE(order.is_archive);
    EXPECT_TRUE(order.id_is_autoincrement());
    EXPECT_FALSE(order.fields.contains("createdAt"));
    const auto& twin = **r.get("OrderDeleted");
    EXPECT_TRUE(twin.is_archive);
    EXPECT_EQ(twin.collection, "orders_deleted");
    EXPECT_EQ(twin.datasource, std::optional<std::string>("main"));
    EXPECT_EQ(twin.ns, std::optional<std::string>("t1"));
    EXPECT_EQ(twin.id_prefix, "");
    EXPECT_EQ(twin.read, (std::optional<std::vector<std::string>>{{"admin", "creator"}}));
    // An empty write list has to stay an empty list in the twin; turned into an absent one it
    // would read as no rule at all.
    EXPECT_EQ(twin.write, (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
    // The twin keeps the type of _id but not its strategy, so it does not generate numbers of its
    // own.
    EXPECT_FALSE(twin.id_is_autoincrement());
    // Order declares deletedAt as a string, and the twin's number type wins over that declaration.
    EXPECT_EQ(twin.fields.at("deletedAt").type, "number");
    EXPECT_EQ(twin.fields.at("_id").type, "int");
    // The setting timestamps false is not passed on, so the twin falls back to the default and has
    // createdAt although its model does not.
    EXPECT_TRUE(twin.timestamps);
    EXPECT_TRUE(twin.fields.contains("createdAt"));
    EXPECT_TRUE(twin.relations.empty());
}

TEST(Records, ArchiveDefinitionShape) {
    // The values 5 and 3 are not valid for indexes and namespace. They are copied as they stand,
    // because archive_defn only rewrites the definition; normalising the values is left to
    // build_schema.
    Json d = defn("Order", {{"fields", {{"_id", "string"}}}, {"indexes", 5}, {"namespace", 3}});
    Json a = schema::registry::archive_defn(d, "Order", "orders");
    EXPECT_EQ(a, Json::parse(R"({"name":"OrderDeleted","collection":"orders_deleted","idPrefix":"",
        "_isArchive":true,"fields":{"_id":"string","deletedAt":{"type":"number"}},
        "indexes":5,"namespace":3})"));
    // Absent indexes are written as an empty array, while an absent datasource or rule list stays
    // absent and gets no null.
    Json b = schema::registry::archive_defn(defn("X"), "X", "X");
    EXPECT_EQ(b["indexes"], Json::array());
    EXPECT_FALSE(b.contains("datasource"));
    EXPECT_FALSE(b.contains("read"));
}

TEST(Records, DefaultsOfAMinimalDefinition) {
    auto s = schema::registry::build_schema(Json{{"name", "M"}}, "M", "m");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "M");
    EXPECT_EQ(s->collection, "m");
    EXPECT_TRUE(s->timestamps);
    // The definition has no fields, so the two are the timestamps that are added by default:
    // createdAt and updatedAt.
    ASSERT_EQ(s->fields.size(), 2u);
    EXPECT_EQ(s->fields.at("createdAt").type, "number");
    EXPECT_FALSE(s->fields.at("createdAt").required);
    EXPECT_FALSE(s->fields.at("createdAt").default_value);
    EXPECT_TRUE(s->relations.empty());
    EXPECT_TRUE(s->computes.empty());
    EXPECT_EQ(s->id_prefix, "");
    // No rule list means an absent optional, which is different from an empty list.
    EXPECT_FALSE(s->read);
    EXPECT_FALSE(s->write);
    EXPECT_EQ(s->indexes, Json::array());
    EXPECT_FALSE(s->datasource);
    EXPECT_FALSE(s->ns);
    // The datasource itself stays unset in the record; the name default is supplied only when it
    // is asked for.
    EXPECT_EQ(s->source_name(), "default");
    EXPECT_FALSE(s->id_is_autoincrement());
}

TEST(Records, RelationAndComputeMembers) {
    // Several members have the wrong kind on purpose: a string for a relation, numbers for a model
    // and a compute, a number inside depends. None of them may fail the build; each falls back to
    // a default.
    auto s = schema::registry::build_schema(Json::parse(R"({
        "relations": {"lessons": {"model": "Lesson", "type": "one", "localField": "cid",
                                  "foreignField": "courseId", "read": ["a"]},
                      "bare": "x", "odd": {"model": 5, "type": "", "localField": ""}},
        "computes": {"b": {"fn": 1, "fnRef": "calc", "depends": ["x", 2, "y"], "type": "int"},
                     "a": {"agg": {"$sum": "lessons.duration"}, "read": []},
                     "c": 7}})"),
                                            "C", "c");
    ASSERT_TRUE(s) << s.error();
    const auto& l = s->relations.at("lessons");
    EXPECT_EQ(l.target, "Lesson");
    EXPECT_TRUE(l.is_one());
    EXPECT_EQ(l.local_field, "cid");
    EXPECT_EQ(l.foreign_field, "courseId");
    EXPECT_EQ(l.read, (std::optional<std::vector<std::string>>{{"a"}}));
    // A relation that is not an object is still recorded, with an empty target, kind many and its
    // own name as the foreign field.
    const auto& bare = s->relations.at("bare");
    EXPECT_EQ(bare.target, "");
    EXPECT_EQ(bare.kind, "many");
    EXPECT_EQ(bare.foreign_field, "bare");
    // Values of the wrong kind and empty texts count as absent: model 5 gives an empty target,
    // type "" gives many, and localField "" gives _id.
    const auto& odd = s->relations.at("odd");
    EXPECT_EQ(odd.target, "");
    EXPECT_EQ(odd.kind, "many");
    EXPECT_EQ(odd.local_field, "_id");

    std::vector<std::string> order;
    for (const auto& [name, c] : s->computes) order.push_back(name);
    // The definition lists b, a, c, but iteration is by name, so the order of the text cannot be
    // relied on.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    const auto& b = s->computes.at("b");
    EXPECT_TRUE(b.fn);
    EXPECT_FALSE(b.async_fn);
    EXPECT_EQ(b.fn_ref, std::optional<std::string>("calc"));
    EXPECT_EQ(b.fn_ref_or("b"), "calc");
    // Entries that are not strings are dropped and the others keep their order: "x", 2, "y"
    // becomes x, y.
    EXPECT_EQ(b.depends, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(b.type, "int");
    const auto& a = s->computes.at("a");
    EXPECT_EQ(a.agg, std::optional<Json>(Json{{"$sum", "lessons.duration"}}));
    EXPECT_EQ(a.type, "any");
    EXPECT_EQ(a.read, (std::optional<std::vector<std::string>>{std::vector<std::string>{}}));
    // The argument is only the fallback: a has no fnRef and gets the name passed in, while b above
    // returned its own calc.
    EXPECT_EQ(a.fn_ref_or("a"), "a");
    // The definition of c is the number 7, which gives a compute without any members and not an
    // error.
    const auto& c = s->computes.at("c");
    EXPECT_FALSE(c.fn);
    EXPECT_FALSE(c.agg);
    EXPECT_TRUE(c.depends.empty());
}

TEST(Records, FieldMembers) {
    auto f = schema::definition::normalize_fields(Json::parse(R"({
        "a": {"type": "int", "default": null, "required": 1},
        "b": {"type": 3, "default": 0, "required": true, "fields": {}, "read": null, "write": []},
        "c": {"fields": 0, "strategy": false},
        "d": {"fields": []}})"),
                                                  "M");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->at("a").type, "int");
    // A null default is the same as no default, whereas the 0 of field b is a real one and must be
    // kept.
    EXPECT_FALSE(f->at("a").default_value);
    // Only the boolean true makes a field required; the number 1 does not.
    EXPECT_FALSE(f->at("a").required);
    EXPECT_EQ(f->at("b").type, "");
    EXPECT_EQ(f->at("b").default_value, std::optional<Json>(Json(0)));
    EXPECT_TRUE(f->at("b").required);
    // An empty object and an empty array both survive as nested fields, but the number 0 in field
    // c is treated as absent.
    EXPECT_EQ(f->at("b").fields, std::optional<Json>(Json::object()));
    EXPECT_FALSE(f->at("b").read);
    EXPECT_TRUE(f->at("b").write && f->at("b").write->empty());
    EXPECT_FALSE(f->at("c").fields);
    EXPECT_FALSE(f->at("c").strategy);
    EXPECT_EQ(f->at("d").fields, std::optional<Json>(Json::array()));
    // A null in place of the field table is accepted and gives an empty one.
    EXPECT_TRUE(schema::definition::normalize_fields(nullptr, "M")->empty());
}

TEST(Records, GetDefaultIsExact) {
    EXPECT_EQ(types::get_default("int"), Json(0));
    // The kind is checked and not the value, because Json treats 0 and 0.0 as equal and a
    // comparison could not tell them apart.
    EXPECT_TRUE(types::get_default("float").is_number_integer());
    EXPECT_EQ(types::get_default("double"), Json(0));
    EXPECT_EQ(types::get_default("long"), Json(0));
    EXPECT_EQ(types::get_default("string"), Json(""));
    EXPECT_EQ(types::get_default("boolean"), Json(false));
    EXPECT_EQ(types::get_default("array"), Json::array());
    EXPECT_EQ(types::get_default("object"), Json::object());
    // The match is exact: other cases and related words such as number or bool have no default and
    // give null.
    for (const char* w : {"number", "bool", "", "Int", "STRING", "date"}) {
        EXPECT_TRUE(types::get_default(w).is_null()) << w;
    }
}

// ---------------------------------------------------------------------------------------------
// Scale: ten thousand models and their archive twins register and stay reachable by location.
// How the cost grows with the number of models is measured in bench/ (case "scaling").

TEST(Scale, TenThousandModelsRegister) {
    Registry r;
    for (int i = 0; i < 10000; ++i) {
        // No collection is given, so each model uses its name as its collection, and its twin uses
        // the name plus _deleted.
        auto name = "M" + std::to_string(i);
        auto ok = r.register_schema(Json{{"name", name}, {"fields", {{"a", "string"}}}});
        ASSERT_TRUE(ok) << ok.error();
    }
    // Ten thousand models with one twin each make twenty thousand entries.
    EXPECT_EQ(r.list().size(), 20000u);
    // The namespace x is not declared anywhere, so this goes past the exact match and also covers
    // the single-candidate fallback at this size.
    auto s = r.get_for_command("default", "x", "M9999_deleted");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->name, "M9999Deleted");
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(Text, DebugQuoted) {
    using schema::registry::debug_quoted;
    EXPECT_EQ(debug_quoted("hours"), "\"hours\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quoted("\n\t\r"), "\"\\n\\t\\r\"");
    // The length is passed explicitly because the text starts with a zero byte, and a constructor
    // reading up to the terminator would give an empty string. Control characters without a short
    // escape appear in hex without leading zeros.
    EXPECT_EQ(debug_quoted(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
    // The two bytes are the UTF-8 form of one control character, so the text must be decoded
    // before escaping; going byte by byte would give two escapes.
    EXPECT_EQ(debug_quoted("\xc2\x85"), "\"\\u{85}\"");
    // Printable characters outside ASCII stay readable and are not escaped.
    EXPECT_EQ(debug_quoted("时"), "\"时\"");
}

TEST(Text, UnicodeLower) {
    EXPECT_EQ(text::to_lower("MySQL"), "mysql");
    EXPECT_EQ(text::to_lower("ORACLÉ"), "oraclé");
    EXPECT_EQ(text::to_lower("İ"), "i\xcc\x87");
    // Sigma depends on its position: at the end of a word it takes the final form, elsewhere the
    // ordinary one. The next three cases cover the end of each word, a lone sigma with no letter
    // before it, and one between letters.
    EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(text::to_lower("ΟΔΟΣ ΑΣ"), "οδος ας");
    EXPECT_EQ(text::to_lower("Σ"), "σ");
    EXPECT_EQ(text::to_lower("ΑΣΑ"), "ασα");
    EXPECT_EQ(text::to_lower("ǅ"), "ǆ");
    // A byte that is not valid UTF-8 passes through unchanged and the text after it is still
    // lowered. The literal is split because A is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(text::to_lower("\xff"
                             "A"),
              "\xff"
              "a");
}

TEST(Text, BackendParse) {
    using dialect::Backend;
    // Case is ignored, and pg is accepted as a short form of the same backend as PostgreSQL.
    EXPECT_EQ(*Backend::parse("MYSQL"), Backend::MySql);
    EXPECT_EQ(*Backend::parse("pg"), Backend::Postgres);
    EXPECT_EQ(*Backend::parse("PostgreSQL"), Backend::Postgres);
    EXPECT_EQ(*Backend::parse("SQLite"), Backend::Sqlite);
    EXPECT_EQ(Backend::parse("Oracle").error(), "不支持的后端: Oracle");
    // Spaces are not trimmed, so a leading one makes the name unknown, and the message repeats the
    // input exactly as given.
    EXPECT_EQ(Backend::parse(" mysql").error(), "不支持的后端:  mysql");
    EXPECT_EQ(Backend::parse("").error(), "不支持的后端: ");
    EXPECT_EQ(Backend(Backend::Postgres).as_str(), "postgres");
}

TEST(Text, DataSourceKinds) {
    using datasource::DataSource;
    EXPECT_TRUE(DataSource::from_kind("MongoDB")->is_mongo());
    EXPECT_EQ(DataSource::from_kind("PG")->as_str(), "postgres");
    // Here the message shows the lowered name, unlike Backend::parse, which repeats the caller's
    // spelling.
    EXPECT_EQ(DataSource::from_kind("Oracle").error(), "不支持的后端: oracle");
    EXPECT_EQ(DataSource::from_kind("ORACLÉ").error(), "不支持的后端: oraclé");
    datasource::DataSourceConfig cfg;
    cfg.register_source("a", DataSource::mongo());
    cfg.register_source("b", *DataSource::from_kind("mysql"));
    // Registering a second time under a replaces the value in its old position: two entries
    // remain, and a is still the first.
    cfg.register_source("a", *DataSource::from_kind("sqlite"));
    ASSERT_EQ(cfg.entries.size(), 2u);
    EXPECT_EQ(cfg.entries[0].first, "a");
    EXPECT_EQ(cfg.entries[0].second.as_str(), "sqlite");
    // A schema without a datasource resolves to mongo even though no entry holds it any longer, so
    // this default does not come from the entries.
    EXPECT_EQ(cfg.resolve(std::nullopt)->as_str(), "mongo");
    // Source names are compared with their case, so A does not find the entry a.
    EXPECT_EQ(cfg.resolve("A").error(), "schema 绑定的数据源未在配置中声明: A");
}

TEST(Records, AbsentAndEmptyRuleListsDiffer) {
    auto s = schema::registry::build_schema(Json::parse(R"({
        "read": [], "write": null,
        "fields": {"a": {"read": ["x", "y"], "write": []}, "b": {"read": null}},
        "relations": {"r": {"read": []}, "q": {}},
        "computes": {"c": {"read": []}, "d": {}}})"),
                                            "R", "r");
    ASSERT_TRUE(s) << s.error();
    // Throughout this test [] must give a present but empty list, while null and a missing key
    // give no list. The two must not be merged, or a rule that lists nobody would look like no
    // rule.
    ASSERT_TRUE(s->read);
    EXPECT_TRUE(s->read->empty());
    EXPECT_FALSE(s->write);
    EXPECT_EQ(s->fields.at("a").read, (std::optional<std::vector<std::string>>{{"x", "y"}}));
    EXPECT_TRUE(s->fields.at("a").write && s->fields.at("a").write->empty());
    EXPECT_FALSE(s->fields.at("b").read);
    EXPECT_TRUE(s->relations.at("r").read && s->relations.at("r").read->empty());
    EXPECT_FALSE(s->relations.at("q").read);
    EXPECT_TRUE(s->computes.at("c").read && s->computes.at("c").read->empty());
    EXPECT_FALSE(s->computes.at("d").read);
}

TEST(Records, TimestampForms) {
    // Units as text, an empty definition, null and true all switch the timestamps on; below, false
    // switches them off.
    for (const char* form : {R"({"timestamps": "ms"})", R"({"timestamps": "s"})", R"({})",
                             R"({"timestamps": null})", R"({"timestamps": true})"}) {
        auto s = schema::registry::build_schema(Json::parse(form), "T", "t");
        ASSERT_TRUE(s) << form;
        EXPECT_TRUE(s->timestamps) << form;
        EXPECT_TRUE(s->fields.contains("createdAt") && s->fields.contains("updatedAt")) << form;
    }
    auto off = schema::registry::build_schema(Json::parse(R"({"timestamps": false})"), "T", "t");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->timestamps);
    // With timestamps off nothing is added, so a definition without fields stays without fields.
    EXPECT_TRUE(off->fields.empty());
    auto own = schema::registry::build_schema(
        Json::parse(R"({"fields": {"createdAt": {"type": "date", "required": true}}})"), "T", "t");
    ASSERT_TRUE(own);
    // A declared createdAt is kept with its own type and required flag, and only the missing
    // updatedAt is filled in.
    EXPECT_EQ(own->fields.at("createdAt").type, "date");
    EXPECT_TRUE(own->fields.at("createdAt").required);
    EXPECT_EQ(own->fields.at("updatedAt").type, "number");
}

TEST(Records, IndexesAndQualifiers) {
    auto s = schema::registry::build_schema(
        Json::parse(R"({"indexes": [{"fields": {"a": 1}}, 5], "idPrefix": 3,
                        "datasource": "", "namespace": "t"})"),
        "T", "t");
    ASSERT_TRUE(s);
    // An array of indexes is stored as it is, including the entry 5, which is no index definition.
    EXPECT_EQ(s->indexes, Json::parse(R"([{"fields": {"a": 1}}, 5])"));
    EXPECT_EQ(s->id_prefix, "");
    // An empty datasource counts as none, so the schema belongs to the default source.
    EXPECT_FALSE(s->datasource);
    EXPECT_EQ(s->ns, std::optional<std::string>("t"));
    auto o = schema::registry::build_schema(Json::parse(R"({"indexes": {"a": 1}, "idPrefix": ""})"),
                                            "T", "t");
    ASSERT_TRUE(o);
    // Indexes that are not an array, such as this object, are replaced by an empty array.
    EXPECT_EQ(o->indexes, Json::array());
}

TEST(Registry, GetHandsOutTheRegisteredValue) {
    Registry r;
    must_register(r, defn("Order"));
    auto a = r.get("Order");
    auto b = r.get("Order");
    ASSERT_TRUE(a && b);
    // The pointers are compared, not the contents.
    EXPECT_EQ(*a, *b);  // the same object: no copies on read paths
    EXPECT_EQ(r.find("Order"), *a);
    EXPECT_EQ(r.get("order").error(), "Schema 未注册: order");
    // find reports an unknown name with a null pointer, where get returns an error text.
    EXPECT_EQ(r.find("nope"), nullptr);
}

TEST(Registry, TableFormFollowsItsSchema) {
    Registry r;
    must_register(r, defn("Order", {{"fields", {{"title", "string"}}}}));
    // The pointers order and table are used only up to the re-registration further down, which
    // replaces what they point to.
    const auto* order = *r.get("Order");
    const auto* table = r.table_form("Order");
    ASSERT_NE(table, nullptr);
    // Built when first asked, whatever the rules or the policy, then handed out without a copy.
    EXPECT_EQ(r.table_form("Order"), table);
    EXPECT_EQ(table->field("createdBy")->type, "string");
    EXPECT_EQ(order->field("createdBy"), nullptr);
    // The table form is the schema plus exactly one field, the createdBy stamp; the schema itself
    // does not get it.
    EXPECT_EQ(table->fields.size(), order->fields.size() + 1);
    EXPECT_EQ(table->collection, "Order");
    const auto* twin = r.table_form("OrderDeleted");
    ASSERT_NE(twin, nullptr);
    EXPECT_TRUE(twin->field("createdBy") && twin->field("deletedAt") && twin->is_archive);

    // Re-registration replaces it, its twin's too; a failed one leaves both as they were.
    must_register(r, defn("Order", {{"fields", {{"title", "string"}, {"note", "string"}}}}));
    ASSERT_NE(r.table_form("Order"), nullptr);
    EXPECT_NE(r.table_form("Order")->field("note"), nullptr);
    EXPECT_NE(r.table_form("OrderDeleted")->field("note"), nullptr);
    must_register(r, defn("Busy", {{"collection", "busy"}}));
    // The new location is held by the twin of Busy, so the call fails, and the table form with
    // note must still be there.
    ASSERT_FALSE(r.register_schema(defn("Order", {{"collection", "busy_deleted"}})));
    EXPECT_NE(r.table_form("Order")->field("note"), nullptr);

    // A schema that declares the stamp has none: its own field is the column.
    must_register(r, defn("Order", {{"fields", {{"createdBy", "int"}}}}));
    EXPECT_EQ(r.table_form("Order"), nullptr);
    EXPECT_EQ(r.table_form("OrderDeleted"), nullptr);
    EXPECT_EQ(r.table_form("Nope"), nullptr);
    EXPECT_NE(r.table_form("Busy"), nullptr);
    // A copy of the registry builds its own from its own schemas.
    const Registry copied = r;
    ASSERT_NE(copied.table_form("Busy"), nullptr);
    // Different pointers show that the copy shares no table form with the original, which is why
    // it can outlive the clear below.
    EXPECT_NE(copied.table_form("Busy"), r.table_form("Busy"));
    EXPECT_EQ(copied.table_form("Busy")->collection, "busy");
    r.clear();
    EXPECT_EQ(r.table_form("Busy"), nullptr);
    EXPECT_EQ(r.table_form("BusyDeleted"), nullptr);
}

TEST(Registry, SetRbacKeepsThePolicyOnFailure) {
    Registry r;
    ASSERT_TRUE(r.set_rbac(
        Json::parse(R"({"grants": [{"role": "a", "model": "*", "actions": ["read"]}]})")));
    ASSERT_TRUE(r.rbac);
    EXPECT_EQ(r.rbac->grants.size(), 1u);
    // An array is not an object, so the call fails, and the policy set before must stay in force
    // and not be dropped.
    auto bad = r.set_rbac(Json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "RBAC 策略必须是对象");
    ASSERT_TRUE(r.rbac);
    EXPECT_EQ(r.rbac->grants.size(), 1u);
    // Passing no value is the way to remove the policy, and it counts as success.
    ASSERT_TRUE(r.set_rbac(std::nullopt));
    EXPECT_FALSE(r.rbac);
}

TEST(Registry, SettersReplaceWhole) {
    Registry r;
    // The list is stored as given, with the repeated a and in the same order.
    r.set_exempt_roles({"a", "a", "b"});
    EXPECT_EQ(r.role_rules.exempt_roles, (std::vector<std::string>{"a", "a", "b"}));
    r.set_deny_write_roles({"x"});
    EXPECT_EQ(r.role_rules.deny_write_roles, (std::vector<std::string>{"x"}));
    r.set_meta_policy(true, {"admin"});
    EXPECT_TRUE(r.meta.closed);
    EXPECT_EQ(r.meta.roles, (std::vector<std::string>{"admin"}));
    ASSERT_TRUE(r.set_unconfigured_policy("closed"));
    EXPECT_TRUE(r.role_rules.unconfigured.is_closed());
    // The names are matched with their case, so Open is refused, and the closed setting made
    // before stays.
    EXPECT_EQ(r.set_unconfigured_policy("Open").error(),
              "未知 unconfigured_policy: Open（仅 open / closed）");
    EXPECT_TRUE(r.role_rules.unconfigured.is_closed());
    r.clear();
    // clear drops the schemas but leaves settings alone: the meta policy stays closed and the
    // three exempt roles remain.
    EXPECT_TRUE(r.meta.closed);
    EXPECT_EQ(r.role_rules.exempt_roles.size(), 3u);
}

TEST(Registry, ProfileTexts) {
    using schema::registry::Profile;
    EXPECT_EQ(Profile::from_str_or_err("text2query")->as_str(), "text2query");
    for (const char* bad : {"Standard", "TEXT2QUERY", ""}) {
        // The first text is made a std::string so that + joins the parts; two plain character
        // pointers cannot be added.
        EXPECT_EQ(Profile::from_str_or_err(bad).error(),
                  std::string("未知 profile: ") + bad + "（仅 standard / text2query）");
    }
}
