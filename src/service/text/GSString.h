// CGSString: a byte string whose copies share one reference-counted buffer
// until one of them is changed (copy on write). Counts change atomically, so
// copies of one text may live in different threads.
#ifndef KESTOVA_SERVICE_TEXT_GSSTRING_H
#define KESTOVA_SERVICE_TEXT_GSSTRING_H

#include <stdarg.h>
#include <stdint.h>
#include <wchar.h>

// The header sits just before the characters, in the same block.
struct CGSStringData {
    int nRefs;         // sharers; -1 for a locked buffer and the empty string
    long nDataLength;  // characters in use, without the NUL
    long nAllocLength; // capacity, without the NUL slot
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

struct CGSStringDataInit {
    CGSStringData stringData;
    char dataPtr[sizeof(long)];
};

// The one empty string: never counted, changed or freed.
extern CGSStringDataInit _cgssInitData;
extern CGSStringData* const _cgssDataNil;
extern const char* const _cgssPchNil;

struct gstring_statistics {
    int size;
    int count;
};
// There is no string pool: always -1, nothing set.
int GetGSStringPoolStatistics(gstring_statistics* data, int nelem);

class CGSString {
public:
    CGSString();
    CGSString(const CGSString& stringSrc);
    CGSString(const char* lpsz);
    CGSString(const char* lp, int len);
    CGSString(const unsigned char* lp, int len);
    CGSString(char ch, int nLength);
    CGSString(const wchar_t* lpsz);
    ~CGSString();

    CGSString& operator=(const CGSString& stringSrc);
    CGSString& operator=(const char* lpsz);
    CGSString& operator=(char ch);
    CGSString& operator=(const wchar_t* lpsz);

    CGSString& operator+=(const CGSString& string);
    CGSString& operator+=(const char* lpsz);
    CGSString& operator+=(char ch);
    friend CGSString operator+(const CGSString& a, const CGSString& b);
    friend CGSString operator+(const CGSString& a, const char* b);
    friend CGSString operator+(const char* a, const CGSString& b);
    friend CGSString operator+(const CGSString& a, char b);
    friend CGSString operator+(char a, const CGSString& b);

    int GetLength() const { return (int)GetData()->nDataLength; }
    int GetAllocLength() const { return (int)GetData()->nAllocLength; }
    bool IsEmpty() const { return GetData()->nDataLength == 0; }
    operator const char*() const { return m_pchData; }
    const char* CStr() const { return m_pchData; }
    CGSStringData* GetData() const { return reinterpret_cast<CGSStringData*>(m_pchData) - 1; }
    // Outside the text: the NUL character.
    char GetAt(int nIndex) const;
    char operator[](int nIndex) const { return GetAt(nIndex); }
    // Outside the text: nothing happens.
    void SetAt(int nIndex, char ch);

    char* GetBuffer(int nMinBufLength);
    void ReleaseBuffer(int nNewLength = -1);
    char* GetBufferSetLength(int nNewLength);
    void FreeExtra();
    char* LockBuffer();
    void UnlockBuffer();
    void Empty();

    int Find(char ch) const { return Find(ch, 0); }
    int Find(char ch, int nStart) const;
    int Find(const char* lpszSub) const { return Find(lpszSub, 0); }
    int Find(const char* lpszSub, int nStart) const;
    int ReverseFind(char ch) const;
    int FindOneOf(const char* lpszCharSet) const;

    int Insert(int nIndex, char ch);
    int Insert(int nIndex, const char* pstr);
    int DeleteChars(int nIndex, int nCount = 1);
    int Replace(char chOld, char chNew);
    int Replace(const char* lpszOld, const char* lpszNew);
    int Remove(char chRemove);

    CGSString Mid(int nFirst, int nCount) const;
    CGSString Mid(int nFirst) const;
    CGSString Left(int nCount) const;
    CGSString Right(int nCount) const;
    CGSString SpanIncluding(const char* lpszCharSet) const;
    CGSString SpanExcluding(const char* lpszCharSet) const;

    void TrimRight();
    void TrimLeft();
    void TrimRight(char chTarget);
    void TrimLeft(char chTarget);
    void TrimRight(const char* lpszTargets);
    void TrimLeft(const char* lpszTargets);

    void Format(const char* lpszFormat, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* lpszFormat, va_list argList);
    static CGSString FormatString(const char* lpszFormat, ...) __attribute__((format(printf, 1, 2)));
    static CGSString FormatStringV(const char* lpszFormat, va_list argList);

    int Compare(const char* lpsz) const;
    int Collate(const char* lpsz) const;
    uint32_t GetHashNumber() const;

private:
    void Init() { m_pchData = const_cast<char*>(_cgssPchNil); }
    void AllocBuffer(long nLen);
    void Release();
    static void Release(CGSStringData* pData);
    void CopyBeforeWrite();
    void AllocBeforeWrite(long nLen);
    void AssignCopy(long nSrcLen, const char* lpszSrcData);
    void AllocCopy(CGSString& dest, long nCopyLen, long nCopyIndex) const;
    void ConcatCopy(long nSrc1Len, const char* lpszSrc1Data, long nSrc2Len, const char* lpszSrc2Data);
    void ConcatInPlace(long nSrcLen, const char* lpszSrcData);
    void AssignWide(const wchar_t* lpsz);
    // Grows a unique buffer to at least nLen, keeping the text.
    void Reserve(long nLen);

    char* m_pchData;
};

CGSString GCSSGetEmptyString();

#endif
