// The conf_ functions over the process-wide configuration list, the lists
// kept for other files, and the one option cursor.
#include <stdlib.h>
#include <string.h>

#include "kestova/gconf.h"
#include "service/format/gsprintf.h"
#include "service/text/LocalConf.h"

using namespace kestova::conf;

namespace {

// The list of a file that is not current at the moment, parked under its name so that a later
// switch back restores it, unsaved changes included, without reading the file again.
struct KeptFile {
    // No value stands for the default file, the one path_of() builds when the caller passes a null
    // name.
    std::optional<std::string> name;
    std::unique_ptr<ConfList> list;
};

struct State {
    // Other functions dereference this without a test, so it must hold a list whenever a conf_
    // function returns; an empty list means nothing is loaded.
    std::unique_ptr<ConfList> list = std::make_unique<ConfList>();
    std::optional<std::string> current_filename;
    std::vector<KeptFile> file_list;
    // Both cursor pointers borrow from `list`. Whatever replaces the list or erases the option
    // under the cursor has to clear them first, or they would point at freed memory.
    Section* cursor_section = nullptr;
    Option* cursor_option = nullptr;
    // Nonzero makes failed opens and writes report through comlib_printf; the return codes do not
    // depend on it.
    int verbose = 1;

    void reset_cursor() {
        cursor_section = nullptr;
        cursor_option = nullptr;
    }
};

State& state() {
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static State* s = new State; // lives to process exit, never destroyed
    return *s;
}

std::optional<std::string> name_of(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}

// With a null name and QUODRA_HOME set to /opt/q the result is /opt/q/quodra.conf; with the
// variable unset it is ./quodra.conf.
std::string path_of(const char* file_name) {
    if (file_name)
        return file_name;
    const char* home = getenv("QUODRA_HOME");
    return std::string(home ? home : ".") + "/quodra.conf";
}

// Adds to whatever `out` already holds, so callers pass an empty list. Returns -1 if the file
// can't be opened, otherwise the result of read_stream.
int read_into(const char* file_name, ConfList& out) {
    std::string path = path_of(file_name);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        if (state().verbose)
            comlib_printf(0, "read_config_from_file: can't open \"%s\"\n", path.c_str());
        return -1;
    }
    int rc = read_stream(f, path.c_str(), out);
    fclose(f);
    return rc;
}

// The pointer borrows the string's own buffer and is good only until that string is changed or
// destroyed.
const char* text(const std::optional<std::string>& s) {
    return s ? s->c_str() : nullptr;
}

} // namespace

// The default file is consulted only when the loaded list lacks the whole section. A section that
// is loaded but lacks the option gives no value, and the file is not opened. The result is a copy,
// so it outlives the temporary list.
std::optional<std::string> kestova::conf::setting_option(const char* section, const char* option) {
    const Section* s = state().list->find(section);
    // Declared outside the branch because `s` may point into it until the value has been copied
    // out.
    ConfList file;
    if (!s) {
        std::string path = path_of(nullptr);
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            return std::nullopt;
        read_stream(f, path.c_str(), file);
        fclose(f);
        s = file.find(section);
    }
    const Option* o = s ? s->find(option) : nullptr;
    if (!o || !o->value)
        return std::nullopt;
    return o->value;
}

