// The shared string: sharing, copy before write, edits, search, trimming,
// formatting and the hash number.
#include "service/text/GSString.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kestova/gservice.h"

// Implements a string whose object is one pointer to text, with a header of reference count,
// length and capacity just before it. Copies share a buffer and raise its count; methods that edit
// the text first get a private buffer through CopyBeforeWrite, Reserve or GetBuffer. A count of -1
// marks a locked buffer, which is copied instead of shared, and also the static empty string,
// which is never freed. Where a buffer is replaced, a local `old` often adopts the previous one,
// so that it lives until the copy is done. The length is stored, so text may hold NULs, though
// searches based on C functions stop at one.
CGSStringDataInit _cgssInitData = {{-1, 0, 0}, {0}};
CGSStringData* const _cgssDataNil = &_cgssInitData.stringData;
const char* const _cgssPchNil = _cgssInitData.dataPtr;

static_assert(offsetof(CGSStringDataInit, dataPtr) == sizeof(CGSStringData),
              "the empty string's text must follow its header");

// No figures are kept: the structure is left untouched and the result is always -1.
int GetGSStringPoolStatistics(gstring_statistics*, int) {
    return -1;
}

namespace {

// Bytes of the character at p: what mbrlen reports for at most 2 bytes, or 1
// for an invalid or cut sequence.
inline long step(const char* p) {
    // A fresh state for each call makes the result depend on these bytes and the current locale
    // alone.
    mbstate_t st{};
    size_t n = mbrlen(p, 2, &st);
    // mbrlen reports errors as huge size_t values, so n > 2 catches them. The result is at least
    // 1, which keeps the scanning loops moving.
    return n == 0 || n > 2 ? 1 : (long)n;
}

inline long safe_len(const char* s) {
    return s ? (long)strlen(s) : 0;
}

} // namespace

// ---- Buffers -----------------------------------------------------------

void CGSString::AllocBuffer(long nLen) {
    if (nLen <= 0) {
        Init();
        return;
    }
    // Header, text and terminator share one block, so one delete frees them all; nAllocLength
    // leaves the terminator out.
    void* block = ::operator new(sizeof(CGSStringData) + (size_t)nLen + 1);
    auto* d = static_cast<CGSStringData*>(block);
    d->nRefs = 1;
    d->nDataLength = nLen;
    d->nAllocLength = nLen;
    d->data()[nLen] = 0;
    m_pchData = d->data();
}

void CGSString::Release(CGSStringData* pData) {
    // A locked buffer (-1) has one owner: it goes at once.
    if (pData != _cgssDataNil && (pData->nRefs < 0 || GInterlockedDecrement(&pData->nRefs) <= 0))
        ::operator delete(pData);
}

// Going back to the static empty string keeps the pointer valid, so a second call does no harm.
void CGSString::Release() {
    Release(GetData());
    Init();
}

// The copy is made before the shared buffer is let go: another sharer may
// let go of it at the same moment.
void CGSString::CopyBeforeWrite() {
    CGSStringData* d = GetData();
    // A locked buffer and the empty string both have -1 and pass through unchanged; methods must
    // therefore not write text into the empty string after this call. The private copy has no
    // spare capacity.
    if (d->nRefs > 1) {
        AllocBuffer(d->nDataLength);
        memcpy(m_pchData, d->data(), (size_t)d->nDataLength + 1);
        Release(d);
    }
}

// Makes room for new text and drops the old when the buffer is shared or too small, so it suits
// only a full overwrite.
void CGSString::AllocBeforeWrite(long nLen) {
    CGSStringData* d = GetData();
    if (d == _cgssDataNil || d->nRefs > 1 || nLen > d->nAllocLength) {
        Release();
        AllocBuffer(nLen);
    }
}

