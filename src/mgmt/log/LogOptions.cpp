// The value grammar of log options, the known option names and the level
// words.
#include "mgmt/log/LogOptions.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kestova/log.h"

namespace {

// The option names this library knows; '-' and '_' spellings are separate
// rows, as the check compares plainly.
const char* const kOptionNames[] = {
    "verbose",
    "all",
    "alarm",
    "standard",
    "interaction",
    "trace",
    "debug",
    "buffering",
    "segment",
    "expire",
    "share-expire",
    "message_file",
    "MessageFile",
    "message-file",
    "debug_level",
    "debug-level",
    "event_log_host",
    "EventLogHost",
    "event-log-host",
    "time_format",
    "time-format",
    "time_convert",
    "time-convert",
    "message_format",
    "message-format",
    "spool",
    "memory_storage_size",
    "memory-storage-size",
    "compatible_output_priority",
    "compatible-output-priority",
    "print_attributes",
    "print-attributes",
    "memory",
    "no_memory_mapping",
    "no-memory-mapping",
    "check_point",
    "check-point",
    "keep-startup-file",
};
// Adding or removing a name means changing the count here as well, or the build stops.
static_assert(sizeof kOptionNames / sizeof kOptionNames[0] == 38, "the known option names");

struct VerboseLevel {
    const char* name;
    int level;
    int mask;
};
// These masks are not cumulative except in the "all" and "yes" rows: "standard" is 0x08 here,
// while LogLevelToPriorityMask gives 0x18 for that level. The "yes" and "no" rows let a plain
// switch word stand for all or none.
const VerboseLevel kVerboseLevels[] = {
    {"all", LOG_LEVEL_ALL, 0x1F},
    {"alarm", LOG_LEVEL_ALARM, 0x10},
    {"standard", LOG_LEVEL_STANDARD, 0x08},
    {"interaction", LOG_LEVEL_INTERACTION, 0x04},
    {"trace", LOG_LEVEL_TRACE, 0x02},
    {"debug", LOG_LEVEL_DEBUG, 0x01},
    {"none", LOG_LEVEL_NONE, 0},
    {"yes", LOG_LEVEL_ALL, 0x1F},
    {"no", LOG_LEVEL_NONE, 0},
};

const VerboseLevel* findLevel(const char* name) {
    if (!name)
        return nullptr;
    for (const VerboseLevel& v : kVerboseLevels)
        if (strcasecmp(v.name, name) == 0)
            return &v;
    return nullptr;
}

bool isSpace(char c) {
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 127 can have.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

// The result is a literal or one of the caller's own pointers, so it must not be freed and may
// live only as long as `value`. "ON" gives "yes", "0" gives "no", and "10 MB" comes back as it is.
const char* LogicalAliases(const char* value, const char* dflt) {
    if (!value)
        return dflt;
    static const char* const yes[] = {"true", "yes", "on", "y", "1"};
    static const char* const no[] = {"false", "no", "off", "n", "0"};
    for (const char* w : yes)
        if (strcasecmp(value, w) == 0)
            return "yes";
    for (const char* w : no)
        if (strcasecmp(value, w) == 0)
            return "no";
    return value;
}

// " 10 MB" stores 10 and returns "MB"; "10" returns an empty string, not null. `number` is left
// untouched when there is no digit.
const char* parse_long(const char* text, long* number) {
    if (!text)
        return nullptr;
    while (*text == ' ')
        text++;
    long long v = 0;
    int digits = 0;
    // Adding stops once v passes INT_MAX, so v cannot overflow, yet the remaining digits are still
    // consumed and do not end up in the unit. For "99999999999" v stops at 9999999999 and the
    // result is 2147483647.
    for (; digits < 99 && *text >= '0' && *text <= '9'; digits++, text++)
        if (v <= INT_MAX)
            v = v * 10 + (*text - '0');
    if (digits == 0)
        return nullptr;
    if (number)
        *number = v > INT_MAX ? INT_MAX : static_cast<long>(v);
    while (*text == ' ')
        text++;
    return text;
}

// This is a prefix test: "MBytes" matches both "m" and "mb", so a caller that tells them apart has
// to try the longer unit first.
bool logUnitIs(const char* rest, const char* unit) {
    return rest && strncasecmp(rest, unit, std::strlen(unit)) == 0;
}

char* pack_option_value(char* text) {
    if (!text)
        return text;
    const char* p = text;
    while (*p && (isSpace(*p) || *p == '"'))
        p++;
    char* w = text;
    // w never gets ahead of p, so the text can be packed in its own buffer. Blanks between words
    // stay: "a b" in quotes becomes a b.
    for (; *p; p++)
        if (*p != '"')
            *w++ = *p;
    *w = 0;
    while (w > text && isSpace(w[-1]))
        *--w = 0;
    return text;
}

// The first pass counts the items to size the block, the second cuts them. The text a,"b,c",d
// gives three items: a then b,c then d. An empty text gives one empty item, and a quote left open
// makes the rest a single item.
int parse_options_list(const char* text, int* count, char*** items) {
    if (count)
        *count = 0;
    if (items)
        *items = nullptr;
    if (!text || !items)
        return 0;
    size_t len = std::strlen(text);
    int n = 1;
    bool quoted = false;
    for (const char* p = text; *p; p++) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            n++;
    }
    // The pointers come first, where malloc's alignment suits them, and the copied text follows,
    // so one free releases both.
    size_t table = (static_cast<size_t>(n) + 1) * sizeof(char*);
    char** block = static_cast<char**>(std::malloc(table + len + 1));
    if (!block)
        return 0;
    char* copy = reinterpret_cast<char*>(block) + table;
    std::memcpy(copy, text, len + 1);
    int k = 0;
    block[k++] = copy;
    // An unclosed quote leaves the flag set after the first pass; without this reset the second
    // pass would split differently from the count.
    quoted = false;
    for (char* p = copy; *p; p++) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted) {
            *p = 0;
            block[k++] = p + 1;
        }
    }
    block[k] = nullptr;
    // Cleaning waits until the splitting is done, because it removes the quotes that protect
    // commas. Each item only shrinks in place and cannot reach its neighbour.
    for (int i = 0; i < k; i++)
        pack_option_value(block[i]);
    *items = block;
    if (count)
        *count = k;
    return k;
}

