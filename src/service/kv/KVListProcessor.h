// A visitor over either form of a TKVList (packed bytes or pairs in memory),
// and the tab-separated printer built on it.
#ifndef KESTOVA_SERVICE_KV_KVLISTPROCESSOR_H
#define KESTOVA_SERVICE_KV_KVLISTPROCESSOR_H

#include "kestova/kvlist.h"
#include "service/kv/KVListFilter.h"

namespace kestova::kv {

// Keys come with their length and are not NUL-terminated in packed lists.
// Every operation returns 0 to go on; anything else stops the walk.
class KVListProcessor {
public:
    virtual int OnListBegin(int nodes) = 0;
    virtual int OnString(const char* key, int klen, const char* str, int slen) = 0;
    virtual int OnBinary(const char* key, int klen, const unsigned char* data, int dlen) = 0;
    virtual int OnInteger(const char* key, int klen, const void* data, int value) = 0;
    // `llen` -1: `list` is a TKVList in memory; otherwise packed bytes of that length.
    virtual int OnList(const char* key, int klen, const void* list, int llen) = 0;
    virtual int OnUnicode(const char* key, int klen, const void* str, int slen) = 0;
    virtual int OnUnknown(const char* key, int klen, const void* data, int dlen, int type) = 0;
    virtual int OnListEnd() = 0;
    virtual ~KVListProcessor() = default;
};

struct KVListParser {
    const unsigned char* p;
    const unsigned char* end;
    int Parse(KVListProcessor* handler);
};

int KVListProcessData(const unsigned char* buffer, int size, KVListProcessor* handler);
int KVListProcessKVList(TKVList* kvl, KVListProcessor* handler);

class ConnKVListPrinter : public KVListProcessor {
public:
    ConnKVListPrinter(void* fp, kvlist_print_proc_t proc, const KVListFilter* filter)
        : m_fp(fp), m_proc(proc), m_filter(filter) {}

    int OnListBegin(int nodes) override;
    int OnString(const char* key, int klen, const char* str, int slen) override;
    int OnBinary(const char* key, int klen, const unsigned char* data, int dlen) override;
    int OnInteger(const char* key, int klen, const void* data, int value) override;
    int OnList(const char* key, int klen, const void* list, int llen) override;
    int OnUnicode(const char*, int, const void*, int) override { return 0; }
    int OnUnknown(const char*, int, const void*, int, int) override { return 0; }
    int OnListEnd() override { return 0; }

private:
    int PrintString(const char* key, int klen, const char* str, int slen, const KVFilterParams& f);
    template <typename... A> void line(const char* fmt, const char* key, int klen, A... args);

    void* m_fp;
    kvlist_print_proc_t m_proc;
    int level = 0;
    bool new_line = false;         // the output line already holds the nested list's key
    [[maybe_unused]] int size = 0; // kept 0
    const KVListFilter* m_filter;
    int depth = 0;
};

} // namespace kestova::kv

#endif