void CGSString::AssignCopy(long nSrcLen, const char* lpszSrcData) {
    CGSStringData* d = GetData();
    // A private buffer that is large enough is kept: assigning 4 bytes to one of capacity 10
    // leaves the capacity at 10. memmove is needed since the source may be part of this text.
    if (d != _cgssDataNil && d->nRefs <= 1 && nSrcLen <= d->nAllocLength) {
        if (nSrcLen > 0)
            memmove(m_pchData, lpszSrcData, (size_t)nSrcLen);
        d->nDataLength = nSrcLen;
        m_pchData[nSrcLen] = 0;
        return;
    }
    // The source may lie in the old buffer: let go of it after the copy.
    CGSString old;
    // `old` starts out empty, so nothing is lost by overwriting its pointer, and its destructor
    // lets go of the buffer at the end of the function.
    old.m_pchData = m_pchData;
    AllocBuffer(nSrcLen);
    if (nSrcLen > 0)
        memcpy(m_pchData, lpszSrcData, (size_t)nSrcLen);
}

// `dest` must hold no buffer of its own, because AllocBuffer does not release one. The caller also
// makes sure that the range lies inside the text.
void CGSString::AllocCopy(CGSString& dest, long nCopyLen, long nCopyIndex) const {
    if (nCopyLen <= 0)
        return;
    dest.AllocBuffer(nCopyLen);
    memcpy(dest.m_pchData, m_pchData + nCopyIndex, (size_t)nCopyLen);
}

// Meant for an object that holds no buffer yet. If both parts are empty it stays as it is; "abc"
// and "de" get a buffer of exactly 5.
void CGSString::ConcatCopy(long n1, const char* s1, long n2, const char* s2) {
    long total = n1 + n2;
    if (total == 0)
        return;
    AllocBuffer(total);
    if (n1 > 0)
        memcpy(m_pchData, s1, (size_t)n1);
    if (n2 > 0)
        memcpy(m_pchData + n1, s2, (size_t)n2);
}

void CGSString::ConcatInPlace(long nSrcLen, const char* lpszSrcData) {
    if (nSrcLen <= 0)
        return;
    CGSStringData* d = GetData();
    // Appending in place needs a private buffer with spare room. Growth below is to the exact
    // size, so repeated appends reallocate each time unless Reserve has made room beforehand.
    if (d != _cgssDataNil && d->nRefs <= 1 && d->nDataLength + nSrcLen <= d->nAllocLength) {
        memmove(m_pchData + d->nDataLength, lpszSrcData, (size_t)nSrcLen);
        d->nDataLength += nSrcLen;
        m_pchData[d->nDataLength] = 0;
        return;
    }
    // The source may lie in the old buffer: keep it until the copy is made.
    CGSString old;
    old.m_pchData = m_pchData;
    // ConcatCopy returns early when there is nothing to copy and never releases, so this object
    // must first be plainly empty. `d` stays valid because `old` holds it.
    Init();
    ConcatCopy(d->nDataLength, old.m_pchData, nSrcLen, lpszSrcData);
}

// Gives this string a private buffer of at least nLen and keeps its text; it does not shrink a
// buffer.
void CGSString::Reserve(long nLen) {
    CGSStringData* d = GetData();
    if (d != _cgssDataNil && d->nRefs <= 1 && nLen <= d->nAllocLength)
        return;
    long len = d->nDataLength;
    CGSString old;
    old.m_pchData = m_pchData;
    AllocBuffer(nLen > len ? nLen : len);
    memcpy(m_pchData, old.m_pchData, (size_t)len + 1);
    // AllocBuffer recorded the capacity as the length, so the true length is put back.
    GetData()->nDataLength = len;
}

// ---- Construction and assignment ----------------------------------------

CGSString::CGSString() {
    Init();
}

