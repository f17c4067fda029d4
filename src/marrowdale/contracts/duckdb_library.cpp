#include "marrowdale/contracts/duckdb_library.h"

#include "marrowdale/contracts/contract_validation_error.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace marrowdale::contracts {

#define MARROWDALE_DUCKDB_DEFINE(name) decltype(&::name) name = nullptr;
MARROWDALE_DUCKDB_FUNCTIONS(MARROWDALE_DUCKDB_DEFINE)
#undef MARROWDALE_DUCKDB_DEFINE

namespace {

// The library the program was built against; when it is not there, the one the dynamic
// loader finds by name (LD_LIBRARY_PATH, the system's library folders).
constexpr const char* kBuiltLibrary = MARROWDALE_DUCKDB_LIBRARY;
constexpr const char* kLibraryName = "libduckdb.so";

std::string loadError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

#if defined(__SANITIZE_ADDRESS__)
#define MARROWDALE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARROWDALE_ADDRESS_SANITIZER 1
#endif
#endif

// Lazy binding, as when the program linked the library: its functions are bound at their
// first call, not all of them now. It is never unloaded.
// Nearly all of the library's twenty thousand symbol relocations name its own symbols. A
// library loaded after start-up has them looked up in every object the program started
// with first (with libcurl's dependencies, some forty): three times the work of linking
// it. RTLD_DEEPBIND looks in the library and its own dependencies first, which finds them
// at once. What the library then binds differently: the standard C++ library's originals
// of the few objects the program holds copies of (type information, vtables, stderr, and
// std::cout, which only DuckDB's debugging printers and its log storage "stdout", never
// enabled here, write to). The address sanitizer refuses RTLD_DEEPBIND (it must see every
// allocation): a sanitized build loads the library the plain way.
#if defined(MARROWDALE_ADDRESS_SANITIZER)
constexpr int kOpenFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE;
#else
constexpr int kOpenFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE | RTLD_DEEPBIND;
#endif

// Empty when every function was resolved, else what failed.
std::string load() {
    void* library = ::dlopen(kBuiltLibrary, kOpenFlags);
    if (library == nullptr) {
        const std::string first = loadError();
        library = ::dlopen(kLibraryName, kOpenFlags);
        if (library == nullptr) {
            return first + "; " + loadError();
        }
    }
    std::string missing;
#define MARROWDALE_DUCKDB_RESOLVE(name)                                            \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));            \
    if (name == nullptr) {                                                        \
        missing += missing.empty() ? "missing function " #name : ", " #name;       \
    }
    MARROWDALE_DUCKDB_FUNCTIONS(MARROWDALE_DUCKDB_RESOLVE)
#undef MARROWDALE_DUCKDB_RESOLVE
    return missing;
}

} // namespace

void loadDuckDBLibrary() {
    static const std::string failure = load();  // thread-safe, once per process
    if (!failure.empty()) {
        throw ContractValidationError("duckdb library could not be loaded: " + failure);
    }
}

} // namespace marrowdale::contracts
