// Message catalogue files: one pass over the stream (positioned after the CRC
// line) reads the header and the entries, then the entries are validated.
// Diagnostics go to the standard error stream; only errorCount decides.
#include "mgmt/log/LmsParser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kFieldSize = 999; // 998 characters and a NUL
// Room for fgets to store 998 characters, the newline and the NUL; Parse discards what a longer
// line has left.
constexpr int kHeaderSize = 1000;

// Copies n bytes and adds the NUL itself, so s may point into the middle of a longer text. The
// copy comes from malloc and must go back through free; null means out of memory.
char* dup(const char* s, size_t n) {
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d) {
        std::memcpy(d, s, n);
        d[n] = 0;
    }
    return d;
}

char* dup(const char* s) {
    return s ? dup(s, std::strlen(s)) : nullptr;
}

// The whole text as a decimal number; an empty text only where `empty` allows
// it (then 0).
bool whole_number(const char* text, int* value, bool empty = false) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    *value = static_cast<int>(v);
    // strtol leaves end at the start when it finds no digits, so "" passes only with `empty`,
    // while "abc" and "12x" fail because end does not reach the NUL.
    return end && *end == 0 && (end != text || empty);
}

const char* const kPriorities[] = {"DEBUG", "TRACE", "INTERACTION", "STANDARD", "ALARM"};
const char* const kObsoletePriorities[] = {"INFO", "WARNING", "ERROR"};
const char* const kCategories[] = {"APP", "ALARM", "AUDIT"};

// Taking the array by reference lets N be deduced, so a name added to a table needs no count
// changed. The match is exact, including case.
template <size_t N> bool one_of(const char* s, const char* const (&names)[N]) {
    for (const char* n : names)
        if (std::strcmp(s, n) == 0)
            return true;
    return false;
}

} // namespace

// Splits a format into one spec per '%' conversion, each with its text and up to three argument
// types; returns 0, or -1 at the first conversion it does not accept. For "%-*.3lld" it skips the
// flag, adds LSP_INT for the star, skips ".3", reads a 64-bit length and adds LSP_INT64: two
// arguments, eight characters of text. After -1, info may still hold the specs that came before.
int parse_format(const char* fmt, LOGFMTINFO* info) {
    if (info)
        std::memset(info, 0, sizeof *info);
    if (!fmt || !info)
        return -1;
    for (const char* p = fmt; (p = std::strchr(p, '%')) != nullptr;) {
        const char* start = p++;
        LOGPRINTFORMAT spec{};
        // Refuses a fourth type: "%*.*D" would need two ints for the stars, then a pointer and an
        // int.
        auto add = [&spec](LOGFMTSPEC t) {
            if (spec.args >= 3)
                return false;
            spec.argt[spec.args++] = t;
            return true;
        };
        // The test of *p must come first: strchr also finds the terminating NUL, so without it the
        // loop would run past the end of the format.
        while (*p && std::strchr(" #+-0", *p))
            p++;
        bool ok = true;
        if (*p == '*') {
            ok = add(LSP_INT);
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                ok = ok && add(LSP_INT);
                p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    p++;
            }
        }
        int length = 0; // 1 long, 2 64-bit
        // A short argument is promoted to int when passed, so 'h' is stepped over and length stays
        // 0.
        if (*p == 'h') {
            p++;
        } else if (*p == 'l') {
            p++;
            length = 1;
            if (*p == 'l') {
                p++;
                length = 2;
            }
        } else if (*p == 'L') {
            p++;
            length = 2;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            length = 2;
        }
        char conv = *p;
        switch (conv) {
        case 'd':
        case 'i':
            ok = ok && add(length == 2 ? LSP_INT64 : length == 1 ? LSP_LONG : LSP_INT);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
            ok = ok && add(length == 2 ? LSP_UINT64 : length == 1 ? LSP_ULONG : LSP_UINT);
            break;
        case 'c':
            ok = ok && add(LSP_INT);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            ok = ok && add(LSP_LDOUBLE);
            break;
        case 's':
            ok = ok && add(LSP_PCHAR);
            break;
        case 'S':
            ok = ok && add(LSP_PWCHAR);
            break;
        case 'p':
            ok = ok && add(LSP_PVOID);
            break;
        case 't':
            ok = ok && add(LSP_TIME);
            break;
        case 'T':
            ok = ok && add(LSP_NOP);
            break;
        // One conversion that consumes two arguments, as 'r' below does; both types have to fit
        // beside those already taken by stars.
        case 'D':
            ok = ok && add(LSP_PCHAR) && add(LSP_INT);
            break;
        case 'r':
            ok = ok && add(LSP_PCHAR) && add(LSP_VARG);
            break;
        // Also reached when the text ends inside a conversion, as in "50%": conv is then the NUL,
        // and returning here keeps p from stepping beyond it.
        default:
            return -1;
        }
        p++;
        size_t len = static_cast<size_t>(p - start);
        // The length counts everything from '%' to the conversion letter: "%10.10lld" has 9
        // characters and passes, "%-10.10lld" has 10 and fails. A failed add is also acted on
        // here, before anything is stored.
        if (!ok || len > 9 || info->count >= 255)
            return -1;
        // No NUL is copied; the bytes after the text are zero because spec was value-initialised.
        std::memcpy(spec.fmt, start, len);
        info->spec[info->count++] = spec;
    }
    return 0;
}