CGSString::CGSString(const CGSString& stringSrc) {
    CGSStringData* src = stringSrc.GetData();
    // Sharing costs only an interlocked increment. A locked buffer can be written through the
    // pointer its owner handed out, so it must not gain sharers.
    if (src->nRefs >= 0) {
        m_pchData = stringSrc.m_pchData;
        GInterlockedIncrement(&src->nRefs);
    } else {
        // Locked or empty: a copy of the whole text, NULs inside included.
        Init();
        AllocBuffer(src->nDataLength);
        if (src->nDataLength > 0)
            memcpy(m_pchData, stringSrc.m_pchData, (size_t)src->nDataLength);
    }
}

CGSString::CGSString(const char* lpsz) {
    Init();
    long n = safe_len(lpsz);
    AllocBuffer(n);
    if (n > 0)
        memcpy(m_pchData, lpsz, (size_t)n);
}

// A null pointer or a length below 1 gives the empty string. The bytes are taken by length, so
// NULs among them are kept.
CGSString::CGSString(const char* lp, int len) {
    Init();
    if (lp && len > 0) {
        AllocBuffer(len);
        memcpy(m_pchData, lp, (size_t)len);
    }
}

CGSString::CGSString(const unsigned char* lp, int len) : CGSString(reinterpret_cast<const char*>(lp), len) {}

CGSString::CGSString(char ch, int nLength) {
    Init();
    if (nLength > 0) {
        AllocBuffer(nLength);
        memset(m_pchData, ch, (size_t)nLength);
    }
}

// Converts by the current locale; null or empty text releases the buffer.
void CGSString::AssignWide(const wchar_t* lpsz) {
    long n = lpsz ? (long)wcslen(lpsz) : 0;
    if (n == 0) {
        Release();
        return;
    }
    // Reserves two bytes for each wide character: three characters give a capacity of 6 in a block
    // with room for 7.
    long cap = 2 * n;
    AllocBeforeWrite(cap);
    size_t r = wcstombs(m_pchData, lpsz, (size_t)cap + 1);
    // A character that cannot be converted gives -1 and leaves the text empty. wcstombs may fill
    // all cap + 1 bytes without a NUL, so the length is cut back to `cap` to keep the terminator's
    // place.
    long len = r == (size_t)-1 ? 0 : (long)r > cap ? cap : (long)r;
    GetData()->nDataLength = len;
    m_pchData[len] = 0;
}

CGSString::CGSString(const wchar_t* lpsz) {
    Init();
    AssignWide(lpsz);
}

CGSString::~CGSString() {
    Release(GetData());
}

CGSString& CGSString::operator=(const CGSString& stringSrc) {
    // Covers self-assignment, two strings that already share a buffer, and two empty ones.
    if (m_pchData == stringSrc.m_pchData)
        return *this;
    CGSStringData* mine = GetData();
    CGSStringData* src = stringSrc.GetData();
    bool lockedHere = mine->nRefs < 0 && mine != _cgssDataNil;
    // With a lock on either side the text is copied: a locked target must not start sharing, and a
    // locked source must not be shared. The empty source has -1 as well and comes this way.
    if (lockedHere || src->nRefs < 0) {
        AssignCopy(src->nDataLength, stringSrc.m_pchData);
    } else {
        // The source object keeps its own reference, so its buffer survives this release even
        // though the count is raised afterwards.
        Release();
        m_pchData = stringSrc.m_pchData;
        GInterlockedIncrement(&src->nRefs);
    }
    return *this;
}

CGSString& CGSString::operator=(const char* lpsz) {
    // Null counts as length 0 and empties the string.
    AssignCopy(safe_len(lpsz), lpsz);
    return *this;
}

CGSString& CGSString::operator=(char ch) {
    AssignCopy(1, &ch);
    return *this;
}

CGSString& CGSString::operator=(const wchar_t* lpsz) {
    AssignWide(lpsz);
    return *this;
}

// ---- Concatenation ----------------------------------------------------------

CGSString& CGSString::operator+=(const CGSString& string) {
    // Takes the stored length, so NULs inside are appended too. Appending a string to itself
    // works, as ConcatInPlace allows for a source inside its own buffer.
    ConcatInPlace(string.GetData()->nDataLength, string.m_pchData);
    return *this;
}