void free_options(char** items) {
    std::free(items);
}

int LogCheckOptionName(const char* name) {
    if (!name)
        return 0;
    // Names with these beginnings pass without a look at the table. A "level-reassign-" name is
    // not in it either and gives 0 here; CheckReassignLevelOptionName handles those.
    if (name[0] == '#' || name[0] == ';' || ((name[0] == 'x' || name[0] == 'X') && name[1] == '-'))
        return 1;
    for (const char* known : kOptionNames)
        if (strcasecmp(known, name) == 0)
            return 1;
    return 0;
}

int GetVerboseLevel(const char* name) {
    const VerboseLevel* v = findLevel(name);
    return v ? v->level : -1;
}

// Both "none" and an unknown word give 0; GetVerboseLevel returns -1 for the unknown one.
int GetVerboseMask(const char* name) {
    const VerboseLevel* v = findLevel(name);
    return v ? v->mask : 0;
}

// A level takes in its own bit and those of the higher priorities: standard is 0x08 | 0x10 = 0x18.
int LogLevelToPriorityMask(int level) {
    switch (level) {
    case LOG_LEVEL_ALL:
    case LOG_LEVEL_DEBUG:
        return 0x1F;
    case LOG_LEVEL_TRACE:
        return 0x1E;
    case LOG_LEVEL_INTERACTION:
        return 0x1C;
    case LOG_LEVEL_STANDARD:
        return 0x18;
    case LOG_LEVEL_ALARM:
        return 0x10;
    default:
        return 0;
    }
}

int CheckReassignLevelOptionName(const char* name) {
    static const char kPrefix[] = "level-reassign-";
    const size_t n = sizeof kPrefix - 1;
    if (!name || strncasecmp(name, kPrefix, n) != 0 || !name[n])
        return -1;
    long long id = 0;
    for (const char* p = name + n; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        id = id * 10 + (*p - '0');
        // Checking after each digit keeps id within long long. Unlike parse_long, a number too
        // large is refused, not clamped: 2147483648 gives -1.
        if (id > INT_MAX)
            return -1;
    }
    return static_cast<int>(id);
}

const char* TLogLevelStr(int level) {
    static const char* const kWords[] = {"all", "debug", "trace", "interaction", "standard", "alarm"};
    return level >= 0 && level <= 5 ? kWords[level] : "none";
}
