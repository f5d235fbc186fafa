/*
 * Turns one line of event-stream data into an SseEvent, and builds the JSON body of a request.
 * read_sse_event runs the JSON library's event-driven parser with a NodeBuilder, which builds its
 * own Node tree. That tree keeps repeated keys, so duplicates can be seen and refused. The tree is
 * then matched against constant Field tables: each table names the keys of one record and how to
 * read them. Nested records are read by calling read_record again with their own table. The same
 * file also supplies the names and message prefixes of the error codes.
 */
#include "services/orchestrator/records.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

namespace tavrin::services::orchestrator {
namespace {

// Declared ahead because Node holds a vector of Member while Member holds a Node by value.
struct Member;

// A parsed JSON value that keeps every key of an object, repeated ones included (the JSON
// library's own values keep only the last).
struct Node {
    // No reader accepts Float, so a number with a fraction in a known field refuses the whole
    // line; in an unknown key it is simply skipped.
    enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text;
    std::vector<Node> elements;
    // A vector may hold a type not yet complete; a pair of one may not.
    std::vector<Member> members;

    bool is_null() const { return type == Type::Null; }
};

struct Member {
    std::string key;
    Node value;
};

// Event handler for the parser: a false return from any callback stops the parse. open_ is the
// stack of containers still being filled, and pending_key_ holds an object key until its value
// arrives.
class NodeBuilder {
public:
    using Json = nlohmann::json;