// Parsing happens entirely in the constructor. The two flags and fname are set first because the
// diagnostics raised during Parse depend on them. The stream is not closed here.
LmsParser::LmsParser(FILE* fp, const char* fname_, int vflag, int sflag) {
    validateSpec = vflag;
    skipUnrecognizedLine = sflag;
    fname = dup(fname_);
    Parse(fp);
}

// Everything here came from malloc or realloc, hence free. A category may be null, which free
// accepts.
LmsParser::~LmsParser() {
    for (int i = 0; i < entryCount; i++) {
        std::free(entries[i].type);
        std::free(entries[i].name);
        std::free(entries[i].format);
        std::free(entries[i].category);
    }
    std::free(entries);
    std::free(fname);
    std::free(fileName);
    std::free(lmsVersion);
    std::free(fileVersion);
    std::free(appType);
}

void LmsParser::Parse(FILE* fp) {
    char header[kHeaderSize];
    if (!fp || !std::fgets(header, sizeof header, fp)) {
        // With no stream or no first line, the header becomes an empty text, so readHeader can
        // still run and report on it.
        error("Invalid lms header\n");
        header[0] = 0;
    } else if (!std::strchr(header, '\n')) {
        // What is left of a longer header line is not a body line: the body,
        // and the line numbers of its diagnostics, start after it.
        for (int c; (c = std::fgetc(fp)) != EOF && c != '\n';) {
        }
    }
    readHeader(header);
    line_ = 2;
    if (fp) {
        // line_ rises once per turn, so each branch must consume its line up to and including the
        // newline, or later diagnostics name the wrong line. An entry has to start in the first
        // column: a line that begins with ';' or white space is skipped whole.
        for (int c; (c = getChar(fp)) != EOF; line_++) {
            if (c == ';') {
                skipline(fp);
            } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n') {
                if (c != '\n')
                    skipline(fp);
            } else {
                readEntry(fp, c);
            }
        }
    }
    if (entryCount == 0)
        warning("No message defined\n");
    else
        validateFile();
    if (errorCount != 0)
        fatalerror("errors found, file cannot be proceed\n");
}

