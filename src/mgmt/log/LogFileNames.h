// Names of log segment, snapshot and memory files, and the network
// file-system test of an open file.
#ifndef KESTOVA_MGMT_LOG_LOGFILENAMES_H
#define KESTOVA_MGMT_LOG_LOGFILENAMES_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include <string>

// Writes "%Y%m%d_%H%M%S" of the local time of (now - timeOffset), "_" and
// the milliseconds, then ext; successive suffixes of the process never go
// back in time, and with timeOffset 0 their texts never go back either (the
// hour daylight saving repeats goes on from the last name, a millisecond at
// a time). Returns the characters written.
int logGetFileSuffix(char* buffer, size_t size, int timeOffset, const char* ext);
// The same text for a given moment, outside the sequence.
int logFormatSuffix(char* buffer, size_t size, time_t sec, int usec, int timeOffset, const char* ext);
// pattern, '.', a suffix and ext; null when the name does not fit into size
// bytes.
char* logNewSegmentName(char* buffer, size_t size, const char* pattern, const char* ext);
// Creates a file of a new segment name (O_CREAT | O_EXCL | O_NOFOLLOW and
// `flags`), moving on to a later name while one is taken, at most
// kLogNameTries times. The descriptor, or -1 with errno (ENAMETOOLONG when
// the name does not fit, `buffer` then empty).
constexpr int kLogNameTries = 100;
int logCreateSegmentFile(char* buffer, size_t size, const char* pattern, const char* ext, int flags,
                         mode_t mode);
// 1 when the open descriptor's file system is a network one (NFS, SMB, NCP).
int CheckNetworkDrive(const char* name, int descriptor);

// The file-system type of a descriptor, -1 when it cannot be read; tests
// install their own (null: fstatfs).
typedef long (*TLogFsType)(int descriptor);
void logSetFsTypeHook(TLogFsType hook);

// A path with repeated separators made one and "." components left out, so
// that "app", "./app" and ".//app" name one file.
std::string logNormalisePath(const std::string& path);

#endif