    bool null() { return add(Node{}); }
    bool boolean(bool value) {
        Node node;
        node.type = Node::Type::Boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(Json::number_integer_t value) {
        Node node;
        node.type = Node::Type::Integer;
        node.integer = value;
        return add(std::move(node));
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        Node node;
        node.type = Node::Type::Unsigned;
        node.unsigned_integer = value;
        return add(std::move(node));
    }
    // The value is dropped because only the Float type is ever checked.
    bool number_float(Json::number_float_t, const Json::string_t&) {
        Node node;
        node.type = Node::Type::Float;
        return add(std::move(node));
    }
    bool string(Json::string_t& value) {
        Node node;
        node.type = Node::Type::String;
        node.text = std::move(value);
        return add(std::move(node));
    }
    // Returning false stops the parse, so the line yields no event.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Type::Object); }
    bool key(Json::string_t& value) {
        pending_key_ = std::move(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Type::Array); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse answer false, so a syntax error gives no event.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // None when no value arrived or a container was never closed; the root is moved out, so this
    // is meant to be called once.
    std::optional<Node> take() {
        if (!has_root_ || !open_.empty()) return std::nullopt;
        return std::move(root_);
    }

private:
    bool open(Node::Type type) {
        // The stack holds the containers already open: 128 nested levels are accepted, and the
        // 129th refuses the line.
        if (open_.size() + 1 > kMaxEventDepth) return false;
        Node node;
        node.type = type;
        if (!add(std::move(node))) return false;
        // last_ points at the container just placed in its parent, so later values are added
        // inside it.
        open_.push_back(last_);
        return true;
    }
    bool close() {
        // A close with nothing open refuses the input instead of underflowing the stack.
        if (open_.empty()) return false;
        open_.pop_back();
        return true;
    }
    // Only the innermost open container ever grows, so the pointers kept to open ones stay valid.
    bool add(Node node) {
        // A value outside any container is the root, and only one root is allowed.
        if (open_.empty()) {
            if (has_root_) return false;
            root_ = std::move(node);
            has_root_ = true;
            last_ = &root_;
            return true;
        }
        Node* parent = open_.back();
        if (parent->type == Node::Type::Array) {
            parent->elements.push_back(std::move(node));
            last_ = &parent->elements.back();
        } else {
            // The parser always sends key() before the value of a member, so the key moved here
            // belongs to this node.
            parent->members.push_back(Member{std::move(pending_key_), std::move(node)});
            last_ = &parent->members.back().value;
        }
        return true;
    }

    Node root_;
    bool has_root_ = false;
    Node* last_ = nullptr;
    std::vector<Node*> open_;
    std::string pending_key_;
};

// One named field of Record; read fills its optional member and answers false on a wrong JSON
// type.
template <class Record>
struct Field {
    const char* name;
    bool (*read)(const Node&, Record&);
};

// A record in object form (any key order, unknown keys skipped, no key twice) or array form
// (exactly one element per field, in declaration order); null leaves a field absent.
template <class Record, std::size_t N>
bool read_record(const Node& node, const std::array<Field<Record>, N>& fields, Record& out) {
    if (node.type == Node::Type::Object) {
        // The views point into node's own member keys, which live as long as node does.
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, value] : node.members) {
            // Every key is checked, unknown ones too: {"x":1,"x":2} refuses the record even though
            // no field is named x.
            if (!seen.insert(key).second) return false;
            for (const auto& field : fields) {
                if (key != field.name) continue;
                // A null value skips read, so the field stays empty; break stops at the first
                // field of that name.
                if (!value.is_null() && !field.read(value, out)) return false;
                break;
            }
        }
        return true;
    }
    if (node.type == Node::Type::Array) {
        // For SseEvent the array must have exactly 9 elements, in the order of kSseEventFields.
        if (node.elements.size() != N) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (!node.elements[i].is_null() && !fields[i].read(node.elements[i], out)) return false;
        }
        return true;
    }
    // A scalar where a record is expected refuses it.
    return false;
}

bool read_text(const Node& node, std::optional<std::string>& out) {
    if (node.type != Node::Type::String) return false;
    out = node.text;
    return true;
}

bool read_flag(const Node& node, std::optional<bool>& out) {
    if (node.type != Node::Type::Boolean) return false;
    out = node.boolean;
    return true;
}

bool read_u32(const Node& node, std::optional<std::uint32_t>& out) {
    // Non-negative integers arrive unsigned; a signed one here can only be "-0".
    if (node.type == Node::Type::Integer && node.integer == 0) {
        out = 0;
        return true;
    }
    // For example, 4294967296 is one past the uint32 maximum and is refused; a Float is refused as
    // well.
    if (node.type != Node::Type::Unsigned || node.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(node.unsigned_integer);
    return true;
}

const std::array<Field<McpCall>, 2> kMcpCallFields{{
    {"name", [](const Node& n, McpCall& r) { return read_text(n, r.name); }},
    {"status", [](const Node& n, McpCall& r) { return read_text(n, r.status); }},
}};

const std::array<Field<SseError>, 1> kSseErrorFields{{
    {"message", [](const Node& n, SseError& r) { return read_text(n, r.message); }},
}};

const std::array<Field<SseResponse>, 2> kSseResponseFields{{
    {"status", [](const Node& n, SseResponse& r) { return read_text(n, r.status); }},
    {"error", [](const Node& n, SseResponse& r) { return read_record(n, kSseErrorFields, r.error.emplace()); }},
}};

const std::array<Field<SsePart>, 1> kSsePartFields{{
    {"text", [](const Node& n, SsePart& r) { return read_text(n, r.text); }},
}};

const std::array<Field<SseContent>, 1> kSseContentFields{{
    {"text", [](const Node& n, SseContent& r) { return read_text(n, r.text); }},
}};

// An empty array gives a present but empty vector; each element may be in object or array form.
bool read_contents(const Node& node, std::optional<std::vector<SseContent>>& out) {
    if (node.type != Node::Type::Array) return false;
    auto& contents = out.emplace();
    for (const Node& element : node.elements) {
        if (!read_record(element, kSseContentFields, contents.emplace_back())) return false;
    }
    return true;
}

const std::array<Field<SseItem>, 2> kSseItemFields{{
    {"status", [](const Node& n, SseItem& r) { return read_text(n, r.status); }},
    {"content", [](const Node& n, SseItem& r) { return read_contents(n, r.content); }},
}};

const std::array<Field<SseEvent>, 9> kSseEventFields{{
    {"type", [](const Node& n, SseEvent& r) { return read_text(n, r.type); }},
    {"call", [](const Node& n, SseEvent& r) { return read_record(n, kMcpCallFields, r.call.emplace()); }},
    {"delta", [](const Node& n, SseEvent& r) { return read_text(n, r.delta); }},
    {"is_step", [](const Node& n, SseEvent& r) { return read_flag(n, r.is_step); }},
    {"step_n", [](const Node& n, SseEvent& r) { return read_u32(n, r.step_n); }},
    {"is_step_done", [](const Node& n, SseEvent& r) { return read_flag(n, r.is_step_done); }},
    {"response", [](const Node& n, SseEvent& r) { return read_record(n, kSseResponseFields, r.response.emplace()); }},
    {"part", [](const Node& n, SseEvent& r) { return read_record(n, kSsePartFields, r.part.emplace()); }},
    {"item", [](const Node& n, SseEvent& r) { return read_record(n, kSseItemFields, r.item.emplace()); }},
}};

}  // namespace

std::string OrchestratorRequest::to_json() const {
    // ordered_json keeps keys in insertion order, and that order is the wire order.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["query"] = query;
    body["task"] = task;
    if (business_id) body["businessId"] = *business_id;
    body["userId"] = user_id;
    body["businessDomain"] = business_domain;
    body["accessToken"] = access_token;
    if (is_proper_client) body["isProperClient"] = *is_proper_client;
    // Ill-formed UTF-8 in a text becomes U+FFFD instead of failing the request.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SseEvent> read_sse_event(std::string_view data) {
    NodeBuilder builder;
    bool parsed = false;
    // The true argument makes anything after the first value a failure; catching exceptions keeps
    // the promise in the header that this never throws.
    try {
        parsed =
            nlohmann::json::sax_parse(data.begin(), data.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;
    auto root = builder.take();
    if (!root) return std::nullopt;
    SseEvent event;
    // Only an object or array root can become an event.
    if (!read_record(*root, kSseEventFields, event)) return std::nullopt;
    return event;
}

// Every code shares this one domain.
const char* error_domain(OrchestratorErrc) { return "orchestrator"; }

const char* error_name(OrchestratorErrc code) {
    switch (code) {
        case OrchestratorErrc::Network: return "Network error";
        case OrchestratorErrc::Auth: return "Auth error";
        case OrchestratorErrc::ActionFailed: return "Action failed";
        case OrchestratorErrc::Configuration: return "Configuration error";
    }
    // Reached only for a value outside the four named codes, such as an integer cast to the enum.
    return "unknown";
}

// For example, code Auth with message "token expired" gives "Auth error: token expired".
fw::Error orchestrator_error(OrchestratorErrc code, std::string_view message) {
    std::string text = error_name(code);
    text += ": ";
    text += message;
    return fw::err(code, std::move(text));
}

}  // namespace tavrin::services::orchestrator
