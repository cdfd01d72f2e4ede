// For the relay test machine: writes to a port other than the data port
// through Out32 of the libvb32io.so on the loader path (the relay build),
// as a program that got the address wrong would, and says what Out32Error
// says.
//   relay_probe other
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char **argv)
{
    if (argc != 2 || std::strcmp(argv[1], "other") != 0)
        return 2;
    void *library = dlopen("libvb32io.so", RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "relay_probe: %s\n", dlerror());
        return 2;
    }
    auto out32 = reinterpret_cast<void (*)(short, short)>(dlsym(library, "Out32"));
    auto error = reinterpret_cast<const char *(*)()>(dlsym(library, "Out32Error"));
    if (!out32 || !error)
        return 2;
    for (const short value : {1, 2, 4, 0xff})
        out32(889, value);
    const char *said = error();
    std::fprintf(stderr, "vireluce: %s\n", said ? said : "no error");
    return said ? 1 : 0;
}
