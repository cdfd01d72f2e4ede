#include "port/port_output.h"

#include "vb32io/internal/message_text.h"
#include "vb32io/vb32io.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using Out32Routine = decltype(&Out32);
using Out32ErrorRoutine = decltype(&Out32Error);

struct PortLibrary {
    Out32Routine out32 = nullptr;
    Out32ErrorRoutine out32Error = nullptr; // optional: a library may not report
    std::string path;
};

std::string loadedPath(void *handle)
{
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
        return PortLibraryName;
    // The loader names the file as the search path spelled it, such as
    // /usr/bin/../lib/vireluce/libvb32io.so from the run path: name the real one.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(map->l_name, error);
    return error ? std::string(map->l_name) : real.string();
}

std::string lastDlError()
{
    // The loader's words name files, which may hold anything.
    const char *reason = dlerror();
    return reason ? printableText(reason) : "unknown reason";
}

PortLibrary bind()
{
    // The bare file name lets the loader path decide which build is used.
    void *handle = dlopen(PortLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw PortError(std::string("cannot load the port library ") + PortLibraryName + ": "
                        + lastDlError());
    PortLibrary library;
    library.path = loadedPath(handle);
    dlerror();
    library.out32 = reinterpret_cast<Out32Routine>(dlsym(handle, "Out32"));
    if (!library.out32) {
        const std::string reason = lastDlError();
        dlclose(handle);
        throw PortError("the port library " + pathForMessage(library.path) + " has no routine Out32: " + reason);
    }
    library.out32Error = reinterpret_cast<Out32ErrorRoutine>(dlsym(handle, "Out32Error"));
    // The handle stays open: the binding holds until the program ends.
    return library;
}

const PortLibrary &boundLibrary()
{
    // A failed binding throws out of the initialiser, so the next write tries again.
    static const PortLibrary library = bind();
    return library;
}

} // namespace

void portWrite(short port, short value)
{
    const PortLibrary &library = boundLibrary();
    library.out32(port, value);
    if (!library.out32Error)
        return;
    if (const char *error = library.out32Error()) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%x", static_cast<unsigned short>(port));
        throw PortError(std::string("cannot write to the parallel port at ") + address + " through "
                        + pathForMessage(library.path) + ": " + printableText(error));
    }
}
