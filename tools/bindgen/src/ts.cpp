/*
 * Turns a collection of type descriptions and command signatures into the text of one TypeScript
 * file. render_typescript refuses duplicate names, then gives every type and every command a
 * Renderer of its own, which builds the text recursively from definition through variant, object
 * and tuple down to ref. Errors do not stop the recursion: the Renderer notes the first one and
 * goes on with a filler, so its error must be checked before the text is used. The first error
 * found ends the whole run, and no partial file is returned.
 */
#include <mrm/bindgen/ts.hpp>

#include <mrm/types/ui/exported.hpp>
#include <mrm/types/ui/state.hpp>

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace mrm::bindgen {
namespace {

namespace d = json::desc;

// Holds the state for one type or one command. It refers to the collection without owning it, so
// the collection must outlive it.
struct Renderer {
    d::TypeCollection const& types;
    std::string where;  // what is being rendered, for errors
    std::optional<BindgenError> error{};

    void fail(std::string text) {
        // Only the first error is kept, since later ones may merely follow from it.
        if (!error) error = BindgenError{fmt::format("{}: {}", where, std::move(text))};
    }

    // Gives the TypeScript spelling of a type reference, calling itself for the inner types of
    // wrappers. Named types are referred to by name and not expanded, so types that refer to
    // themselves do not recurse forever.
    std::string ref(d::TypeRef const& r) {
        switch (r.kind) {
            case d::RefKind::Primitive:
                if (r.name == "String") return "string";
                if (r.name == "bool") return "boolean";
                if (r.name == "()") return "null";  // a command's empty success
                if (r.name == "u64" || r.name == "i64") {
                    // JSON.parse cannot hold every 64-bit value; a type override says how the field is seen.
                    fail(fmt::format("{} needs a type override", r.name));
                    return "number";
                }
                // Any primitive not picked out above is taken to be a number.
                return "number";
            case d::RefKind::Named: {
                auto const* t = types.find(r.name);
                if (!t) {
                    fail(fmt::format("refers to {}, which is not in the collection", r.name));
                    return r.name;
                }
                return t->name;
            }
            case d::RefKind::Nullable: {
                std::string inner = ref(r.args.at(0));
                // Nested nullables collapse, because the inner text already ends in "| null": a
                // nullable nullable string gives "string | null", with null named once.
                if (r.args.at(0).kind == d::RefKind::Nullable) return inner;
                return inner + " | null";
            }
            case d::RefKind::List: {
                std::string inner = ref(r.args.at(0));
                // The brackets of an array bind tighter than "|" or "&", so a compound element
                // needs parentheses: "string | null" becomes "(string | null)[]". A space also
                // counts as compound, which puts maps in parentheses too.
                bool plain = inner.find_first_of(" |&") == std::string::npos;
                return plain ? inner + "[]" : "(" + inner + ")[]";
            }
            case d::RefKind::Map:
                return fmt::format("{{ [key in {}]: {} }}", ref(r.args.at(0)), ref(r.args.at(1)));
            // A box exists only on the application's side, so its content is written in its place.
            case d::RefKind::Box:
                return ref(r.args.at(0));
            case d::RefKind::Channel:
                return fmt::format("Channel<{}>", ref(r.args.at(0)));
        }
        return "unknown";
    }

    // An override replaces the type text completely and ref is not called, which is how a 64-bit
    // field with an override avoids the error.
    std::string field_type(d::FieldDesc const& f) { return f.ts_type.empty() ? ref(f.type) : f.ts_type; }

    // `{ a: T; b?: U | null }`, each member with its doc.
    std::string object(std::vector<d::FieldDesc> const& fields, std::string_view lead,
                       std::string_view indent) {
        // The lead is text placed right after the opening brace, used for the tag of a variant.
        // The indent is that of the closing brace, and members stand one tab deeper.
        std::string out = "{";
        out += lead;
        std::string inner = std::string(indent) + "\t";
        for (auto const& f : fields) {
            out += "\n";
            out += doc_block(f.doc, inner);
            // A field with a default may be left out, hence the "?". Its type text stays the same.
            out += fmt::format("{}{}{}: {};", inner, key(f.ser), f.def ? "?" : "", field_type(f));
        }
        // Members put the closing brace on a line of its own. With a lead alone the object stays
        // on one line, and with neither it is "{}".
        if (!fields.empty())
            out += fmt::format("\n{}", indent);
        else if (!lead.empty())
            out += " ";
        out += "}";
        return out;
    }

    // Names that are not plain identifiers must be quoted as keys: "2fa" starts with a digit and
    // "a-b" has a dash, while "user_id" stays bare. The cast to unsigned char is required, as
    // isalnum is undefined for negative values.
    static std::string key(std::string_view k) {
        bool ident = !k.empty() && !(k[0] >= '0' && k[0] <= '9');
        for (char ch : k)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$')) ident = false;
        return ident ? std::string(k) : quote(k);
    }

    static std::string quote(std::string_view s) {
        std::string out = "\"";
        for (char ch : s) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        return out + "\"";
    }

    static std::string doc_block(std::string_view doc, std::string_view indent) {
        if (doc.empty()) return {};
        std::string out = fmt::format("{}/**\n", indent);
        std::size_t start = 0;
        // The "<=" lets a text that ends in a newline produce a last, empty comment line.
        while (start <= doc.size()) {
            auto end = doc.find('\n', start);
            std::string_view line = doc.substr(start, end == std::string_view::npos ? doc.npos : end - start);
            std::string text(line);
            // "*/" inside a text would end the comment early.
            for (std::size_t p = 0; (p = text.find("*/", p)) != std::string::npos; p += 3)
                text.replace(p, 2, "*\\/");
            out += fmt::format("{} *{}\n", indent, text);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        out += fmt::format("{} */\n", indent);
        return out;
    }

    std::string variant(d::Definition const& def, d::VariantDesc const& v) {
        std::string tag = quote(v.ser);
        switch (def.tagging) {
            case json::Tagging::Internal: {
                std::string lead = fmt::format(" {}: {};", key(def.tag), tag);
                // An internal tag sits among the variant's own members. A single unnamed member is
                // therefore joined by intersection, as in ({ type: "a"; } & T), while named
                // members follow the tag in one object.
                if (v.body == d::Body::Unnamed) {
                    // Several unnamed members have no keys to stand beside the tag, so this shape
                    // is an error.
                    if (v.fields.size() != 1)
                        fail(fmt::format("variant {} has several unnamed members under a tag", v.name));
                    return fmt::format("({{{} }} & {})", lead, field_type(v.fields.at(0)));
                }
                if (v.body == d::Body::Unit) return fmt::format("{{{} }}", lead);
                return object(v.fields, lead, "\t");
            }
            case json::Tagging::External:
            case json::Tagging::Transparent:
                break;
        }
        // Without an inner tag the variant's name is the wrapper: a unit variant is the bare
        // string "A", one unnamed member gives { A: T }, and several give { A: [T, U] }.
        switch (v.body) {
            case d::Body::Unit:
                return tag;
            case d::Body::Unnamed:
                if (v.fields.size() == 1)
                    return fmt::format("{{ {}: {} }}", key(v.ser), field_type(v.fields[0]));
                return fmt::format("{{ {}: {} }}", key(v.ser), tuple(v.fields));
            case d::Body::Named: {
                std::string out = fmt::format("{{ {}: {{ ", key(v.ser));
                bool first = true;
                for (auto const& f : v.fields) {
                    out += fmt::format("{}{}{}: {}", first ? "" : "; ", key(f.ser), f.def ? "?" : "",
                                       field_type(f));
                    first = false;
                }
                return out + " } }";
            }
        }
        return tag;
    }

    std::string tuple(std::vector<d::FieldDesc> const& fields) {
        std::string out = "[";
        for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + field_type(fields[i]);
        return out + "]";
    }

    std::string definition(d::NamedType const& t) {
        auto const& def = t.def;
        if (def.kind == d::DefKind::Struct) {
            // A struct that wraps one value is written as that value's type, with no object or
            // tuple around it. A tuple struct with one string is just "string".
            bool newtype = def.fields.size() == 1 &&
                           (def.shape == json::Shape::Tuple || def.tagging == json::Tagging::Transparent);
            if (newtype) return field_type(def.fields[0]);
            if (def.shape == json::Shape::Tuple) return tuple(def.fields);
            return object(def.fields, "", "");
        }
        // An enum with no variants has no possible value, which is what "never" says.
        if (def.variants.empty()) return "never";
        std::string out;
        for (auto const& v : def.variants) {
            // Each variant starts on a new line, so an enum's text begins with a newline.
            // render_typescript looks for that to avoid a trailing space after "=".
            out += "\n";
            out += doc_block(v.doc, "\t");
            out += "\t| " + variant(def, v);
        }
        return out;
    }
};

}  // namespace

std::expected<std::string, BindgenError> render_typescript(Bindings const& b) {
    std::string out =
        "// This file is generated by murmel-bindgen from the application's record declarations. Do not "
        "edit;\n"
        "// run the generator instead.\n\n"
        "/* eslint-disable */\n";
    // Types are told apart by path in the collection, but the output file has a single namespace,
    // so equal names from different paths would clash.
    std::set<std::string, std::less<>> names;
    for (auto const& t : b.types.types()) {
        if (!names.insert(t.name).second)
            return std::unexpected(BindgenError{fmt::format("two exported types are named {}", t.name)});
    }
    // Set when a command takes a channel directly as a parameter. The Channel type is written only
    // then, after the commands.
    bool channels = false;
    for (auto const& t : b.types.types()) {
        Renderer r{b.types, t.path()};
        std::string body = r.definition(t);
        if (r.error) return std::unexpected(*r.error);
        out += "\n";
        out += Renderer::doc_block(t.doc, "");
        out += fmt::format("export type {} ={}{};\n", t.name, body.starts_with("\n") ? "" : " ", body);
    }
    if (!b.commands.empty()) {
        out +=
            "\n/** The application's commands: arguments in order and the reply. */\nexport type Commands = "
            "{\n";
        for (auto const& c : b.commands) {
            Renderer r{b.types, "command " + c.name};
            out += Renderer::doc_block(c.doc, "\t");
            out += fmt::format("\t{}: {{ args: {{", Renderer::key(c.name));
            bool first = true;
            for (auto const& [name, type] : c.params) {
                if (type.kind == d::RefKind::Channel) channels = true;
                out += fmt::format("{} {}: {}", first ? "" : ";", Renderer::key(name), r.ref(type));
                first = false;
            }
            // No arguments: an object with no keys, so a stray argument is a type error.
            if (c.params.empty()) {
                // Removes the "{" already written after "args:", so that the Record type can stand
                // in its place.
                out.resize(out.size() - 1);
                out += "Record<string, never>";
            } else {
                out += " }";
            }
            out += fmt::format("; result: {}; error: {} }};\n", r.ref(c.result),
                               c.error ? r.ref(*c.error) : "never");
            // Checked only after the arguments, result and error type have all been rendered,
            // since any of them may have failed.
            if (r.error) return std::unexpected(*r.error);
        }
        out += "};\n";
        if (channels)
            out +=
                "\n/** A channel argument: the page receives the messages the application sends on it. */\n"
                "export type Channel<T> = { readonly id: number; onmessage: (message: T) => void };\n";
        // These helper types are built on Commands, so they are written only when it is.
        out +=
            "\n/** The name of every command. */\nexport type CommandName = keyof Commands;\n"
            "\n/** What a command is passed, by the keys the application reads. */\n"
            "export type CommandArgs<K extends CommandName> = Commands[K][\"args\"];\n"
            "\n/** What a command answers on success. */\n"
            "export type CommandResult<K extends CommandName> = Commands[K][\"result\"];\n";
    }
    return out;
}

// Fills in the types only. The commands stay empty, so rendering this collection ends after the
// last type.
Bindings application_bindings() {
    Bindings b;
    // Start-up merges the records into the bindings, then adds the widget mode
    // itself (it is normally reached already).
    b.types.merge(types::type_collection());
    json::desc::register_type<types::ui::WidgetMode>(b.types);
    return b;
}

}  // namespace mrm::bindgen
