// The per-thread spare texts of the message objects.
#include "protocol/SpareTexts.h"

namespace {
// Reached through a plain pointer, which costs no initialisation test per use;
// the owner frees the texts when the thread ends.
struct SpareTextsOwner {
    SpareTexts* pTexts = nullptr;
    ~SpareTextsOwner();
};
thread_local SpareTexts* tSpareTexts = nullptr;
thread_local bool tSpareTextsGone = false;

SpareTexts* newSpareTexts() {
    if (tSpareTextsGone)
        return nullptr;
    static thread_local SpareTextsOwner owner;
    owner.pTexts = new SpareTexts;
    return tSpareTexts = owner.pTexts;
}

SpareTextsOwner::~SpareTextsOwner() {
    delete pTexts;
    tSpareTexts = nullptr;
    tSpareTextsGone = true;
}
} // namespace

SpareTexts* SpareTexts::mine() {
    SpareTexts* texts = tSpareTexts;
    return texts ? texts : newSpareTexts();
}