CGSString& CGSString::operator+=(const char* lpsz) {
    ConcatInPlace(safe_len(lpsz), lpsz);
    return *this;
}

CGSString& CGSString::operator+=(char ch) {
    ConcatInPlace(1, &ch);
    return *this;
}

CGSString operator+(const CGSString& a, const CGSString& b) {
    CGSString s;
    // `s` is fresh and empty, as ConcatCopy requires, and the sum is allocated once at its final
    // size.
    s.ConcatCopy(a.GetData()->nDataLength, a.m_pchData, b.GetData()->nDataLength, b.m_pchData);
    return s;
}

CGSString operator+(const CGSString& a, const char* b) {
    CGSString s;
    s.ConcatCopy(a.GetData()->nDataLength, a.m_pchData, safe_len(b), b);
    return s;
}

CGSString operator+(const char* a, const CGSString& b) {
    CGSString s;
    s.ConcatCopy(safe_len(a), a, b.GetData()->nDataLength, b.m_pchData);
    return s;
}

CGSString operator+(const CGSString& a, char b) {
    CGSString s;
    s.ConcatCopy(a.GetData()->nDataLength, a.m_pchData, 1, &b);
    return s;
}

CGSString operator+(char a, const CGSString& b) {
    CGSString s;
    s.ConcatCopy(1, &a, b.GetData()->nDataLength, b.m_pchData);
    return s;
}

// ---- Access and buffer control ------------------------------------------

char CGSString::GetAt(int nIndex) const {
    // Out of range gives 0, which looks the same as a NUL stored in the text.
    return nIndex >= 0 && nIndex < GetData()->nDataLength ? m_pchData[nIndex] : 0;
}

void CGSString::SetAt(int nIndex, char ch) {
    if (nIndex < 0 || nIndex >= GetData()->nDataLength)
        return;
    // Without this, every string sharing the buffer would see the new character.
    CopyBeforeWrite();
    m_pchData[nIndex] = ch;
}

// Returns a private buffer with room for nMinBufLength characters and the current text kept. The
// recorded length does not follow what the caller writes; ReleaseBuffer must be called to set it.
char* CGSString::GetBuffer(int nMinBufLength) {
    CGSStringData* d = GetData();
    if (d->nRefs > 1 || nMinBufLength > d->nAllocLength) {
        long len = d->nDataLength;
        long want = nMinBufLength > len ? nMinBufLength : len;
        // Without text or requested room no block is made, so the caller gets a pointer that has
        // no room for writing.
        if (want <= 0)
            return m_pchData;
        CGSString old;
        old.m_pchData = m_pchData;
        AllocBuffer(want);
        memcpy(m_pchData, old.m_pchData, (size_t)len + 1);
        GetData()->nDataLength = len;
    }
    return m_pchData;
}

void CGSString::ReleaseBuffer(int nNewLength) {
    CopyBeforeWrite();
    CGSStringData* d = GetData();
    if (d == _cgssDataNil)
        return;
    // A negative length means "measure up to the first NUL", bounded by the capacity in case the
    // caller wrote none. After GetBuffer(10) and writing "abc", -1 gives 3, while 50 is cut to 10
    // below.
    long n = nNewLength < 0 ? (long)strnlen(m_pchData, (size_t)d->nAllocLength) : nNewLength;
    if (n > d->nAllocLength)
        n = d->nAllocLength;
    d->nDataLength = n;
    m_pchData[n] = 0;
}

// Fixes the length before the text is written: characters beyond the former text are undefined
// until the caller fills them.
char* CGSString::GetBufferSetLength(int nNewLength) {
    if (nNewLength < 0)
        nNewLength = 0;
    GetBuffer(nNewLength);
    CGSStringData* d = GetData();
    if (d != _cgssDataNil) {
        d->nDataLength = nNewLength;
        m_pchData[nNewLength] = 0;
    }
    return m_pchData;
}

