#include "engine/src/codex_toml.hpp"

#include <algorithm>
#include <vector>

#include <toml++/toml.h>

namespace engine::codex_toml {

namespace {

constexpr std::string_view provider_id = "corvantalink";
constexpr std::string_view bom = "\xEF\xBB\xBF";

// toml++ 3.3 reaches a `__builtin_unreachable` when some characters beyond ASCII stand where
// blanks or keys may (undefined behaviour on a user's file). TOML allows such characters only in
// strings and comments, and so does "!": the parser reads a copy with each of them as "!",
// which keeps every column (columns count characters) and every verdict; values are only
// compared with ASCII texts, and edits cut the user's own text.
std::string shadow(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    if (text.starts_with(bom)) {
        out += bom;
        i = bom.size();
    }
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = n > 1 && i + n <= text.size();
        char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; whole && k < n; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            whole = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters either.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        whole = whole && cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!whole) {  // ASCII, or bytes that are not UTF-8: the parser refuses those itself
            out += text[i++];
            continue;
        }
        out += '!';
        i += n;
    }
    return out;
}

std::optional<toml::table> parse(std::string_view text, std::string* complaint = nullptr) {
    try {
        return toml::parse(shadow(text));
    } catch (const toml::parse_error& e) {
        if (complaint) {
            *complaint = std::string(e.description()) + " (line " +
                         std::to_string(e.source().begin.line) + ")";
        }
        return std::nullopt;
    }
}

