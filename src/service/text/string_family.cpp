// The String helpers of the plain linked-list support code: heap copies from
// the t allocator, trimming, splitting and tokenising in place.
#include <string.h>
#include <strings.h>

#include "kestova/gsafe.h"
#include "service/kv/kv_internal.h"

namespace {
// Line ends are not blanks, so the trim functions below stop at them.
bool blank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

extern "C" {

// The copy comes from the t allocator and must go back through StringDelete(), not free.
char* StringCreate(const char* psz) {
    return psz ? tstrdup(psz) : nullptr;
}

void StringDelete(char* psz) {
    if (psz)
        tfree(psz);
}

int StringLength(const char* psz) {
    return psz ? (int)strlen(psz) : 0;
}

char* StringCat(char** psz1, const char* psz2) {
    if (!psz1)
        return nullptr;
    size_t a = *psz1 ? strlen(*psz1) : 0;
    size_t b = psz2 ? strlen(psz2) : 0;
    // The joined text is complete before the old one is released, so psz2 may point into *psz1. If
    // both are null the result is an empty text, not null.
    char* joined = static_cast<char*>(kestova::kv::kv_alloc(a + b + 1));
    if (a)
        memcpy(joined, *psz1, a);
    if (b)
        memcpy(joined + a, psz2, b);
    joined[a + b] = 0;
    StringDelete(*psz1);
    *psz1 = joined;
    return joined;
}

// Any null gives -1, even two of them, so the result is no use for sorting lists that hold nulls.
int StringICompare(const char* psz1, const char* psz2) {
    return psz1 && psz2 ? strcasecmp(psz1, psz2) : -1;
}

char* StringReplace(char** ppszOld, const char* psz) {
    if (!ppszOld)
        return nullptr;
    // Equal texts keep the old block, so pointers to it stay valid.
    bool equal = *ppszOld && psz && strcmp(*ppszOld, psz) == 0;
    if (!equal && !(!*ppszOld && !psz)) {
        StringDelete(*ppszOld);
        *ppszOld = StringCreate(psz);
    }
    return *ppszOld;
}

char* StringSplit(char* psz, char SplitChar) {
    // The NUL "occurs" only as the terminator: splitting there would hand
    // back the bytes after the text.
    if (!psz || SplitChar == 0)
        return psz;
    // The last occurrence counts: "a/b/c" split at '/' leaves "a/b" in psz and returns "c".
    // Without a match psz itself is returned, unchanged.
    char* at = strrchr(psz, SplitChar);
    if (!at)
        return psz;
    *at = 0;
    return at + 1;
}

char* StringToken(char* pszThis, const char* pszDelims, char** ppszNext) {
    // A null pszThis continues from where the previous call left *ppszNext.
    char* p = pszThis ? pszThis : ppszNext ? *ppszNext : nullptr;
    if (!p)
        return nullptr;
    const char* delims = pszDelims ? pszDelims : "";
    // Runs of delimiters are skipped, so no empty tokens appear: ",,a,b" gives "a", then "b".
    p += strspn(p, delims);
    if (!*p) {
        // Left on the terminator, so a further call returns null again.
        if (ppszNext)
            *ppszNext = p;
        return nullptr;
    }
    char* end = p + strcspn(p, delims);
    // The last token already ends at the terminator; stepping past it would leave the text.
    if (*end) {
        *end = 0;
        end++;
    }
    if (ppszNext)
        *ppszNext = end;
    return p;
}

// Nothing is moved: the result points into the same text, so the caller must keep the original
// pointer for releasing it.
char* StringTrimLeft(char* string) {
    if (!string)
        return nullptr;
    while (blank(*string))
        string++;
    return string;
}

char* StringTrimRight(char* string) {
    if (!string)
        return nullptr;
    size_t n = strlen(string);
    // Blanks are overwritten with zeros, so the text must be writable.
    while (n > 0 && blank(string[n - 1]))
        string[--n] = 0;
    return string;
}

char* StringTrimBoth(char* string) {
    return StringTrimLeft(StringTrimRight(string));
}

void StringPrint(const char*, ...) {}

void StringIndent(int) {}

} // extern "C"
