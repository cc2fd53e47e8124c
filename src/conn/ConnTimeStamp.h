// Trace time stamps: the formatted second is kept and reused until it
// changes, then ".%04u" of 100-microsecond units follows.
#ifndef KESTOVA_CONN_CONNTIMESTAMP_H
#define KESTOVA_CONN_CONNTIMESTAMP_H

#include <ctime>

class ConnTimeStamp {
public:
    // Form 'S' "%H:%M:%S", form 'L' "%m/%d/%y %H:%M:%S".
    const char* getTimeStamp(char form);
    const char* getTimeStamp(long seconds, int microseconds, char form);

    long time_cache = -1;
    struct tm tm_cache {};
    char time_stamp[64] = {};
    int tlen = 0;
};

#endif
