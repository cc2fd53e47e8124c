// Texts of finished message objects keep their storage for the next objects
// built on the same thread, so that a steady stream of requests and answers
// costs no allocation for them.
#ifndef KESTOVA_PROTOCOL_SPARETEXTS_H
#define KESTOVA_PROTOCOL_SPARETEXTS_H

#include <cstddef>
#include <string>

class SpareTexts {
public:
    // The calling thread's spares; null once the thread's own are gone (an
    // object destroyed after that keeps its texts to itself).
    static SpareTexts* mine();

    // s is empty: it gets a spare's storage when there is one.
    void take(std::string& s) {
        if (iCount > 0)
            s = std::move(aTexts[--iCount]);
    }
    // s's storage is kept (unless it has none, is a large one, or enough are
    // kept); s is left empty.
    void give(std::string& s) {
        if (iCount < kKept && s.capacity() > kShortText && s.capacity() <= kLargest) {
            s.clear();
            aTexts[iCount++] = std::move(s);
        }
    }

private:
    // A request's texts and its attribute writer, with the two answer
    // objects of a drain (the type parse's and the handler's) beside them.
    static constexpr size_t kKept = 16;
    // What std::string holds without a buffer of its own.
    static constexpr size_t kShortText = 15;
    // A text of a rare large message is not kept for the thread's life.
    static constexpr size_t kLargest = 8192;
    std::string aTexts[kKept];
    size_t iCount = 0;
};

// A text whose storage is a spare of the thread's while it lives, given back
// when it goes.
class SpareText {
public:
    SpareText() {
        if (SpareTexts* spares = SpareTexts::mine())
            spares->take(text);
    }
    ~SpareText() {
        if (SpareTexts* spares = SpareTexts::mine())
            spares->give(text);
    }
    SpareText(const SpareText&) = delete;
    SpareText& operator=(const SpareText&) = delete;

    std::string text;
};

#endif
