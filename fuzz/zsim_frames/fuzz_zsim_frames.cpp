// The simulator's frame reassembly and XML reader on arbitrary client bytes,
// fed in pieces whose sizes come from the input itself.
#include "zsim/frame.h"
#include "zsim/xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool sameScan(const zsim::FlatXml& a, const zsim::FlatXml& b) {
    if (a.element != b.element || a.nodes.size() != b.nodes.size() || a.attrs.size() != b.attrs.size() ||
        a.texts.size() != b.texts.size())
        return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const auto &x = a.nodes[i], &y = b.nodes[i];
        if (x.name != y.name || x.nameLen != y.nameLen || x.attrs != y.attrs || x.attrsEnd != y.attrsEnd ||
            x.firstText != y.firstText || x.lastText != y.lastText || x.end != y.end || x.parent != y.parent)
            return false;
    }
    for (std::size_t i = 0; i < a.attrs.size(); ++i) {
        const auto &x = a.attrs[i], &y = b.attrs[i];
        if (x.name != y.name || x.nameLen != y.nameLen || x.value != y.value || x.valueLen != y.valueLen)
            return false;
    }
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
        const auto &x = a.texts[i], &y = b.texts[i];
        if (x.off != y.off || x.len != y.len || x.next != y.next || x.node != y.node)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::size_t step = data[0] % 17 + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    zsim::FrameReader r;
    zsim::Frame f;
    std::size_t taken = 0;
    // As the event loop does: every frame parsed into the same reused message.
    zsim::Message reused;
    zsim::XmlNode scratch;
    zsim::Message head;
    zsim::FlatXml flat;
    // The event loop's reader, which keeps the shapes of what it read.
    zsim::MessageScanner scanner;
    zsim::Message shapedHead;
    zsim::FlatXml shapedFlat;
    while (left > 0) {
        std::size_t n = left < step ? left : step;
        r.feed(p, n);
        p += n;
        left -= n;
        while (r.next(f)) {
            taken += zsim::kHeaderSize + f.body.size();
            if (f.type != zsim::kDataFrame || f.malformed)
                continue;
            zsim::Message m;
            std::string err, err2;
            bool ok = zsim::parseMessage(f.body, m, err);
            if (ok) {
                (void)m.requestId();
                (void)m.nodes();
                (void)m.attr("Version");
            } else if (err.empty()) {
                std::abort();
            }
            // Reuse changes nothing a caller can see.
            if (zsim::parseMessageReusing(f.body, reused, scratch, err2) != ok || err2 != err ||
                reused.type != m.type || reused.callId != m.callId || reused.nodes() != m.nodes() ||
                reused.element.attrs != m.element.attrs || reused.element.text != m.element.text)
                std::abort();
            // The flat scan the event loop answers from: the same verdict,
            // error, head and lookups, and the tree it builds later.
            std::string err3, v;
            if (zsim::scanMessage(f.body, head, flat, err3) != ok || err3 != err || head.type != m.type ||
                head.callId != m.callId || head.port != m.port || head.callNum != m.callNum)
                std::abort();
            // Matched against a kept shape or read again: the same scan.
            std::string err4;
            if (scanner.scan(f.body, shapedHead, shapedFlat, err4) != ok || err4 != err ||
                shapedHead.type != m.type || shapedHead.hasCallId != m.hasCallId || shapedHead.callId != m.callId ||
                shapedHead.ivrName != m.ivrName || shapedHead.port != m.port || shapedHead.callNum != m.callNum)
                std::abort();
            if (ok && !sameScan(flat, shapedFlat))
                std::abort();
            if (ok) {
                zsim::Message built;
                zsim::buildElement(f.body, flat, built.element);
                if (built.element.attrs != m.element.attrs || built.element.text != m.element.text ||
                    built.element.children.size() != m.element.children.size() || built.nodes() != m.nodes() ||
                    flat.requestId(f.body) != m.requestId() ||
                    flat.attr(f.body, "Version", v) != m.hasAttr("Version") || v != m.attr("Version") ||
                    flat.childText(f.body, "RequestId", v) != (m.element.child("RequestId") != nullptr) ||
                    v != m.childText("RequestId"))
                    std::abort();
            }
        }
    }
    if (taken + r.pending() != size - 1)
        std::abort();
    // The reader also takes a whole message that is not framed.
    zsim::Message m;
    std::string err;
    zsim::parseMessage(std::string_view(reinterpret_cast<const char*>(data), size), m, err);
    return 0;
}
