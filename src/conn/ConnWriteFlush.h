// For the library's own Zerrin road: a write whose bytes go out on the
// caller's thread at once, as conn_write followed by conn_scan_socket(fd, 0,
// 0x42) does, but in one hold of the connection's lock, so that the loop's
// thread is not woken for output that is already written. Not part of the
// published interface.
#pragma once

// 0, or -1 with the connection library's error set, as conn_write.
int conn_write_flush(int fd, const void* data, int length);