// Moves the text to a block of exactly its length; a buffer with capacity but no text is given up
// for the static empty string.
void CGSString::FreeExtra() {
    CGSStringData* d = GetData();
    if (d == _cgssDataNil || d->nDataLength == d->nAllocLength)
        return;
    CGSString old;
    old.m_pchData = m_pchData;
    AllocBuffer(d->nDataLength);
    if (d->nDataLength > 0)
        memcpy(m_pchData, old.m_pchData, (size_t)d->nDataLength);
}

// Until UnlockBuffer is called, copies and assignments duplicate the text, so writes through the
// returned pointer stay in this string.
char* CGSString::LockBuffer() {
    char* p = GetBuffer(0);
    if (GetData() != _cgssDataNil)
        GetData()->nRefs = -1;
    return p;
}

void CGSString::UnlockBuffer() {
    if (GetData() != _cgssDataNil)
        GetData()->nRefs = 1;
}

void CGSString::Empty() {
    CGSStringData* d = GetData();
    if (d->nDataLength == 0)
        return;
    // A locked buffer stays in place because its pointer has been handed out; otherwise the buffer
    // is let go.
    if (d->nRefs < 0) {
        d->nDataLength = 0;
        m_pchData[0] = 0;
        return;
    }
    Release();
}

// ---- Search ---------------------------------------------------------------

int CGSString::Find(char ch, int nStart) const {
    if (nStart < 0)
        nStart = 0;
    if (nStart >= GetData()->nDataLength)
        return -1;
    const char* p = strchr(m_pchData + nStart, ch);
    // strchr also finds the terminator, so a search for character 0 is turned into -1.
    return p && ch ? (int)(p - m_pchData) : -1;
}

int CGSString::Find(const char* lpszSub, int nStart) const {
    if (!lpszSub)
        return -1;
    if (nStart < 0)
        nStart = 0;
    // Unlike the character search, a start equal to the length is allowed: looking for "" in "abc"
    // from 3 gives 3.
    if (nStart > GetData()->nDataLength)
        return -1;
    const char* p = strstr(m_pchData + nStart, lpszSub);
    return p ? (int)(p - m_pchData) : -1;
}

int CGSString::ReverseFind(char ch) const {
    const char* p = strrchr(m_pchData, ch);
    return p && ch ? (int)(p - m_pchData) : -1;
}

int CGSString::FindOneOf(const char* lpszCharSet) const {
    // A null set becomes "", which matches nothing and gives -1.
    const char* p = strpbrk(m_pchData, lpszCharSet ? lpszCharSet : "");
    return p ? (int)(p - m_pchData) : -1;
}

// ---- Modification ----------------------------------------------------------

int CGSString::Insert(int nIndex, char ch) {
    // The temporary lives until the call returns, so its text stays valid. Character 0 measures as
    // empty text and inserts nothing.
    return Insert(nIndex, CGSString(ch, 1).m_pchData);
}

int CGSString::Insert(int nIndex, const char* pstr) {
    long add = safe_len(pstr);
    long len = GetData()->nDataLength;
    if (add == 0)
        return (int)len;
    CopyBeforeWrite();
    // An index outside the text is clamped, so it inserts at the start or at the end.
    if (nIndex < 0)
        nIndex = 0;
    if (nIndex > len)
        nIndex = (int)len;
    // pstr may point into this text: take a copy first.
    CGSString piece(pstr, (int)add);
    Reserve(len + add);
    // The tail moves together with its terminator: "XY" put at 1 in "abcd" shifts "bcd" and the
    // NUL, 4 bytes, to 3, giving "aXYbcd".
    memmove(m_pchData + nIndex + add, m_pchData + nIndex, (size_t)(len - nIndex) + 1);
    memcpy(m_pchData + nIndex, piece.m_pchData, (size_t)add);
    GetData()->nDataLength = len + add;
    return (int)(len + add);
}