// The parser reports lines and columns counted in code points; edits need byte offsets.
class Positions {
  public:
    explicit Positions(std::string_view text) : text_(text) {
        std::size_t start = text.starts_with(bom) ? bom.size() : 0;
        starts_.push_back(start);
        for (std::size_t i = start; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }

    std::size_t line_start(std::size_t line) const {
        return line >= 1 && line <= starts_.size() ? starts_[line - 1] : text_.size();
    }
    // Just past the line's "\n" (or the end of the text).
    std::size_t line_end(std::size_t line) const {
        return line < starts_.size() ? starts_[line] : text_.size();
    }
    std::size_t offset(const toml::source_position& p) const {
        std::size_t i = line_start(p.line);
        for (std::size_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col) {
            ++i;
            while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    }
    char at(const toml::source_position& p) const {
        auto i = offset(p);
        return i < text_.size() ? text_[i] : '\0';
    }

  private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

struct Change {
    std::size_t begin, end;
    std::string with;
};

std::string apply(std::string_view text, std::vector<Change> changes) {
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return a.begin > b.begin; });
    std::string out(text);
    for (auto& c : changes) out.replace(c.begin, c.end - c.begin, c.with);
    return out;
}

// A table written with a "[...]" header of its own (not inline, not made by dotted keys).
bool has_header(const toml::table& t, const Positions& pos) {
    return !t.is_inline() && t.source().begin.line != 0 && pos.at(t.source().begin) == '[';
}

// The last line that holds one of the table's own keys or values.
std::size_t last_line_of(const toml::table& t, const Positions& pos, std::size_t last) {
    for (auto&& [k, v] : t) {
        if (auto* sub = v.as_table(); sub && !sub->is_inline()) {
            if (!has_header(*sub, pos)) last = last_line_of(*sub, pos, last);
            continue;
        }
        if (auto* arr = v.as_array(); arr && arr->is_array_of_tables() && !arr->empty() &&
                                      arr->front().is_table() &&
                                      has_header(*arr->front().as_table(), pos))
            continue;
        last = std::max<std::size_t>(last, v.source().end.line);
    }
    return last;
}

std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Our provider table's text from its header through its last value, with the blank line this
// program puts before it; comments and tables after it stay the user's.
std::optional<Change> our_table(const toml::table& doc, std::string_view text,
                                const Positions& pos) {
    auto* providers = doc.get_as<toml::table>("model_providers");
    if (!providers) return std::nullopt;
    auto* ours = providers->get_as<toml::table>(provider_id);
    if (!ours || !has_header(*ours, pos)) return std::nullopt;
    std::size_t header = ours->source().begin.line;
    std::size_t begin = pos.line_start(header);
    std::size_t end = pos.line_end(last_line_of(*ours, pos, header));
    if (header > 1) {
        std::size_t prev = pos.line_start(header - 1);
        if (trim(text.substr(prev, begin - prev)).empty()) begin = prev;
    }
    return Change{begin, end, ""};
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool names_ours(const toml::table& doc) {
    auto v = doc["model_provider"].value<std::string>();
    return v && *v == provider_id;
}

Result<std::string> checked(std::string result, std::string_view doing,
                            bool (*good)(const toml::table&, const std::string&),
                            const std::string& url) {
    std::string complaint = "the result did not say what it should";
    auto doc = parse(result, &complaint);
    if (doc && good(*doc, url)) return result;
    return std::unexpected(failed("Codex's config.toml could not be " + std::string(doing) +
                                  ": the edited file would not be valid (" + complaint +
                                  "); nothing was changed"));
}

bool points_at_doc(const toml::table& doc, const std::string& url) {
    auto base = doc["model_providers"][provider_id]["base_url"].value<std::string>();
    return names_ours(doc) && base && *base == url;
}

bool clear_of_ours(const toml::table& doc, const std::string&) {
    return !names_ours(doc) && !doc["model_providers"][provider_id];
}

}  // namespace

std::optional<std::string> problem(std::string_view text) {
    std::string complaint;
    if (parse(text, &complaint)) return std::nullopt;
    return complaint;
}

Result<Edit> on(std::string_view current, const std::string& url, const std::string& key) {
    std::string complaint;
    auto doc = parse(current, &complaint);
    if (!doc) {
        return std::unexpected(failed("Codex's config.toml is not valid TOML (" + complaint +
                                      "); fix it and try again"));
    }
    Positions pos(current);
    std::vector<Change> changes;
    Edit edit;
    if (auto table = our_table(*doc, current, pos)) changes.push_back(*table);
    const std::string ours = toml_string(provider_id);
    if (auto* node = doc->get("model_provider")) {
        auto begin = pos.offset(node->source().begin), end = pos.offset(node->source().end);
        if (!names_ours(*doc)) edit.replaced_provider = std::string(current.substr(begin, end - begin));
        changes.push_back({begin, end, ours});
    } else {
        std::size_t top = current.starts_with(bom) ? bom.size() : 0;
        changes.push_back({top, top, "model_provider = " + ours + "\n"});
    }
    std::string out = apply(current, changes);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n[model_providers.corvantalink]\n";
    out += "name = \"Corvanta Dudo\"\n";
    out += "base_url = " + toml_string(url) + "\n";
    out += "wire_api = \"responses\"\n";
    out += "http_headers = { \"Authorization\" = " + toml_string("Bearer " + key) + " }\n";
    auto result = checked(std::move(out), "switched on", points_at_doc, url);
    if (!result) return std::unexpected(result.error());
    edit.text = std::move(*result);
    return edit;
}

Result<std::string> off(std::string_view current, std::optional<std::string_view> provider) {
    std::string complaint;
    auto doc = parse(current, &complaint);
    if (!doc) {
        return std::unexpected(failed("Codex's config.toml is not valid TOML (" + complaint +
                                      "); fix it and try again"));
    }
    Positions pos(current);
    std::vector<Change> changes;
    if (auto table = our_table(*doc, current, pos)) changes.push_back(*table);
    if (names_ours(*doc)) {
        const toml::node* value = doc->get("model_provider");
        if (provider) {
            changes.push_back(
                {pos.offset(value->source().begin), pos.offset(value->source().end),
                 std::string(*provider)});
        } else {
            // One key and its value make whole lines of their own: take those lines out.
            for (auto&& [k, v] : *doc) {
                if (k.str() != "model_provider") continue;
                changes.push_back({pos.line_start(k.source().begin.line),
                                   pos.line_end(v.source().end.line), ""});
            }
        }
    }
    return checked(apply(current, changes), "switched off", clear_of_ours, "");
}

bool points_at(std::string_view current, const std::string& url) {
    auto doc = parse(current);
    return doc && points_at_doc(*doc, url);
}

}  // namespace engine::codex_toml