// Cuts up a line such as "LMS|7.0|core|3|*": the signature, the format version at offset 4, then
// from offset 8 the file name "core", the file version "3" and the type "*". A bad signature or
// version is reported and reading goes on; a missing separator returns before any of the four
// strings is set.
void LmsParser::readHeader(char* line) {
    char* cr = std::strchr(line, '\r');
    char* lf = std::strchr(line, '\n');
    if (cr)
        *cr = 0;
    else if (lf)
        *lf = 0;
    else
        error("Invalid LMS header\n");
    size_t len = std::strlen(line);
    if (std::strncmp(line, "LMS|", 4) != 0)
        error("Invalid file signature\n");
    if (len >= 8 && std::strncmp(line + 4, "7.0|", 4) == 0)
        lmsVersionNumber = 0x700;
    else if (len >= 8 && std::strncmp(line + 4, "1.0|", 4) == 0)
        lmsVersionNumber = 0x100;
    else
        error("Unsupported lms version\n");
    // The length test keeps line + 8 inside the text: in "LMS|7", five characters long, that
    // position lies beyond the NUL.
    char* nameEnd = len > 8 ? std::strchr(line + 8, '|') : nullptr;
    if (!nameEnd) {
        fatalerror("LMS File version not found\n");
        return;
    }
    char* versionEnd = std::strchr(nameEnd + 1, '|');
    if (!versionEnd) {
        fatalerror("LMS File type not found\n");
        return;
    }
    const char* type = versionEnd + 1;
    // A '*' has to stand alone as the type: "*x" is refused, and the message shows the extra
    // character in hex, 78.
    if (type[0] == '*' && type[1] != 0) {
        fatalerror("Unexpected char %.2x in file type\n", static_cast<unsigned char>(type[1]));
        return;
    }
    lmsVersion = dup(line + 4, 3);
    fileName = dup(line + 8, static_cast<size_t>(nameEnd - (line + 8)));
    fileVersion = dup(nameEnd + 1, static_cast<size_t>(versionEnd - (nameEnd + 1)));
    appType = dup(type);
}

// Gives the next character with LF, CR LF and a lone CR all turned into one '\n', so the callers
// test for a single line end. A character in pushback_ is delivered first; -2 marks that slot
// empty, being neither a byte value nor the usual EOF of -1.
int LmsParser::getChar(FILE* fp) {
    int c;
    if (pushback_ != -2) {
        c = pushback_;
        pushback_ = -2;
        return c;
    }
    c = std::fgetc(fp);
    if (c == '\r') {
        int next = std::fgetc(fp);
        // The character after a lone CR belongs to the next line and goes back to the stream.
        if (next != '\n' && next != EOF)
            std::ungetc(next, fp);
        return '\n';
    }
    return c;
}

// Consumes the newline too. Called after the newline has been read, it would swallow the following
// line.
void LmsParser::skipline(FILE* fp) {
    for (int c; (c = getChar(fp)) != EOF && c != '\n';) {
    }
}

// Reads up to '|' or the end of the line and terminates buf on each return. The line end counts as
// success only when `end` is set, for a field that may be the last. A field of size characters or
// more without its NUL's room fails at the first character that does not fit, leaving the rest of
// the line unread. lineEnded_ tells the caller whether the newline is already gone.
int LmsParser::getfield(FILE* fp, char* buf, int size, int end, int* isseparator) {
    int n = 0;
    lineEnded_ = false;
    if (isseparator)
        *isseparator = 0;
    for (;;) {
        int c = getChar(fp);
        if (c == '|') {
            buf[n] = 0;
            if (isseparator)
                *isseparator = 1;
            return 1;
        }
        if (c == '\n' || c == EOF) {
            buf[n] = 0;
            lineEnded_ = true;
            return end ? 1 : 0;
        }
        if (n >= size - 1) {
            buf[n] = 0;
            return 0;
        }
        buf[n++] = static_cast<char>(c);
    }
}

