// File helpers (existence, append, copy, delete, rename), file-name parts and
// spool-file names.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestova/gformat.h"
#include "kestova/gsafe.h"
#include "kestova/gservice.h"

namespace {

bool bad_name(const char* name) {
    return !name || !*name;
}

// Appends at most `room` characters of [s, s + n) to the emptied `out`.
void put_part(char* out, const char* s, size_t n, int room) {
    if (!out)
        return;
    // A negative room counts as 0. The terminator comes on top of the copied characters, so the
    // buffer needs room + 1 bytes: "report" with room 3 writes "rep" and a zero.
    size_t k = room < 0 ? 0 : n < (size_t)room ? n : (size_t)room;
    memcpy(out, s, k);
    out[k] = 0;
}

// The part after the last '/', or the whole path.
const char* file_part(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Device and inode together identify a file, so two different paths or hard links to one file are
// recognised. A failed fstat counts as not the same.
bool same_file(FILE* a, FILE* b) {
    struct stat sa, sb;
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

extern "C" {

int fexists(const char* name) {
    if (bad_name(name))
        return -1;
    // Existence is tested by opening for reading, so a file the process may not read is reported
    // as -1 too.
    FILE* f = fopen(name, "r");
    if (!f)
        return -1;
    fclose(f);
    return 0;
}

// Returns -1 for a bad name or an unreadable source, -2 if the destination can't be opened, -3 for
// a read error and -4 for a write error. Bytes written before an error stay in the destination.
int fappend(const char* dest, const char* source) {
    if (bad_name(dest) || bad_name(source))
        return -1;
    FILE* in = fopen(source, "rb");
    if (!in)
        return -1;
    FILE* out = fopen(dest, "ab");
    if (!out) {
        fclose(in);
        return -2;
    }
    // Only the bytes the source holds now: appending a file to itself must
    // end instead of reading its own output forever.
    struct stat st;
    // -1 means the size is not known in advance, as for a pipe, and the loop then runs to end of
    // file. An empty regular file gives 0 and skips the loop.
    long long left = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1;
    int rc = 0;
    char buf[8192];
    while (left != 0) {
        // A source of 10000 bytes is read as 8192 and then 1808, after which `left` is 0.
        size_t want = left < 0 || left > (long long)sizeof buf ? sizeof buf : (size_t)left;
        size_t n = fread(buf, 1, want, in);
        if (n == 0) {
            if (ferror(in))
                rc = -3;
            break;
        }
        if (fwrite(buf, 1, n, out) != n) {
            rc = -4;
            break;
        }
        if (left > 0)
            left -= (long long)n;
    }
    fclose(in);
    // Buffered bytes may reach the disk only at the close, so its failure counts as a write error,
    // but it must not hide an earlier code.
    if (fclose(out) != 0 && rc == 0)
        rc = -4;
    return rc;
}

int fcopy(const char* dest, const char* source) {
    if (bad_name(dest) || bad_name(source))
        return -1;
    // Emptying a file that is also the source would lose its bytes.
    FILE* in = fopen(source, "rb");
    if (in) {
        FILE* existing = fopen(dest, "rb");
        bool same = existing && same_file(in, existing);
        if (existing)
            fclose(existing);
        fclose(in);
        // A file copied onto itself already has the wanted content, so this is success.
        if (same)
            return 0;
    }
    // Opening with "wb" creates or empties the destination, so the append that follows amounts to
    // a copy.
    FILE* out = fopen(dest, "wb");
    if (!out)
        return -2;
    fclose(out);
    return fappend(dest, source);
}

int fdelete(const char* name) {
    return bad_name(name) ? -1 : unlink(name);
}

int frename(const char* oldname, const char* newname) {
    return bad_name(oldname) || bad_name(newname) ? -1 : rename(oldname, newname);
}

// Returns the full length even if the copy was cut, so a result above max tells the caller so:
// "/a/report.txt" with max 3 stores "rep" and returns 10.
int safe_get_file_name(const char* path, char* name, int max) {
    if (name)
        *name = 0;
    if (!path)
        return 0;
    const char* f = file_part(path);
    size_t n = strlen(f);
    put_part(name, f, n, max);
    return (int)n;
}

int safe_get_file_ext(const char* path, char* ext, int max) {
    if (ext)
        *ext = 0;
    if (!path)
        return 0;
    // Only the file part is searched, so the dot in "/a.d/file" is not taken for an extension. The
    // last dot counts: "x.tar.gz" gives "gz".
    const char* dot = strrchr(file_part(path), '.');
    if (!dot)
        return 0;
    size_t n = strlen(dot + 1);
    put_part(ext, dot + 1, n, max);
    return (int)n;
}

int safe_parse_file_name(const char* path, char* folder, char* name, char* ext, int max) {
    // Outputs are emptied first, so a part the path lacks comes back as an empty text. Each output
    // may be null if it is not wanted.
    if (folder)
        *folder = 0;
    if (name)
        *name = 0;
    if (ext)
        *ext = 0;
    if (!path)
        return 0;
    const char* f = file_part(path);
    // The slash itself is dropped: "/home/u/a.b.txt" gives "/home/u", "a.b" and "txt".
    if (f != path)
        put_part(folder, path, (size_t)(f - 1 - path), max);
    const char* dot = strrchr(f, '.');
    size_t nlen = dot ? (size_t)(dot - f) : strlen(f);
    put_part(name, f, nlen, max);
    if (dot)
        put_part(ext, dot + 1, strlen(dot + 1), max);
    return 0;
}

void g_generate_spoolfileprefix(char* dst, const char* prefix, int size) {
    if (!dst || size <= 0)
        return;
    g_uuid_t u;
    char text[40] = "";
    TGUUIDResult rc = g_uuid_create(&u);
    // A UUID that is only locally unique is accepted; after any other result the nil UUID is used,
    // so the name keeps its form.
    if (rc != G_UUIDRES_OK && rc != G_UUIDRES_LOCAL_ONLY)
        g_uuid_create_nil(&u);
    g_uuid_to_string(&u, text);
    gsnprintf(dst, size, "%s-%s", prefix ? prefix : "", text);
}

void g_generate_spoolfilename(char* buff, int size, const char* prefix, long number) {
    if (!buff || size <= 0)
        return;
    // Prefix "job" and number 7 give "job-7.qsp"; a null prefix leaves "-7.qsp".
    gsnprintf(buff, size, "%s-%ld.qsp", prefix ? prefix : "", number);
}

} // extern "C"