extern "C" {

int conf_read_file(const char* file_name) {
    State& st = state();
    // A loaded list is left alone and counts as success, whatever name is passed; conf_clear_all()
    // or conf_re_read_file() is the way to load again.
    if (!st.list->empty())
        return 0;
    st.current_filename = name_of(file_name);
    st.reset_cursor();
    return read_into(file_name, *st.list);
}

int conf_re_read_file(const char* file_name) {
    State& st = state();
    // Reading goes into a separate list, so a failed read leaves the current options and the
    // cursor untouched. The current file name is not changed in either case.
    auto fresh = std::make_unique<ConfList>();
    int rc = read_into(file_name, *fresh);
    if (rc == 0) {
        st.reset_cursor();
        st.list = std::move(fresh);
    }
    return rc;
}

// Returns 1 if the file is already current, 0 if its kept list was restored, and otherwise what
// conf_read_file() gives.
int conf_set_current_file(const char* file_name) {
    State& st = state();
    std::optional<std::string> wanted = name_of(file_name);
    if (wanted == st.current_filename)
        return 1;
    st.reset_cursor();
    auto& kept = st.file_list;
    // An older list kept under the current name is dropped first, so a name occurs at most once in
    // file_list.
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->name == st.current_filename) {
            kept.erase(it);
            break;
        }
    }
    kept.push_back(KeptFile{st.current_filename, std::move(st.list)});
    // The move above left `list` null; the empty one restores the rule that it is never null and
    // lets conf_read_file() below actually read.
    st.list = std::make_unique<ConfList>();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->name == wanted) {
            st.list = std::move(it->list);
            // The list has to be moved out before its entry is erased, since erasing destroys the
            // entry.
            kept.erase(it);
            st.current_filename = wanted;
            return 0;
        }
    }
    int rc = conf_read_file(file_name);
    // The switch takes effect even if the read failed: the wanted file is then current with
    // whatever was read, possibly nothing.
    st.current_filename = wanted;
    return rc;
}

const char* conf_get_current_file(void) {
    return text(state().current_filename);
}

int conf_clear_all(void) {
    State& st = state();
    st.reset_cursor();
    // The current file name and the lists kept for other files stay as they are.
    st.list = std::make_unique<ConfList>();
    return 0;
}

// Null means a missing section, a missing option or an option without a value. The text belongs to
// the list, so callers must not free it or hold it across a change of that option.
const char* conf_get_option(const char* server_name, const char* option_name) {
    Section* s = state().list->find(server_name);
    Option* o = s ? s->find(option_name) : nullptr;
    return o ? text(o->value) : nullptr;
}

const char* conf_set_option(const char* server_name, const char* option_name, const char* value) {
    if (!server_name || !option_name)
        return nullptr;
    ConfList& l = *state().list;
    Section* s = l.find(server_name);
    if (!s) {
        // Sections and options are held by pointer, so growing the vectors does not move them and
        // the cursor stays valid.
        auto fresh = std::make_unique<Section>();
        fresh->name = server_name;
        s = fresh.get();
        l.sections.push_back(std::move(fresh));
    }
    Option* o = s->find(option_name);
    if (!o) {
        auto fresh = std::make_unique<Option>();
        fresh->name = option_name;
        o = fresh.get();
        s->options.push_back(std::move(fresh));
    }
    // The copy is made before the old text is replaced, so `value` may be a pointer that
    // conf_get_option() returned for this same option. A null value keeps the option but leaves it
    // without a value.
    o->value = name_of(value);
    return text(o->value);
}

int conf_clear_option(const char* server_name, const char* option_name) {
    State& st = state();
    Section* s = st.list->find(server_name);
    if (!s || !option_name)
        return 0;
    for (auto it = s->options.begin(); it != s->options.end(); ++it) {
        if ((*it)->name == option_name) {
            // This must come before the erase, which frees the option the cursor points at.
            if (st.cursor_option == it->get())
                st.cursor_option = nullptr;
            s->options.erase(it);
            break;
        }
    }
    return 0;
}

// With options a, b and c, a null option name gives a, then "a" gives b, "b" gives c and "c" gives
// null. A null server name continues in the section of the previous call.
const char* conf_get_next_option(const char* server_name, const char* option_name) {
    State& st = state();
    if (!server_name && !option_name)
        return nullptr;
    if (server_name) {
        Section* s = st.list->find(server_name);
        if (!s)
            return nullptr;
        // Moving to another section drops the option position, which belongs to the old one.
        if (s != st.cursor_section) {
            st.cursor_section = s;
            st.cursor_option = nullptr;
        }
    }
    Section* s = st.cursor_section;
    if (!s)
        return nullptr;
    auto next_of = [s](const Option* o) -> Option* {
        for (size_t i = 0; i < s->options.size(); i++)
            if (s->options[i].get() == o)
                return i + 1 < s->options.size() ? s->options[i + 1].get() : nullptr;
        return nullptr;
    };
    if (!option_name) {
        st.cursor_option = s->options.empty() ? nullptr : s->options.front().get();
    } else if (st.cursor_option) {
        // The cursor moves only if the caller names the option it stands on. With the cursor on b,
        // asking again with "a" returns b once more.
        if (st.cursor_option->name == option_name)
            st.cursor_option = next_of(st.cursor_option);
    } else if (Option* match = s->find(option_name)) {
        // Without a position, after a section change or at the end of a walk, the named option
        // itself is looked up and the walk goes on behind it.
        st.cursor_option = next_of(match);
    }
    return st.cursor_option ? st.cursor_option->name.c_str() : nullptr;
}

