// Linked into every test program of an emulated (32-bit) build. A death test
// in the "threadsafe" style re-executes its own program with execv(); the
// kernel of a machine without a registration for 32-bit programs refuses that
// ("Exec format error"). This execv starts a 32-bit x86 program through the
// emulator the build names and leaves every other program to the kernel.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef KESTOVA_TEST_EMULATOR
#error "KESTOVA_TEST_EMULATOR names the emulator of this build"
#endif

extern char** environ;

namespace {

bool isEmulatedProgram(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf32_Ehdr h;
    ssize_t n = ::read(fd, &h, sizeof h);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof h) && std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
           h.e_ident[EI_CLASS] == ELFCLASS32 && h.e_machine == EM_386;
}

} // namespace

extern "C" int execv(const char* path, char* const argv[]) {
    if (!isEmulatedProgram(path))
        return ::execve(path, argv, environ);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(KESTOVA_TEST_EMULATOR));
    args.push_back(const_cast<char*>(path));
    // The emulator takes the program's own argv[0] from its path; the rest follow.
    for (size_t i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return ::execvp(KESTOVA_TEST_EMULATOR, args.data());
}