// Reads id[=real id]|type|name|format[|category]. "100=7|ALARM|DiskFull|Disk %s full|APP" gives id
// 100 and real_id 7; "100=|..." gives real_id 0, and "100|..." gives 100 for both. A line that
// fails is dropped whole and reading continues with the next.
void LmsParser::readEntry(FILE* fp, int first) {
    char id[kFieldSize], type[kFieldSize], name[kFieldSize], format[kFieldSize], category[kFieldSize];
    int sep = 0;
    MessageEntry e{};
    e.lineno = line_;
    bool hasCategory = false;
    // Parse has already taken the first character to classify the line; this hands it back so that
    // the id is read complete.
    pushback_ = first;
    // Skips the rest of a bad line only if getfield stopped before the newline; otherwise the next
    // entry would be lost and line_ would fall behind.
    auto fail = [&]() {
        if (!lineEnded_)
            skipline(fp);
    };
    if (!getfield(fp, id, kFieldSize, 0, nullptr)) {
        entryerror("Invalid message id, line %d skipped\n", line_);
        return fail();
    }
    if (char* eq = std::strchr(id, '=')) {
        *eq = 0;
        if (!whole_number(eq + 1, &e.real_id, true)) {
            entryerror("Invalid real message id '%s', line %d skipped\n", id, line_);
            return fail();
        }
        if (!whole_number(id, &e.id)) {
            entryerror("Invalid message id '%s', line %d skipped\n", id, line_);
            return fail();
        }
    } else {
        if (!whole_number(id, &e.id)) {
            entryerror("Invalid message id '%s', line %d skipped\n", id, line_);
            return fail();
        }
        e.real_id = e.id;
    }
    if (!getfield(fp, type, kFieldSize, 0, nullptr)) {
        entryerror("Invalid message type, line %d\n", line_);
        return fail();
    }
    if (!getfield(fp, name, kFieldSize, 0, nullptr)) {
        entryerror("Invalid message name, line %d\n", line_);
        return fail();
    }
    if (!getfield(fp, format, kFieldSize, 1, &sep)) {
        entryerror("Invalid message format, line %d\n", line_);
        return fail();
    }
    if (sep) {
        if (!getfield(fp, category, kFieldSize, 1, &sep)) {
            entryerror("Invalid message category, line %d\n", line_);
            return fail();
        }
        hasCategory = true;
        if (sep)
            skipline(fp);
    }
    // Copies are made only once the whole line is accepted, so the earlier failures have nothing
    // to free.
    e.type = dup(type);
    e.name = dup(name);
    e.format = dup(format);
    e.category = hasCategory ? dup(category) : nullptr;
    if (!e.type || !e.name || !e.format || (hasCategory && !e.category)) {
        std::free(e.type);
        std::free(e.name);
        std::free(e.format);
        std::free(e.category);
        error("Out of memory, line %d\n", line_);
        return;
    }
    addEntry(e);
}

// A linear scan that does not depend on the current sort order; with duplicate ids the first in
// that order wins. The pointer refers into the array, which addEntry may move.
MessageEntry* LmsParser::findEntry(int id) {
    for (int i = 0; i < entryCount; i++)
        if (entries[i].id == id)
            return &entries[i];
    return nullptr;
}

// Takes over the entry's strings: they are either stored in the array or freed here, so the caller
// must not touch them afterwards.
void LmsParser::addEntry(MessageEntry& entry) {
    if (entryCount == maxEntries) {
        auto* grown = static_cast<MessageEntry*>(
            std::realloc(entries, sizeof(MessageEntry) * (size_t)(maxEntries + 100)));
        // A failed realloc leaves the old block intact, so the entries read so far stay valid and
        // only the new one is dropped.
        if (!grown) {
            std::free(entry.type);
            std::free(entry.name);
            std::free(entry.format);
            std::free(entry.category);
            error("Out of memory, line %d\n", entry.lineno);
            return;
        }
        entries = grown;
        maxEntries += 100;
    }
    entries[entryCount++] = entry;
}

// Stable, so entries with equal ids stay in file order and a duplicate is reported with the
// earlier line first.
void LmsParser::sortById() {
    std::stable_sort(entries, entries + entryCount,
                     [](const MessageEntry& a, const MessageEntry& b) { return a.id < b.id; });
}

void LmsParser::sortByName() {
    std::stable_sort(entries, entries + entryCount, [](const MessageEntry& a, const MessageEntry& b) {
        return std::strcmp(a.name, b.name) < 0;
    });
}

void LmsParser::validateId() {
    sortById();
    for (int i = 1; i < entryCount; i++)
        if (entries[i - 1].id == entries[i].id)
            error("Duplicate message id in line %d and line %d\n", entries[i - 1].lineno, entries[i].lineno);
}

void LmsParser::validateName() {
    sortByName();
    for (int i = 1; i < entryCount; i++)
        if (std::strcmp(entries[i - 1].name, entries[i].name) == 0)
            error("Duplicate message name in line %d and line %d\n", entries[i - 1].lineno,
                  entries[i].lineno);
}

