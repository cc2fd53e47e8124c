// CGSString: copy on write, locking, edits, search, trimming, formatting and
// the hash number.
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "service/text/GSString.h"

namespace {

// The number of strings sharing the buffer. It is -1 for a locked buffer and for the static empty
// string, which are not counted.
int refs(const CGSString& s) {
    return s.GetData()->nRefs;
}
// Goes by the length and not by the first NUL, so text behind an embedded NUL is compared too.
std::string str(const CGSString& s) {
    return std::string(s.CStr(), (size_t)s.GetLength());
}

TEST(GSStringSharing, CopiesShareUntilOneIsWritten) {
    CGSString a("x");
    CGSString b(a);
    // Equal pointers prove that the copy shares the buffer; equal text alone would not.
    EXPECT_EQ(a.CStr(), b.CStr());
    EXPECT_EQ(refs(a), 2);
    b += "y";
    EXPECT_EQ(str(b), "xy");
    EXPECT_EQ(str(a), "x");
    EXPECT_EQ(refs(a), 1);
    EXPECT_EQ(refs(b), 1);

    CGSString c;
    c = a;
    EXPECT_EQ(c.CStr(), a.CStr());
    EXPECT_EQ(refs(a), 2);
    // Assigning a string to itself, or again from one it already shares with, must leave the count
    // at 2. A count that crept up would keep the buffer from ever being freed.
    c = c;
    c = a;
    EXPECT_EQ(refs(a), 2);
    c.SetAt(0, 'z');
    EXPECT_EQ(str(c), "z");
    EXPECT_EQ(str(a), "x");

    // Every writer copies first.
    struct Edit {
        const char* name;
        void (*edit)(CGSString&);
    } edits[] = {
        {"Insert", [](CGSString& s) { s.Insert(0, "q"); }},
        {"DeleteChars", [](CGSString& s) { s.DeleteChars(0, 1); }},
        {"Replace", [](CGSString& s) { s.Replace('a', 'b'); }},
        {"ReplaceText", [](CGSString& s) { s.Replace("a", "bc"); }},
        {"Remove", [](CGSString& s) { s.Remove('a'); }},
        {"TrimLeft", [](CGSString& s) { s.TrimLeft(); }},
        {"TrimRight", [](CGSString& s) { s.TrimRight('a'); }},
        {"GetBuffer", [](CGSString& s) { s.GetBuffer(1)[0] = '!'; }},
        {"Format", [](CGSString& s) { s.Format("%d", 1); }},
        {"Assign", [](CGSString& s) { s = "other"; }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        // The blanks and letters give most edits something to do. TrimRight('a') is the exception:
        // the last character is a blank, so nothing is cut, yet the copy must still end up with
        // its own buffer.
        CGSString orig(" aaa ");
        CGSString copy(orig);
        e.edit(copy);
        EXPECT_EQ(str(orig), " aaa ");
        // copy is still alive here, so a count of 1 means that it no longer shares with orig.
        EXPECT_EQ(refs(orig), 1);
    }
}

TEST(GSStringSharing, LockedBuffersAreNotShared) {
    CGSString a("locked");
    a.LockBuffer();
    // Locking replaces the count by -1. Copies taken meanwhile get their own buffer and leave that
    // mark alone.
    EXPECT_EQ(refs(a), -1);
    CGSString b(a);
    EXPECT_NE(b.CStr(), a.CStr());
    EXPECT_EQ(refs(a), -1);
    EXPECT_EQ(str(b), "locked");
    CGSString c("x");
    c = a;
    EXPECT_NE(c.CStr(), a.CStr());
    // Assigning into a locked string copies into its own buffer.
    CGSString d("zz");
    // Whoever locked the string may hold this pointer, so the assignment below has to keep the
    // buffer in place. The two characters fit into the room of "locked".
    const char* before = a.CStr();
    a = d;
    EXPECT_EQ(a.CStr(), before);
    EXPECT_EQ(str(a), "zz");
    EXPECT_EQ(refs(a), -1);
    // Unlocking makes the buffer countable again, so the next copy shares it and the count goes to
    // 2.
    a.UnlockBuffer();
    CGSString e(a);
    EXPECT_EQ(e.CStr(), a.CStr());
    EXPECT_EQ(refs(a), 2);

    // A locked copy source holding NULs keeps its whole length.
    CGSString nul("a\0b", 3);
    nul.LockBuffer();
    CGSString f(nul);
    EXPECT_EQ(f.GetLength(), 3);
    EXPECT_EQ(str(f), std::string("a\0b", 3));
    nul.UnlockBuffer();
}

// Strings built empty point at one static buffer instead of allocating. Its count stays at -1, so
// it is neither counted nor freed.
TEST(GSStringSharing, EmptyStringIsStatic) {
    CGSString e;
    EXPECT_EQ(e.CStr(), _cgssPchNil);
    EXPECT_EQ(refs(e), -1);
    EXPECT_EQ(CGSString("").CStr(), _cgssPchNil);
    EXPECT_EQ(CGSString((const char*)nullptr).CStr(), _cgssPchNil);
    EXPECT_EQ(CGSString("abc", 0).CStr(), _cgssPchNil);
    EXPECT_EQ(CGSString('x', 0).CStr(), _cgssPchNil);
    EXPECT_EQ(GCSSGetEmptyString().CStr(), _cgssPchNil);
    EXPECT_EQ((CGSString() + CGSString()).CStr(), _cgssPchNil);
    CGSString a("text");
    a.Empty();
    EXPECT_EQ(a.CStr(), _cgssPchNil);
    CGSString l("text");
    // A locked string can't switch to the static buffer when emptied. It keeps its own, with
    // length 0 and the old room for 4 characters.
    const char* buf = l.LockBuffer();
    l.Empty();
    EXPECT_EQ(l.CStr(), buf);
    EXPECT_EQ(l.GetLength(), 0);
    EXPECT_EQ(l.GetAllocLength(), 4);
    l.UnlockBuffer();
    EXPECT_EQ(e.GetBuffer(0), _cgssPchNil);
    // Locking and unlocking the static buffer must leave -1 in place. An unlock that turned it
    // into a counted buffer would let its users free it.
    e.LockBuffer();
    e.UnlockBuffer();
    EXPECT_EQ(refs(e), -1);
    // The static buffer is shared by the empty strings, so a byte written into it would show up in
    // them.
    EXPECT_EQ(_cgssPchNil[0], 0);
    EXPECT_EQ(GetGSStringPoolStatistics(nullptr, 0), -1);
}

// Four threads each make 2,000 rounds of copying and dropping references to one buffer, so its
// count is changed from several threads at once.
TEST(GSStringSharing, CopiesLiveInManyThreads) {
    CGSString shared("shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 2000; i++) {
                CGSString copy(shared);
                CGSString other;
                other = copy;
                // Every hundredth round also writes, which detaches other from the shared buffer
                // while the remaining threads go on using it.
                if (i % 100 == 0)
                    other += "!";
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // After the joins only shared itself is left. A lost increment or decrement would leave a
    // number other than 1.
    EXPECT_EQ(refs(shared), 1);
    EXPECT_EQ(str(shared), "shared text");
}

TEST(GSStringBuild, ConstructorsAndConcatenation) {
    CGSString nul("a\0b", 3);
    EXPECT_EQ(nul.GetLength(), 3);
    // The length covers the NUL, but the search stops there, so the 'b' behind it is not found.
    EXPECT_EQ(nul.Find('b'), -1);
    const unsigned char bytes[] = {'h', 'i'};
    EXPECT_EQ(str(CGSString(bytes, 2)), "hi");
    EXPECT_EQ(str(CGSString('-', 3)), "---");
    EXPECT_EQ(str(CGSString(L"wide")), "wide");
    // Two bytes of room are reserved for each wide character, 4 * 2 = 8, although the converted
    // text is only 4 long.
    EXPECT_EQ(CGSString(L"wide").GetAllocLength(), 8);
    EXPECT_EQ(CGSString((const wchar_t*)nullptr).CStr(), _cgssPchNil);
    CGSString w("old");
    w = L"new";
    EXPECT_EQ(str(w), "new");
    w = 'c';
    EXPECT_EQ(str(w), "c");
    w = (const char*)nullptr;
    EXPECT_EQ(str(w), "");

    CGSString a("ab");
    EXPECT_EQ(str(a + CGSString("cd")), "abcd");
    EXPECT_EQ(str(a + "x"), "abx");
    EXPECT_EQ(str("x" + a), "xab");
    EXPECT_EQ(str(a + 'z'), "abz");
    EXPECT_EQ(str('z' + a), "zab");
    // A concatenation allocates just the sum of both lengths, 2 + 2, with no spare room.
    EXPECT_EQ((a + "cd").GetAllocLength(), 4);
    a += 'c';
    a += CGSString("d");
    a += (const char*)nullptr;
    EXPECT_EQ(str(a), "abcd");
    // Appending a string's own text.
    a += a.CStr();
    // The source text lies in the very buffer being extended, so the old buffer must outlive the
    // move to a larger one.
    EXPECT_EQ(str(a), "abcdabcd");
    // Concatenation keeps NULs inside.
    EXPECT_EQ((nul + nul).GetLength(), 6);
}

TEST(GSStringBuild, BufferControl) {
    CGSString s("abc");
    // Grows the room to 10 and keeps the text. Writing through the pointer doesn't update the
    // length; ReleaseBuffer does, by looking for the NUL.
    char* b = s.GetBuffer(10);
    EXPECT_GE(s.GetAllocLength(), 10);
    strcpy(b, "abcdefg");
    s.ReleaseBuffer();
    EXPECT_EQ(str(s), "abcdefg");
    s.GetBuffer(0);
    s.ReleaseBuffer(2);
    EXPECT_EQ(str(s), "ab");
    // Shortening to 2 leaves the room at 10. FreeExtra is what gives the rest back.
    EXPECT_EQ(s.GetAllocLength(), 10);
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 2);
    // Sets the length to 5 at once, so the five bytes copied in need neither a NUL nor a
    // ReleaseBuffer.
    char* p = s.GetBufferSetLength(5);
    memcpy(p, "12345", 5);
    EXPECT_EQ(str(s), "12345");
    // Lengths beyond the capacity stop at it.
    s.ReleaseBuffer(1000);
    EXPECT_EQ(s.GetLength(), s.GetAllocLength());
    EXPECT_EQ(s.GetAt(99), 0);
    EXPECT_EQ(s.GetAt(-1), 0);
    // Writes outside the text are ignored, just as reads there give 0.
    s.SetAt(99, 'x');
    s.SetAt(-1, 'x');
    EXPECT_EQ(s[0], '1');
}

TEST(GSStringEdit, SearchAndExtraction) {
    CGSString h("hello");
    EXPECT_EQ(h.Find('l'), 2);
    EXPECT_EQ(h.Find('l', 3), 3);
    EXPECT_EQ(h.Find('l', 5), -1);
    // A negative start counts as 0. A start equal to the length is allowed: an empty text is found
    // there at 5, while a start of 6 gives -1.
    EXPECT_EQ(h.Find('l', -4), 2);
    EXPECT_EQ(h.Find("lo"), 3);
    EXPECT_EQ(h.Find("lo", 4), -1);
    EXPECT_EQ(h.Find("", 5), 5);
    EXPECT_EQ(h.Find("x", 6), -1);
    EXPECT_EQ(h.Find((const char*)nullptr), -1);
    EXPECT_EQ(h.ReverseFind('l'), 3);
    EXPECT_EQ(h.ReverseFind('z'), -1);
    // The result is the first place in the text that holds one of the characters, so the 'l' at 2
    // wins although 'o' comes first in the argument.
    EXPECT_EQ(h.FindOneOf("ol"), 2);
    EXPECT_EQ(h.FindOneOf("xyz"), -1);

    EXPECT_EQ(str(h.Mid(2, 100)), "llo");
    EXPECT_EQ(h.Mid(7).CStr(), _cgssPchNil);
    // The start is moved up to 0 and the count stays 2, which gives "he" and not an empty string.
    EXPECT_EQ(str(h.Mid(-3, 2)), "he");
    EXPECT_EQ(h.Left(-1).CStr(), _cgssPchNil);
    EXPECT_EQ(str(h.Left(2)), "he");
    // A piece that covers the whole text shares the buffer instead of copying it.
    EXPECT_EQ(h.Right(10).CStr(), h.CStr());
    EXPECT_EQ(h.Mid(0).CStr(), h.CStr());
    EXPECT_EQ(str(h.Right(3)), "llo");
    EXPECT_EQ(str(h.SpanIncluding("leh")), "hell");
    EXPECT_EQ(str(h.SpanExcluding("lo")), "he");
}

TEST(GSStringEdit, InsertDeleteReplaceRemove) {
    CGSString hi("hi");
    // Insert returns the new length. A position past the end means the end, and a negative one the
    // beginning.
    EXPECT_EQ(hi.Insert(99, '!'), 3);
    EXPECT_EQ(str(hi), "hi!");
    EXPECT_EQ(hi.Insert(-5, ">>"), 5);
    EXPECT_EQ(str(hi), ">>hi!");
    CGSString shared(hi);
    EXPECT_EQ(hi.Insert(1, ""), 5);
    EXPECT_EQ(refs(hi), 2); // nothing inserted, nothing copied
    // The inserted text is the string's own: ">>", then ">>hi!", then the remaining "hi!", 5 + 5 =
    // 10 characters.
    EXPECT_EQ(hi.Insert(2, hi.CStr()), 10);
    EXPECT_EQ(str(hi), ">>>>hi!hi!");

    CGSString h("hello");
    // Unlike Insert, this returns the length from before the change: 5 here, though 3 characters
    // remain.
    EXPECT_EQ(h.DeleteChars(1, 2), 5);
    EXPECT_EQ(str(h), "hlo");
    EXPECT_EQ(h.DeleteChars(1, 0), 3);
    EXPECT_EQ(h.DeleteChars(3, 1), 3);
    EXPECT_EQ(h.DeleteChars(1, 100), 3);
    EXPECT_EQ(str(h), "h");
    EXPECT_EQ(h.DeleteChars(-2, 1), 1);
    EXPECT_EQ(str(h), "");

    // Matches don't overlap, so "aaaa" holds "aa" twice. Replaced text is not searched again, so
    // "xx" ends at "xxxx". A null replacement deletes, and an empty search text finds nothing.
    struct {
        const char *text, *from, *to;
        int count;
        const char* result;
    } cases[] = {
        {"aaaa", "aa", "b", 2, "bb"},  {"banana", "a", nullptr, 3, "bnn"}, {"abc", "x", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},    {"a.b.c", ".", "::", 2, "a::b::c"}, {"xx", "x", "xx", 2, "xxxx"},
        {"hello", "hello", "", 1, ""},
    };
    for (auto& c : cases) {
        CGSString s(c.text);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << c.text;
        EXPECT_EQ(str(s), c.result);
        EXPECT_EQ(s.GetLength(), (int)strlen(c.result));
    }
    // Occurrences after a NUL inside the text are replaced too.
    CGSString seg("ab\0ab", 5);
    EXPECT_EQ(seg.Replace("b", "cd"), 2);
    EXPECT_EQ(str(seg), std::string("acd\0acd", 7));

    CGSString r("a-b-c");
    EXPECT_EQ(r.Replace('-', '+'), 2);
    EXPECT_EQ(str(r), "a+b+c");
    // Replacing a character by itself counts as no change.
    EXPECT_EQ(r.Replace('+', '+'), 0);
    EXPECT_EQ(r.Remove('+'), 2);
    EXPECT_EQ(str(r), "abc");
    EXPECT_EQ(r.Remove('z'), 0);
}

TEST(GSStringEdit, Trimming) {
    CGSString a("xyxabc");
    // The argument is a set of characters and not a prefix: x, y and x go, and the trim stops at
    // 'a'.
    a.TrimLeft("xy");
    EXPECT_EQ(str(a), "abc");
    CGSString b("ab \t\n");
    b.TrimRight();
    EXPECT_EQ(str(b), "ab");
    CGSString c("  ab  ");
    c.TrimLeft();
    EXPECT_EQ(str(c), "ab  ");
    c.TrimLeft((const char*)nullptr);
    c.TrimRight("");
    EXPECT_EQ(str(c), "ab  ");
    CGSString d("--a--");
    d.TrimLeft('-');
    d.TrimRight('-');
    EXPECT_EQ(str(d), "a");
    // A NUL as the character to trim matches nothing, so the terminator is not taken for part of
    // the text.
    d.TrimLeft('\0');
    d.TrimRight('\0');
    EXPECT_EQ(str(d), "a");
    CGSString e("abcab");
    e.TrimRight("ba");
    EXPECT_EQ(str(e), "abc");
    CGSString all("    ");
    all.TrimRight();
    EXPECT_EQ(all.GetLength(), 0);
}

TEST(GSStringFormat, FormatsLikeTheCLibrary) {
    // Through a variable, so the compiler does not see the null text.
    const char* volatile none = nullptr;
    CGSString s;
    s.Format("%s-%d", none, 5);
    EXPECT_EQ(str(s), "(null)-5");
    EXPECT_GE(s.GetAllocLength(), s.GetLength());

    // Makes a result of more than 5,000 characters, so the buffer has to grow to what the format
    // needs. %08.3f pads to eight places with zeros: 0003.142.
    std::string big(5000, 'q');
    s.Format("[%s] %08.3f %lld %c", big.c_str(), 3.14159, -123456789012345ll, 'z');
    EXPECT_EQ(str(s), "[" + big + "] 0003.142 -123456789012345 z");

    // A string's own text as an argument.
    CGSString self("abc");
    // Both arguments point into the buffer that is about to be replaced, so the result must be
    // complete before the old text goes.
    self.Format("%s%s", self.CStr(), self.CStr());
    EXPECT_EQ(str(self), "abcabc");

    CGSString keep("keep");
    // A null format leaves the text as it was, while a format with an empty result empties it.
    keep.Format(nullptr);
    EXPECT_EQ(str(keep), "keep");
    keep.Format("%s", "");
    EXPECT_EQ(keep.GetLength(), 0);
    EXPECT_EQ(str(CGSString::FormatString("%d+%d", 1, 2)), "1+2");
}

TEST(GSStringFormat, CompareAndHash) {
    CGSString ab("ab");
    // Each step multiplies by 9 and adds the character: 97 * 9 + 98 = 971.
    EXPECT_EQ(ab.GetHashNumber(), 971u);
    EXPECT_EQ(CGSString().GetHashNumber(), 0u);
    // Bytes above 0x7F count as negative.
    EXPECT_EQ(CGSString("\xff").GetHashNumber(), 0xFFFFFFFFu);
    // The NUL takes part as a step of its own, so the hash follows the length and doesn't stop at
    // the terminator.
    EXPECT_EQ(CGSString("a\0b", 3).GetHashNumber(), (9u * 97u + 0u) * 9u + 98u);
    EXPECT_EQ(ab.Compare("ab"), 0);
    EXPECT_LT(ab.Compare("b"), 0);
    EXPECT_EQ(ab.Collate("ab"), 0);
}

} // namespace
