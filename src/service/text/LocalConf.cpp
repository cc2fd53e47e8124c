// Reader and writer of the local configuration file: the sectioned format
// ("[name]" headers, "name = value" lines, ';' and '#' comments kept for the
// write-back) and the old word format ("server NAME option NAME VALUE ...").
#include "service/text/LocalConf.h"

#include <string.h>

#include "service/format/gsprintf.h"

namespace kestova::conf {

namespace {

// Longest piece of a line, and of an old-format word, read at once; longer
// ones are read in pieces.
constexpr size_t kLinePiece = 10238;
constexpr size_t kWordPiece = 10239;

// One line with its line end, or a piece of kLinePiece characters; false at
// the end of the file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while (line.size() < kLinePiece && (c = getc(f)) != EOF) {
        line.push_back((char)c);
        if (c == '\n')
            break;
    }
    return !line.empty();
}

std::string trim(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        b++;
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

enum class Format { Sectioned, Words, Unknown };

Format detect(FILE* f) {
    std::string line;
    while (read_line(f, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t[0] == '[')
            return Format::Sectioned;
        return t.compare(0, 6, "server") == 0 ? Format::Words : Format::Unknown;
    }
    return Format::Unknown;
}

void append(std::optional<std::string>& text, const std::string& more) {
    if (text)
        *text += more;
    else
        text = more;
}

int read_sectioned(FILE* f, ConfList& out) {
    std::string line;
    std::optional<std::string> pending;
    Section* current = nullptr;
    // Sections of this file only: one met again collects the later options.
    std::vector<Section*> seen;
    while (read_line(f, line)) {
        char first = line[0];
        if (first == '\n' || first == '\r')
            continue;
        if (first == ';' || first == '#') {
            append(pending, line);
            continue;
        }
        if (first == '[') {
            size_t close = line.find(']', 1);
            std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            current = nullptr;
            for (Section* s : seen)
                if (s->name == name)
                    current = s;
            if (!current) {
                auto s = std::make_unique<Section>();
                s->name = name;
                s->comment = std::move(pending);
                pending.reset();
                current = s.get();
                seen.push_back(current);
                out.sections.push_back(std::move(s));
            }
            continue;
        }
        if (!current)
            continue;
        std::string t = trim(line);
        if (t.empty())
            continue;
        auto o = std::make_unique<Option>();
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            o->name = t;
            o->value = t;
        } else {
            o->name = trim(t.substr(0, eq));
            o->value = trim(t.substr(eq + 1));
        }
        o->comment = std::move(pending);
        pending.reset();
        current->options.push_back(std::move(o));
    }
    if (pending)
        out.bottom_comment = std::move(pending);
    return 0;
}

// The old format's word reader: words end at blanks, tabs and line ends, and
// the line count follows the line feeds consumed.
class Words {
public:
    explicit Words(FILE* f) : f_(f) {}
    int line() const { return line_; }

    // False at the end of the file.
    bool next(std::string& word) {
        word.clear();
        int c;
        while ((c = getc(f_)) != EOF && space(c))
            if (c == '\n')
                line_++;
        if (c == EOF)
            return false;
        word.push_back((char)c);
        while (word.size() < kWordPiece && (c = getc(f_)) != EOF) {
            if (space(c)) {
                ungetc(c, f_);
                break;
            }
            word.push_back((char)c);
        }
        return true;
    }
    void skip_line() {
        int c;
        while ((c = getc(f_)) != EOF && c != '\n') {
        }
        if (c == '\n')
            line_++;
    }
    // A keyword or a name: words starting with '#' or ';' comment out the
    // rest of their line.
    bool next_name(std::string& word) {
        for (;;) {
            if (!next(word))
                return false;
            if (word[0] != '#' && word[0] != ';')
                return true;
            skip_line();
        }
    }

private:
    static bool space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    FILE* f_;
    int line_ = 1;
};

int read_words(FILE* f, ConfList& out) {
    Words w(f);
    std::string word;
    for (;;) {
        if (!w.next_name(word))
            return 0;
        bool ok = false;
        if (word == "server" || word == "section") {
            std::string name;
            if (w.next_name(name)) {
                auto s = std::make_unique<Section>();
                s->name = name;
                out.sections.insert(out.sections.begin(), std::move(s));
                ok = true;
            }
        } else if (word == "option" && !out.sections.empty()) {
            std::string name, value;
            if (w.next_name(name) && w.next(value)) {
                auto o = std::make_unique<Option>();
                o->name = name;
                o->value = value;
                auto& opts = out.sections.front()->options;
                opts.insert(opts.begin(), std::move(o));
                ok = true;
            }
        }
        if (!ok) {
            comlib_printf(0, "conf_read_file: syntax error(line %d)\n", w.line());
            return -1;
        }
    }
}

} // namespace

Option* Section::find(const char* option) const {
    if (!option)
        return nullptr;
    for (const auto& o : options)
        if (o->name == option)
            return o.get();
    return nullptr;
}

Section* ConfList::find(const char* section) const {
    if (!section)
        return nullptr;
    for (const auto& s : sections)
        if (s->name == section)
            return s.get();
    return nullptr;
}

int read_stream(FILE* f, const char* path, ConfList& out) {
    Format fmt = detect(f);
    if (fmt == Format::Unknown) {
        comlib_printf(0, "read_config_from_file: wrong format of file \"%s\"\n", path ? path : "");
        return -1;
    }
    rewind(f);
    return fmt == Format::Sectioned ? read_sectioned(f, out) : read_words(f, out);
}

void write_stream(FILE* f, const ConfList& list) {
    for (const auto& s : list.sections) {
        if (s->comment)
            fputs(s->comment->c_str(), f);
        fprintf(f, "[%s]\n", s->name.c_str());
        for (const auto& o : s->options) {
            if (o->comment)
                fputs(o->comment->c_str(), f);
            if (o->value)
                fprintf(f, "%s=%s\n", o->name.c_str(), o->value->c_str());
        }
        fputs("\n", f);
    }
    if (list.bottom_comment)
        fputs(list.bottom_comment->c_str(), f);
}

} // namespace kestova::conf