int CGSString::DeleteChars(int nIndex, int nCount) {
    long len = GetData()->nDataLength;
    if (nIndex < 0)
        nIndex = 0;
    if (nCount > 0 && nIndex < len) {
        // A count beyond the end deletes to the end.
        if (nCount > len - nIndex)
            nCount = (int)(len - nIndex);
        CopyBeforeWrite();
        memmove(m_pchData + nIndex, m_pchData + nIndex + nCount, (size_t)(len - nIndex - nCount) + 1);
        GetData()->nDataLength = len - nCount;
    }
    // `len` was read before the deletion, so the result is the former length.
    return (int)len;
}

int CGSString::Replace(char chOld, char chNew) {
    if (chOld == chNew)
        return 0;
    CopyBeforeWrite();
    int count = 0;
    // Moves by whole characters so that the second byte of a two-byte character is not taken for
    // chOld. The scan ends at the first NUL.
    for (char* p = m_pchData; *p; p += step(p)) {
        if (*p == chOld) {
            *p = chNew;
            count++;
        }
    }
    return count;
}

int CGSString::Replace(const char* lpszOld, const char* lpszNew) {
    long oldLen = safe_len(lpszOld);
    if (oldLen == 0)
        return 0;
    long newLen = safe_len(lpszNew);
    long len = GetData()->nDataLength;
    // Count in every NUL-separated segment of the text.
    int count = 0;
    // Matches do not overlap, since each search resumes after the last match, the same way the
    // replacing loop proceeds. newTotal depends on both finding the same number.
    for (const char* seg = m_pchData; seg < m_pchData + len; seg += strlen(seg) + 1)
        for (const char* p = seg; (p = strstr(p, lpszOld)) != nullptr; p += oldLen)
            count++;
    if (count == 0)
        return 0;
    // lpszNew may point into this text.
    CGSString repl(lpszNew, (int)newLen);
    CopyBeforeWrite();
    // For "a-b-c" with "-" replaced by "--" this is 5 + 1 * 2 = 7.
    long newTotal = len + (newLen - oldLen) * count;
    Reserve(newTotal);
    // Taken after Reserve, which may have moved the text; it is then shifted with each replacement
    // so that it still marks the end.
    char* end = m_pchData + len;
    for (char* seg = m_pchData; seg < end; seg += strlen(seg) + 1) {
        char* p;
        while ((p = strstr(seg, lpszOld)) != nullptr) {
            long tail = (long)(end - (p + oldLen));
            memmove(p + newLen, p + oldLen, (size_t)tail + 1);
            memcpy(p, repl.m_pchData, (size_t)newLen);
            end += newLen - oldLen;
            // The search resumes behind the inserted text, so a replacement that contains the
            // searched text is not replaced again.
            seg = p + newLen;
        }
    }
    GetData()->nDataLength = newTotal;
    m_pchData[newTotal] = 0;
    return count;
}

int CGSString::Remove(char chRemove) {
    CopyBeforeWrite();
    char* src = m_pchData;
    char* dst = m_pchData;
    int removed = 0;
    long len = GetData()->nDataLength;
    char* end = m_pchData + len;
    while (src < end && *src) {
        long n = step(src);
        // Keeps a two-byte step from running over the stored end.
        if (src + n > end)
            n = (long)(end - src);
        if (*src == chRemove) {
            removed++;
        } else {
            memmove(dst, src, (size_t)n);
            dst += n;
        }
        src += n;
    }
    if (removed > 0) {
        // Whatever followed the first NUL keeps its place after the text.
        long rest = (long)(end - src);
        memmove(dst, src, (size_t)rest);
        dst[rest] = 0;
        // Worked out from `dst` rather than from the number removed, since a removed character may
        // take two bytes. "a-b-c" without '-' ends with `dst` at 3 and no rest, so the length is
        // 3.
        GetData()->nDataLength = (long)(dst - m_pchData) + rest;
    }
    return removed;
}

