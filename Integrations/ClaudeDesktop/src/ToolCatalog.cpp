/*
 * Builds the JSON input schemas of the published tools from shared property sets. paging() holds
 * limit and cursor, filters() copies it and adds the filter keys, filtersWithQuery() copies
 * filters() again with a query, and get_item has a set of its own. Each set and the catalogue live
 * in function-local statics made once on first call. tool() wraps a set into an mcp::Tool with the
 * suffix and annotations.
 */
#include "ToolCatalog.hpp"

namespace brelm::ToolCatalog {

namespace {

// Works on a copy so that the shared filters() set, which list_items also uses, gets no query.
JSONObject filtersWithQuery() {
    JSONObject properties = filters();
    properties.emplace("query", string("Case-insensitive literal text; no semantic or fuzzy search.", 512));
    return properties;
}

// get_item takes neither paging nor filters: its page_size runs from 100 to 12000 characters,
// default 8000, and its cursor is at most 128 characters.
JSONObject itemProperties() {
    return JSONObject{
        {"kind", choices({"call", "imported"},
                         "Session identity kind, from list_items; files and URLs both use imported.")},
        {"id", string("Session id from list_items. Always pair with kind.", 512)},
        {"content", choices({"metadata", "summary", "transcript", "notes"},
                            "Default metadata. Notes require explicit permission.")},
        {"page_size", JSONObject{
             {"type", "integer"},
             {"description", "Characters per text page; repeat on continuations. Not valid for metadata."},
             {"minimum", 100},
             {"maximum", 12000},
             {"default", 8000},
         }},
        {"cursor", string("Opaque continuation for this exact item/content/page size.", 128)},
    };
}

// Only search_items and get_item require properties (query, and kind with id); the two list tools
// get an empty required list.
std::vector<mcp::Tool> buildTools() {
    return {
        tool("list_projects",
             "Enumerate permitted projects, visible hierarchy and distinct accessible counts. Follow all pages.",
             paging(), {}),
        tool("list_items",
             "Enumerate authorized calls, files and URLs. Follow all candidate pages before analyzing all items. "
             "Incomplete items remain discoverable.",
             filters(), {}),
        tool("search_items",
             "Search authorized titles and saved transcripts with the same filters as list_items. Follow every "
             "continuation; failures are not proof a topic is absent.",
             filtersWithQuery(), {"query"}),
        tool("get_item",
             "Retrieve saved metadata or paginated summary, transcript or permitted notes. Cite kind/id and "
             "transcript timestamps. Unsaved edits are excluded. Empty saved summary text is authoritative.",
             itemProperties(), {"kind", "id"}),
    };
}

}  // namespace

const std::vector<mcp::Tool>& tools() {
    // A function-local static is initialised once even when threads call at the same time, and
    // building it in turn makes the paging() and filters() statics.
    static const std::vector<mcp::Tool> catalogue = buildTools();
    return catalogue;
}

const JSONObject& paging() {
    // limit runs from 1 to 50 with 20 by default; cursor takes 1 to 128 characters.
    static const JSONObject properties{
        {"limit", JSONObject{
             {"type", "integer"},
             {"description", "Maximum candidates examined per page; follow next_cursor even if evidence is empty."},
             {"minimum", 1},
             {"maximum", 50},
             {"default", 20},
         }},
        {"cursor", string("Opaque next_cursor. Repeat the same filters and page size; never invent a cursor.", 128)},
    };
    return properties;
}

const JSONObject& filters() {
    // The added keys do not overlap limit and cursor, so the set ends with all eight properties.
    static const JSONObject properties = [] {
        JSONObject all = paging();
        all.merge(JSONObject{
            {"source", choices({"call", "file", "url"}, "Recording provenance.")},
            {"project_id", string("Stable permitted project UUID, from list_projects.", 512)},
            {"include_descendants", JSONObject{
                 {"type", "boolean"},
                 {"default", true},
                 {"description", "Include nested projects; false means direct membership. Requires project_id."},
             }},
            {"start", string("Creation range start, inclusive. YYYY-MM-DD means midnight in the Mac's returned "
                             "time_zone; otherwise ISO8601 with offset.",
                             512)},
            {"end", string("Creation range end, exclusive. Imports use import time, not publication/recording "
                           "time. YYYY-MM-DD or ISO8601 with offset.",
                           512)},
            {"participant", string("Exact saved attendee or explicit speaker-name match, case-insensitive. No "
                                   "inferred identity or fuzzy match.",
                                   512)},
        });
        return all;
    }();
    return properties;
}

JSON string(std::string_view description, std::int64_t max) {
    // minLength 1 keeps an empty text out of every property built here.
    return JSONObject{{"type", "string"}, {"description", description}, {"minLength", 1}, {"maxLength", max}};
}

JSON choices(const std::vector<std::string>& values, std::string_view description) {
    JSONArray allowed(values.begin(), values.end());
    return JSONObject{{"type", "string"}, {"enum", std::move(allowed)}, {"description", description}};
}

mcp::Tool tool(std::string name, std::string_view description, JSONObject properties,
               const std::vector<std::string>& required) {
    // The required array is written even when empty, and additionalProperties false refuses any
    // key outside `properties`.
    JSONArray requiredNames(required.begin(), required.end());
    // Every tool gets the same annotations: read-only, idempotent, not destructive and closed
    // world.
    return mcp::Tool{
        .name = std::move(name),
        .description = std::string(description) + std::string(descriptionSuffix),
        .inputSchema = JSONObject{
            {"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(requiredNames)},
            {"additionalProperties", false},
        },
        .annotations = {.readOnlyHint = true, .destructiveHint = false, .idempotentHint = true, .openWorldHint = false},
    };
}

}  // namespace brelm::ToolCatalog
