// The in-memory form of the local configuration file and its reader and
// writer over streams (the conf_ functions keep one process-wide list).
#ifndef KESTOVA_SERVICE_TEXT_LOCALCONF_H
#define KESTOVA_SERVICE_TEXT_LOCALCONF_H

#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestova::conf {

struct Option {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> comment; // comment lines before it, line ends kept
};

struct Section {
    std::string name;
    std::optional<std::string> comment;
    std::vector<std::unique_ptr<Option>> options;

    Option* find(const char* option) const;
};

struct ConfList {
    std::vector<std::unique_ptr<Section>> sections;
    std::optional<std::string> bottom_comment; // comment lines after the last option

    Section* find(const char* section) const;
    bool empty() const { return sections.empty(); }
};

// Reads either format from `f`; `path` names the file in diagnostics. 0, or
// -1 with a diagnostic line (the sections read so far stay in `out`).
int read_stream(FILE* f, const char* path, ConfList& out);

// Writes the sectioned format.
void write_stream(FILE* f, const ConfList& list);

// One setting of the common libraries, as the local configuration gives it:
// from the process-wide list when that holds the section, else from the
// default file (QUODRA_HOME/quodra.conf), read for this one look-up
// and not loaded (a later conf_read_file of any file still reads it). Nothing
// when neither has the option.
std::optional<std::string> setting_option(const char* section, const char* option);

} // namespace kestova::conf

#endif
