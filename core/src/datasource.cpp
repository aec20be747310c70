/*
 * Turns the host's configuration JSON into a list of named kinds, then answers which kind a source
 * name stands for. Each configured kind passes through the text parser before it is registered,
 * and lookups scan the same list.
 */
#include "datasource.hpp"

#include "unicode_lower.hpp"

namespace quillet::datasource {

Result<DataSource> DataSource::from_kind(std::string_view kind_text) {
    // Lower-cased before the backend parser sees it, so a failure shows the lower-cased text.
    const std::string low = text::to_lower(kind_text);
    // Tested before the backend parser, which knows only SQL names and would refuse both.
    if (low == "mongo" || low == "mongodb") return DataSource::mongo();
    auto b = dialect::Backend::parse(low);
    if (!b) return fail(std::move(b.error()));
    return DataSource::sql(*b);
}

std::string_view DataSource::as_str() const {
    return kind == Mongo ? std::string_view("mongo") : backend.as_str();
}

Result<DataSourceConfig> DataSourceConfig::from_json(const Json& value) {
    DataSourceConfig cfg;
    if (!value.is_object()) return cfg;
    auto sources = value.find("sources");
    if (sources == value.end() || !sources->is_object()) return cfg;
    // In sorted key order: the first bad entry by name decides the message.
    for (const auto& [name, kind] : sorted_items(*sources)) {
        // Checked first because get_ref throws on a value of another type.
        if (!kind.is_string()) return fail("数据源 " + name + " 的 kind 必须是字符串");
        auto ds = DataSource::from_kind(kind.get_ref<const std::string&>());
        if (!ds) return fail(std::move(ds.error()));
        cfg.register_source(name, *ds);
    }
    return cfg;
}

void DataSourceConfig::register_source(std::string name, DataSource kind) {
    // Overwriting in place keeps names unique, so find may stop at its first match.
    for (auto& [n, k] : entries) {
        if (n == name) {
            k = kind;
            return;
        }
    }
    entries.emplace_back(std::move(name), kind);
}

const DataSource* DataSourceConfig::find(std::string_view name) const {
    for (const auto& [n, k] : entries) {
        // The pointer leads into `entries`; a later register_source that appends may invalidate
        // it.
        if (n == name) return &k;
    }
    return nullptr;
}

Result<DataSource> DataSourceConfig::resolve(const std::optional<std::string_view>& name) const {
    // A given name, even an empty one, never falls back to "default".
    if (name) {
        if (const DataSource* k = find(*name)) return *k;
        return fail("schema 绑定的数据源未在配置中声明: " + std::string(*name));
    }
    if (const DataSource* k = find("default")) return *k;
    return DataSource::mongo();
}

}  // namespace quillet::datasource
