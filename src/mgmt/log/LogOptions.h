// The small grammar of log option values (yes and no words, numbers with
// units, file names, comma lists), the known option names and the level
// words.
#ifndef KESTOVA_MGMT_LOG_LOGOPTIONS_H
#define KESTOVA_MGMT_LOG_LOGOPTIONS_H

// "yes" or "no" for the yes and no words (any case), else `value` itself;
// `dflt` for a null value.
const char* LogicalAliases(const char* value, const char* dflt);
// Leading blanks, up to 99 digits (a value past the 32-bit range is the
// largest one), blanks: the rest is the unit. Null when there is no digit.
const char* parse_long(const char* text, long* number);
// Leading white space and double quotes skipped, every double quote removed,
// trailing white space trimmed; in place.
char* pack_option_value(char* text);
// Splits at every comma outside double quotes and cleans each item; `items`
// is one block (pointers, a terminating null, the copied text) for
// free_options. The item count, 0 for a null text or when nothing can be had.
int parse_options_list(const char* text, int* count, char*** items);
void free_options(char** items);
// Known names (case-insensitive; '-' and '_' differ), "#", ";" and "x-".
int LogCheckOptionName(const char* name);
// The level of a level word, -1 when none.
int GetVerboseLevel(const char* name);
// The single bit of a priority word, as the compatible output masks take it.
int GetVerboseMask(const char* name);
int LogLevelToPriorityMask(int level);
// "level-reassign-" and decimal digits alone: the message id, else -1.
int CheckReassignLevelOptionName(const char* name);

// Whether `rest` (a unit text) starts with `unit`, case-insensitively.
bool logUnitIs(const char* rest, const char* unit);

#endif
