#include "schema/registry.hpp"

#include "types.hpp"

namespace quillet::schema::registry {

namespace {

Result<const Schema*> not_registered(std::string_view name) {
    return fail("Schema 未注册: " + std::string(name));
}

std::string location_conflict(const Schema& s, const Schema& other) {
    const std::optional<std::string_view> ns =
        s.ns ? std::optional<std::string_view>(*s.ns) : std::nullopt;
    return "定位三元组冲突: (" + std::string(s.source_name()) + ", " + show_namespace(ns) + ", " +
           s.collection + ") 已被 schema `" + other.name + "`（collection = " + other.collection +
           "）占用";
}

// An empty namespace and an absent one are the same location.
std::optional<std::string_view> given_ns(std::optional<std::string_view> ns) {
    if (ns && ns->empty()) return std::nullopt;
    return ns;
}

}  // namespace

Result<Profile> Profile::from_str_or_err(std::string_view text) {
    if (text == "standard") return Profile{Standard};
    if (text == "text2query") return Profile{Text2Query};
    return fail("未知 profile: " + std::string(text) + "（仅 standard / text2query）");
}

std::string show_namespace(const std::optional<std::string_view>& ns) {
    if (!ns) return "None";
    return "Some(" + debug_quoted(*ns) + ")";
}

Json archive_defn(const Json& defn, std::string_view name, std::string_view collection) {
    Json out = Json::object();
    out["name"] = std::string(name) + std::string(kArchiveSuffix);
    out["collection"] = std::string(collection) + "_deleted";
    out["idPrefix"] = "";
    out["_isArchive"] = true;

    Json fields = Json::object();
    if (auto it = defn.find("fields"); it != defn.end() && it->is_object()) fields = *it;
    fields["deletedAt"] = Json{{"type", "number"}};
    // Archived documents keep the ids they had; the archive never generates its own.
    if (auto it = fields.find("_id"); it != fields.end() && it->is_object()) it->erase("strategy");
    out["fields"] = std::move(fields);

    auto ix = defn.find("indexes");
    out["indexes"] = ix != defn.end() ? *ix : Json::array();
    // Copied whatever their kind: build_schema reads them again, so the twin lands at the same
    // source and namespace as its model, only the collection differing.
    for (const char* key : {"datasource", "namespace"}) {
        if (auto it = defn.find(key); it != defn.end()) out[key] = *it;
    }
    // The archive keeps the model's read and write rules, so archived documents are no more open
    // than live ones.
    for (const char* key : {"read", "write"}) {
        if (auto it = defn.find(key); it != defn.end()) out[key] = *it;
    }
    return out;
}

Registry::Location Registry::location_of(const Schema& s) {
    return {std::string(s.source_name()), s.ns.value_or(std::string()), s.collection};
}

Status Registry::check_location(const Schema& s,
                                const std::set<std::string, std::less<>>& replaced) const {
    auto it = by_location_.find(location_of(s));
    if (it == by_location_.end() || replaced.contains(it->second)) return {};
    return fail(location_conflict(s, schemas_.find(it->second)->second));
}

void Registry::insert(Schema schema) {
    if (auto old = schemas_.find(schema.name); old != schemas_.end()) {
        // The old location may already belong to a schema inserted earlier in this same
        // registration; only an entry that still names this schema is removed.
        if (auto loc = by_location_.find(location_of(old->second));
            loc != by_location_.end() && loc->second == schema.name) {
            by_location_.erase(loc);
        }
        auto pair =
            by_pair_.find(Pair{std::string(old->second.source_name()), old->second.collection});
        if (pair != by_pair_.end()) {
            pair->second.erase(schema.name);
            if (pair->second.empty()) by_pair_.erase(pair);
        }
    }
    by_location_[location_of(schema)] = schema.name;
    by_pair_[Pair{std::string(schema.source_name()), schema.collection}].insert(schema.name);
    names_.push_back(schema.name);
    table_forms_.forms.erase(schema.name);
    std::string key = schema.name;
    schemas_.insert_or_assign(std::move(key), std::move(schema));
}

Status Registry::register_schema(const Json& defn) { return register_with_ctx(defn, std::nullopt); }

Status Registry::register_with_ctx(const Json& defn,
                                   const std::optional<permission::Context>& ctx) {
    if (!defn.is_object()) return fail("schema 定义必须是对象");
    auto name_it = defn.find("name");
    if (name_it == defn.end() || !name_it->is_string()) return fail("schema 缺少 name");
    const std::string name = name_it->get<std::string>();

    if (!can_register(ctx)) return fail("ERR_PERMISSION: 无权注册或覆盖定义 " + name);

    std::string collection = name;
    if (auto it = defn.find("collection");
        it != defn.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        collection = it->get<std::string>();
    }

    auto schema = build_schema(defn, name, collection);
    if (!schema) return fail(std::move(schema.error()));
    auto flag = defn.find("_isArchive");
    const bool flagged = flag != defn.end() && types::is_truthy(*flag);
    const bool archive = flagged || name.ends_with(kArchiveSuffix);
    schema->is_archive = archive;

    // Both schemas are built and checked before either is inserted, against the registry as it
    // will be after the call: the names being registered here replace their old schemas, so
    // their old locations do not count as taken.
    std::set<std::string, std::less<>> replaced{name};
    std::optional<Schema> twin;
    if (!archive) {
        const Json twin_defn = archive_defn(defn, name, collection);
        auto built = build_schema(twin_defn, twin_defn["name"].get_ref<const std::string&>(),
                                  twin_defn["collection"].get_ref<const std::string&>());
        if (!built) return fail(std::move(built.error()));
        built->is_archive = true;
        replaced.insert(built->name);
        twin = std::move(*built);
    }
    if (auto ok = check_location(*schema, replaced); !ok) return ok;
    if (twin) {
        // The twin's collection differs from the model's, so the two never collide.
        if (auto ok = check_location(*twin, replaced); !ok) return ok;
    }

    insert(std::move(*schema));
    if (twin) insert(std::move(*twin));
    return {};
}

bool Registry::can_register(const std::optional<permission::Context>& ctx) const {
    if (!meta.closed) return true;
    if (!ctx) return false;
    if (ctx->internal) return true;
    return permission::has_any(*ctx, meta.roles);
}

const Schema* Registry::find(std::string_view name) const {
    auto it = schemas_.find(name);
    return it == schemas_.end() ? nullptr : &it->second;
}

Result<const Schema*> Registry::get(std::string_view name) const {
    if (const Schema* s = find(name)) return s;
    return not_registered(name);
}

bool Registry::has(std::string_view name) const { return schemas_.contains(name); }

const Schema* Registry::table_form(std::string_view name) const {
    const Schema* schema = find(name);
    if (!schema || schema->field("createdBy")) return nullptr;
    // A copy of the whole schema, made for the models SQL statements read only: the others would
    // hold it for nothing (it is as large as the schema itself).
    const std::lock_guard<std::mutex> guard(table_forms_.lock);
    auto it = table_forms_.forms.find(name);
    if (it == table_forms_.forms.end()) {
        Schema table = schema->clone();
        add_creator_field(table);
        it = table_forms_.forms.emplace(std::string(name), std::move(table)).first;
    }
    return &it->second;
}

void Registry::clear() {
    schemas_.clear();
    table_forms_.forms.clear();
    names_.clear();
    by_location_.clear();
    by_pair_.clear();
}

Result<const Schema*> Registry::get_by_location(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
    ns = given_ns(ns);
    auto it = by_location_.find(
        Location{std::string(source), std::string(ns.value_or("")), std::string(collection)});
    if (it != by_location_.end()) return &schemas_.find(it->second)->second;
    return fail("Schema 未定位（source = " + std::string(source) + ", namespace = " +
                show_namespace(ns) + ", collection = " + std::string(collection) + "）");
}

Result<const Schema*> Registry::get_for_command(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
    auto exact = get_by_location(source, ns, collection);
    if (exact) return exact;
    auto pair = by_pair_.find(Pair{std::string(source), std::string(collection)});
    if (pair == by_pair_.end() || pair->second.empty()) return exact;
    // One schema declared for the (source, collection) pair describes every namespace a route
    // override may send its commands to.
    if (pair->second.size() == 1) return &schemas_.find(*pair->second.begin())->second;
    for (const auto& candidate : pair->second) {
        const Schema& s = schemas_.find(candidate)->second;
        if (!s.ns) return &s;
    }
    return fail("命令定位 (" + std::string(source) + ", " + show_namespace(ns) + ", " +
                std::string(collection) +
                ") 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
}

void Registry::set_meta_policy(bool closed, std::vector<std::string> roles) {
    meta.closed = closed;
    meta.roles = std::move(roles);
}

void Registry::set_exempt_roles(std::vector<std::string> roles) {
    role_rules.exempt_roles = std::move(roles);
}

void Registry::set_deny_write_roles(std::vector<std::string> roles) {
    role_rules.deny_write_roles = std::move(roles);
}

Status Registry::set_unconfigured_policy(std::string_view text) {
    auto p = permission::UnconfiguredPolicy::from_str_or_err(text);
    if (!p) return fail(std::move(p.error()));
    role_rules.unconfigured = *p;
    return {};
}

Status Registry::set_rbac(const std::optional<Json>& policy) {
    if (!policy) {
        rbac.reset();
        return {};
    }
    auto parsed = rbac::RbacPolicy::from_json(*policy);
    if (!parsed) return fail(std::move(parsed.error()));
    rbac = std::move(*parsed);
    return {};
}

Result<datasource::DataSource> Registry::resolve_datasource(std::string_view schema_name,
                                                            const Json& config) const {
    // The schema first: an unknown name is reported even under a malformed configuration.
    auto s = get(schema_name);
    if (!s) return fail(std::move(s.error()));
    // The whole configuration is read before resolving, so a bad entry fails every schema.
    auto cfg = datasource::DataSourceConfig::from_json(config);
    if (!cfg) return fail(std::move(cfg.error()));
    const auto& ds = (*s)->datasource;
    return cfg->resolve(ds ? std::optional<std::string_view>(*ds) : std::nullopt);
}

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view schema_name) const {
    auto s = get(schema_name);
    if (!s) return fail(std::move(s.error()));
    return (*s)->datasource;
}

}  // namespace quillet::schema::registry