// Returns 1 for an unknown section, 0 after a full walk, or the first nonzero callback result,
// which ends the walk. The callback must not add or clear options in this section, because the
// loop is still iterating over them.
int conf_walk_server(const char* server_name, conf_walk_proc_t callback) {
    Section* s = state().list->find(server_name);
    if (!s)
        return 1;
    if (!callback)
        return 0;
    for (const auto& o : s->options) {
        int rc = callback(o->name.c_str(), text(o->value));
        if (rc != 0)
            return rc;
    }
    return 0;
}

XKVList* conf_to_xkvlist(const char* server_name) {
    Section* s = state().list->find(server_name);
    // Null tells an unknown section apart from a known one without options, which yields a list
    // with nothing added.
    if (!s)
        return nullptr;
    XKVList* l = XKVListCreate();
    for (const auto& o : s->options)
        XKVListAddString(l, o->name.c_str(), o->value ? o->value->c_str() : "");
    return l;
}

int conf_is_server_exist(const char* server_name) {
    return state().list->find(server_name) ? 1 : 0;
}

const char* conf_get_next_num_server(int num) {
    const auto& secs = state().list->sections;
    return num >= 0 && (size_t)num < secs.size() ? secs[(size_t)num]->name.c_str() : nullptr;
}

// Walks from the last section to the first: with A, B and C, null gives C, "C" gives B and "A"
// gives null. A name that is not found starts again at C.
const char* conf_get_next_server(const char* server_name) {
    const auto& secs = state().list->sections;
    if (secs.empty())
        return nullptr;
    if (server_name) {
        for (size_t i = 0; i < secs.size(); i++)
            if (secs[i]->name == server_name)
                return i == 0 ? nullptr : secs[i - 1]->name.c_str();
    }
    return secs.back()->name.c_str();
}

const char* conf_find_server_name(const char* home_location, const char* server_type) {
    if (!home_location || !server_type)
        return nullptr;
    for (const auto& s : state().list->sections) {
        Option* h = s->find("home-location");
        Option* t = s->find("server-type");
        // Both options need a value and must match exactly, case included; the first such section
        // in list order wins.
        if (h && t && h->value && t->value && *h->value == home_location && *t->value == server_type)
            return s->name.c_str();
    }
    return nullptr;
}

int conf_write_file(const char* file_name) {
    FILE* f = file_name ? fopen(file_name, "w") : stdout;
    if (!f) {
        if (state().verbose)
            comlib_printf(0, "conf_write_file: can't open file '%s'\n", file_name);
        return -1;
    }
    write_stream(f, *state().list);
    // A full disk shows only here: report it instead of success.
    bool failed = ferror(f) != 0;
    // The close or flush stands first in the condition so that it runs even if an error is already
    // known. Standard output is only flushed, since the rest of the process still uses it.
    failed = (file_name ? fclose(f) : fflush(f)) != 0 || failed;
    if (failed) {
        if (state().verbose)
            comlib_printf(0, "conf_write_file: can't write file '%s'\n", file_name ? file_name : "stdout");
        return -1;
    }
    return 0;
}

void conf_print_options(FILE* f) {
    if (!f)
        return;
    const ConfList& l = *state().list;
    if (l.empty()) {
        fprintf(f, "server_list is empty\n");
        return;
    }
    for (const auto& s : l.sections) {
        fprintf(f, "server-name: %s\n", s->name.c_str());
        fprintf(f, "server-comment: %s\n", s->comment ? s->comment->c_str() : "empty");
        for (const auto& o : s->options) {
            fprintf(f, "  option: %s,\t", o->name.c_str());
            fprintf(f, "value %s\t", o->value ? o->value->c_str() : "unknown");
            fprintf(f, "comment %s\n", o->comment ? o->comment->c_str() : "empty");
        }
        fprintf(f, "\n");
    }
}

} // extern "C"
