// The core registry: the single piece of planner state owned by each Python Registry object.
//
// It holds every registered schema and every switch that shapes planning. Schemas are reached only
// through the lookups below (get, get_by_location, get_for_command, table_form), which hand out
// the registered value read-only: no schema is copied on a read path.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common.hpp"
#include "datasource.hpp"
#include "permission/context.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {

// Query profile: "standard" (every feature) or "text2query" (reduced features, hard limits).
struct Profile {
    enum Kind { Standard, Text2Query };
    Kind kind = Standard;

    static Result<Profile> from_str_or_err(std::string_view text);
    std::string_view as_str() const { return kind == Standard ? "standard" : "text2query"; }
    bool is_text2query() const { return kind == Text2Query; }
    friend bool operator==(Profile a, Profile b) { return a.kind == b.kind; }
};

// Builds the normalised schema from a definition object whose name and collection the registry
// has already resolved. No side effects; the first failing step gives its message.
Result<Schema> build_schema(const Json& defn, std::string_view name, std::string_view collection);

// What a model's name takes to name its archive twin.
inline constexpr std::string_view kArchiveSuffix = "Deleted";

// The definition of the archive twin "{name}Deleted" over "{collection}_deleted".
Json archive_defn(const Json& defn, std::string_view name, std::string_view collection);

// A text as messages show it: in double quotes, with quotes, backslashes and control characters
// escaped by a backslash.
std::string debug_quoted(std::string_view text);

// A namespace written as messages show it: None, or Some("…") with the text JSON-quoted.
std::string show_namespace(const std::optional<std::string_view>& ns);

class Registry {
  public:
    Registry() = default;

    // Switches and policies. Setters below replace them whole; the Python layer writes
    // require_context, profile and role_rules.unconfigured directly.
    std::optional<rbac::RbacPolicy> rbac;
    permission::RoleRules role_rules;
    permission::MetaPolicy meta;
    bool require_context = false;
    Profile profile{};

    // Registration without a caller context (`register` in the interface; the word is reserved
    // in C++).
    Status register_schema(const Json& defn);
    // Registration under a context: gate, build, location check, then the schema and its archive
    // twin are inserted together or not at all.
    Status register_with_ctx(const Json& defn, const std::optional<permission::Context>& ctx);
    // The definition-layer gate alone.
    bool can_register(const std::optional<permission::Context>& ctx) const;

    // "Schema 未注册: {}" for an unknown name (exact, case-sensitive).
    Result<const Schema*> get(std::string_view name) const;
    // nullptr for an unknown name.
    const Schema* find(std::string_view name) const;
    bool has(std::string_view name) const;
    // Every successful registration's name in order, archive twins and repeats included.
    std::vector<std::string> list() const { return names_; }
    const std::vector<std::string>& names() const { return names_; }
    // Every schema, in ascending name order.
    const std::map<std::string, Schema, std::less<>>& schemas() const { return schemas_; }
    // The schema registered under `name` with the creator stamp declared (add_creator_field),
    // for a schema that does not declare `createdBy`: built the first time a statement asks for
    // it, then kept until the schema is replaced or dropped (a registry whose models no SQL
    // statement reads holds none); nullptr for a schema that declares it and for an unknown
    // name. It depends on that schema alone: whether a statement's table holds the stamp is the
    // caller's question.
    const Schema* table_form(std::string_view name) const;
    // Empties schemas and names; every switch and policy stays.
    void clear();

    // The schema at exactly that location; an absent or empty namespace matches only a schema
    // without namespace.
    Result<const Schema*> get_by_location(std::string_view source,
                                          std::optional<std::string_view> ns,
                                          std::string_view collection) const;
    // The schema a command document addresses: the exact location, else the one schema of the
    // (source, collection) pair, else its structural (namespace-less) schema.
    Result<const Schema*> get_for_command(std::string_view source,
                                          std::optional<std::string_view> ns,
                                          std::string_view collection) const;

    void set_meta_policy(bool closed, std::vector<std::string> roles);
    void set_exempt_roles(std::vector<std::string> roles);
    void set_deny_write_roles(std::vector<std::string> roles);
    // "open" / "closed"; on failure the value held stays.
    Status set_unconfigured_policy(std::string_view text);
    // No value removes the policy; a value replaces it only when it parses.
    Status set_rbac(const std::optional<Json>& policy);

    // The kind of the schema's data source under a configuration (null = empty configuration).
    Result<datasource::DataSource> resolve_datasource(std::string_view schema_name,
                                                      const Json& config) const;
    // The data-source name the schema declares, or none.
    Result<std::optional<std::string>> schema_datasource(std::string_view schema_name) const;

  private:
    // (source or "default", namespace or "", collection); namespaces are never empty in a schema.
    using Location = std::tuple<std::string, std::string, std::string>;
    // (source or "default", collection), for the namespace-blind search of get_for_command.
    using Pair = std::pair<std::string, std::string>;

    static Location location_of(const Schema& s);
    void insert(Schema schema);
    Status check_location(const Schema& s,
                          const std::set<std::string, std::less<>>& replaced) const;

    // The table forms built so far. Readers share the registry, so building one is locked; a
    // copy or a move of the registry starts without any (they are built again when asked).
    struct TableForms {
        TableForms() = default;
        TableForms(const TableForms&) {}
        TableForms& operator=(const TableForms&) {
            forms.clear();
            return *this;
        }
        std::mutex lock;
        std::map<std::string, Schema, std::less<>> forms;
    };

    std::map<std::string, Schema, std::less<>> schemas_;
    mutable TableForms table_forms_;
    std::vector<std::string> names_;
    std::map<Location, std::string> by_location_;
    std::map<Pair, std::set<std::string>> by_pair_;
};

}  // namespace quillet::schema::registry