// An obsolete name only draws a warning, so the catalogue still passes; an unknown one counts as
// an error.
void LmsParser::validatePriority() {
    for (int i = 0; i < entryCount; i++) {
        const MessageEntry& e = entries[i];
        if (one_of(e.type, kObsoletePriorities))
            warning("Obsolete prioirty name '%s' in line %d\n", e.type, e.lineno);
        else if (!one_of(e.type, kPriorities))
            error("Invalid message '%s' priority '%s' in line %d\n", e.name, e.type, e.lineno);
    }
}

void LmsParser::validatePrintfSpec() {
    for (int i = 0; i < entryCount; i++) {
        const MessageEntry& e = entries[i];
        if (!checkspec(e.format)) {
            if (validateSpec)
                error("Unknown format specification in line  %d\n Message: %s\n", e.lineno, e.format);
            else
                warning("Unknown format specification in line  %d\n Message: %s\n", e.lineno, e.format);
        }
        // Looks for escapes left as two literal characters. Stepping over the second one keeps
        // pairs apart: two backslashes followed by 'n' are one escaped backslash and a plain 'n',
        // giving one warning.
        for (const char* p = e.format; *p; p++) {
            if (*p == '\\' && p[1] && std::strchr("0\\abfnrtvx", p[1])) {
                warning("Translation of string literals doesn't supported\n Line %d Message: %s\n", e.lineno,
                        e.format);
                p++;
            }
        }
    }
}

void LmsParser::validateCategory() {
    for (int i = 0; i < entryCount; i++) {
        const MessageEntry& e = entries[i];
        // Null means the line had no category field, which is allowed. A line ending in '|' after
        // the format has an empty category instead, and that is an error.
        if (e.category && !one_of(e.category, kCategories))
            error("Invalid message category '%s' in line %d\n", e.category, e.lineno);
    }
}

// The name sort runs last of the two, so the array stays in name order and the three remaining
// checks report in that order.
void LmsParser::validateFile() {
    validateId();
    validateName();
    validatePriority();
    validatePrintfSpec();
    validateCategory();
}

int LmsParser::checkspec(const char* fmt) {
    LOGFMTINFO info;
    return parse_format(fmt, &info) == 0 ? 1 : 0;
}

// Level 1, a bad entry line, is labelled by the same flag that decides in entryerror whether it
// counts. The prefix is printed by a call of its own because args holds only the message's
// arguments.
void LmsParser::parse_error(int level, const char* format, va_list args) {
    const char* prefix = nullptr;
    switch (level) {
    case 0:
        prefix = "Warning '%s': ";
        break;
    case 1:
        prefix = skipUnrecognizedLine ? "Warning '%s': " : "Error '%s': ";
        break;
    case 2:
        prefix = "Error '%s': ";
        break;
    case 3:
        prefix = "Fatal error '%s': ";
        break;
    default:
        break;
    }
    if (prefix)
        printf(prefix, fname ? fname : "");
    vprintf(format, args);
}

// This member and printf below hide the C library functions of the same names inside the class, so
// unqualified calls end up on the standard error stream.
void LmsParser::vprintf(const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
}

// A macro because va_start has to run in the variadic function itself; it relies on the last named
// parameter being called format.
#define LMS_REPORT(level)                                                                                    \
    va_list args;                                                                                            \
    va_start(args, format);                                                                                  \
    parse_error(level, format, args);                                                                        \
    va_end(args)

void LmsParser::error(const char* format, ...) {
    errorCount++;
    LMS_REPORT(2);
}

// With skipUnrecognizedLine set, a malformed line is reported but not counted, so it alone does
// not fail the file.
void LmsParser::entryerror(const char* format, ...) {
    if (!skipUnrecognizedLine)
        errorCount++;
    LMS_REPORT(1);
}

void LmsParser::warning(const char* format, ...) {
    LMS_REPORT(0);
}

void LmsParser::fatalerror(const char* format, ...) {
    LMS_REPORT(3);
}

void LmsParser::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}