// ---- Extraction ------------------------------------------------------------

CGSString CGSString::Mid(int nFirst, int nCount) const {
    long len = GetData()->nDataLength;
    if (nFirst < 0)
        nFirst = 0;
    if (nCount < 0)
        nCount = 0;
    if (nFirst > len)
        return CGSString();
    // Compares with what is left instead of adding nFirst and nCount, so a huge count cannot
    // overflow: "abcdef" from 4 with 10 gives "ef".
    if ((long)nCount > len - nFirst)
        nCount = (int)(len - nFirst);
    // The whole text needs no copy here: copying the object shares the buffer unless it is locked.
    if (nFirst == 0 && nCount == len)
        return *this;
    CGSString dest;
    AllocCopy(dest, nCount, nFirst);
    return dest;
}

CGSString CGSString::Mid(int nFirst) const {
    // The full length is always enough from any start; the other overload cuts it down.
    return Mid(nFirst, GetLength());
}

CGSString CGSString::Left(int nCount) const {
    return Mid(0, nCount);
}

CGSString CGSString::Right(int nCount) const {
    long len = GetData()->nDataLength;
    if (nCount < 0)
        nCount = 0;
    if (nCount >= len)
        return *this;
    // Right(2) of "abcdef" becomes Mid(4, 2), which is "ef".
    return Mid((int)(len - nCount), nCount);
}

CGSString CGSString::SpanIncluding(const char* lpszCharSet) const {
    // A null set matches nothing, so the result is empty; in SpanExcluding it excludes nothing and
    // gives the text up to its first NUL.
    return Left((int)strspn(m_pchData, lpszCharSet ? lpszCharSet : ""));
}

CGSString CGSString::SpanExcluding(const char* lpszCharSet) const {
    return Left((int)strcspn(m_pchData, lpszCharSet ? lpszCharSet : ""));
}

// ---- Trimming ----------------------------------------------------------------

namespace {
struct IsSpace {
    // isspace is defined only for unsigned char values and EOF, so bytes above 127 need the cast.
    bool operator()(char c) const { return isspace((unsigned char)c) != 0; }
};
struct IsChar {
    char ch;
    bool operator()(char c) const { return c == ch; }
};
struct InSet {
    const char* set;
    // strchr would find the set's own terminator, so character 0 is ruled out first.
    bool operator()(char c) const { return c != 0 && strchr(set, c) != nullptr; }
};

// End of the text without its trailing run of matching characters.
template <class Match> char* trailing_start(char* text, Match m) {
    // Scans forward because character borders cannot be found reliably from the end. A
    // non-matching character resets the start of the run: "a b" gives null, "ab" with two spaces
    // after it gives offset 2.
    char* last = nullptr;
    for (char* p = text; *p; p += step(p)) {
        if (m(*p)) {
            if (!last)
                last = p;
        } else {
            last = nullptr;
        }
    }
    return last;
}

// If every character matches, the result points at the terminator, and the trim leaves an empty
// text.
template <class Match> char* leading_end(char* text, Match m) {
    char* p = text;
    while (*p && m(*p))
        p += step(p);
    return p;
}
} // namespace

// The private copy is made before the scan, since the scan's pointer is written through. The
// static empty string yields no match and so is not written.
#define GSS_TRIM_RIGHT(match)                                                                                \
    do {                                                                                                     \
        CopyBeforeWrite();                                                                                   \
        char* last = trailing_start(m_pchData, match);                                                       \
        if (last) {                                                                                          \
            *last = 0;                                                                                       \
            GetData()->nDataLength = (long)(last - m_pchData);                                               \
        }                                                                                                    \
    } while (0)

