// One received message waiting in the queue: a frame header alone (6 bytes)
// or the XML body of one frame, with the descriptor it arrived on.
#ifndef KESTOVA_ZERRIN_RESPONSEMSGSTOPROCESS_H
#define KESTOVA_ZERRIN_RESPONSEMSGSTOPROCESS_H

#include <cstddef>
#include <vector>

class ResponseMsgsToProcess {
public:
    ResponseMsgsToProcess(int fd, const char* text, int length);
    virtual ~ResponseMsgsToProcess() = default;

    // Holds another message instead, in the storage it has where that is
    // large enough (a record used again, SocketList::addResponseMsgsToList).
    void assign(int fd, const char* text, int length);

    int getFd() const { return fd; }
    char* getXmlMsg() { return pXmlMsg.data(); }
    int getLen() const { return iLen; }
    std::size_t capacity() const { return pXmlMsg.capacity(); }

private:
    int fd;
    std::vector<char> pXmlMsg; // iLen bytes and a terminating NUL
    int iLen;
};

#endif