// Moves n + 1 bytes, terminator included, by the stored length, so text behind an inner NUL moves
// along.
#define GSS_TRIM_LEFT(match)                                                                                 \
    do {                                                                                                     \
        CopyBeforeWrite();                                                                                   \
        char* first = leading_end(m_pchData, match);                                                         \
        long drop = (long)(first - m_pchData);                                                               \
        if (drop > 0) {                                                                                      \
            long n = GetData()->nDataLength - drop;                                                          \
            memmove(m_pchData, first, (size_t)n + 1);                                                        \
            GetData()->nDataLength = n;                                                                      \
        }                                                                                                    \
    } while (0)

void CGSString::TrimRight() {
    GSS_TRIM_RIGHT(IsSpace{});
}
void CGSString::TrimLeft() {
    GSS_TRIM_LEFT(IsSpace{});
}
void CGSString::TrimRight(char chTarget) {
    GSS_TRIM_RIGHT(IsChar{chTarget});
}
void CGSString::TrimLeft(char chTarget) {
    GSS_TRIM_LEFT(IsChar{chTarget});
}

void CGSString::TrimRight(const char* lpszTargets) {
    // With no targets there is nothing to trim, and the early return also avoids making a private
    // copy of a shared buffer.
    if (!lpszTargets || !*lpszTargets)
        return;
    GSS_TRIM_RIGHT(InSet{lpszTargets});
}

void CGSString::TrimLeft(const char* lpszTargets) {
    if (!lpszTargets || !*lpszTargets)
        return;
    GSS_TRIM_LEFT(InSet{lpszTargets});
}

// ---- Formatting, comparison, hashing --------------------------------------

// The text is measured by the C library itself on a copy of the arguments,
// then written to a buffer of its own (an argument may be this string's own
// text) and assigned.
void CGSString::FormatV(const char* lpszFormat, va_list argList) {
    if (!lpszFormat)
        return;
    va_list measure;
    // vsnprintf uses up the list it is given, so measuring and writing each get a copy.
    va_copy(measure, argList);
    int n = vsnprintf(nullptr, 0, lpszFormat, measure);
    va_end(measure);
    if (n < 0)
        return;
    char local[256];
    // Up to 255 characters fit the local array with their terminator; 256 or more go to the heap.
    char* text = (size_t)n < sizeof local ? local : static_cast<char*>(::operator new((size_t)n + 1));
    va_list write;
    va_copy(write, argList);
    vsnprintf(text, (size_t)n + 1, lpszFormat, write);
    va_end(write);
    AssignCopy(n, text);
    if (text != local)
        ::operator delete(text);
}

void CGSString::Format(const char* lpszFormat, ...) {
    va_list ap;
    va_start(ap, lpszFormat);
    FormatV(lpszFormat, ap);
    va_end(ap);
}

CGSString CGSString::FormatStringV(const char* lpszFormat, va_list argList) {
    CGSString s;
    s.FormatV(lpszFormat, argList);
    return s;
}

CGSString CGSString::FormatString(const char* lpszFormat, ...) {
    va_list ap;
    va_start(ap, lpszFormat);
    CGSString s = FormatStringV(lpszFormat, ap);
    va_end(ap);
    return s;
}

int CGSString::Compare(const char* lpsz) const {
    // Compares bytes up to the first NUL and ignores the stored length; `lpsz` must not be null.
    return strcmp(m_pchData, lpsz);
}

int CGSString::Collate(const char* lpsz) const {
    // The order depends on the current locale, so it may differ from that of Compare.
    return strcoll(m_pchData, lpsz);
}

uint32_t CGSString::GetHashNumber() const {
    uint32_t h = 0;
    long n = GetData()->nDataLength;
    // Runs over the stored length, NULs included, and wraps at 32 bits: "ab" gives 9 * 97 + 98 =
    // 971. The signed cast gives bytes above 127 the same result whether or not plain char is
    // signed.
    for (long i = 0; i < n; i++)
        h = 9 * h + (uint32_t)(int32_t)(signed char)m_pchData[i];
    return h;
}

CGSString GCSSGetEmptyString() {
    return CGSString();
}
