// Preloaded into the service by test_clickhouse_lookup.py: a look-up of the
// host named by SLOW_LOOKUP_HOST takes SLOW_LOOKUP_MS milliseconds and finds
// 127.0.0.1. Each such look-up appends a line "start <ms>" as it begins and
// "end <ms>" as it ends to the file SLOW_LOOKUP_LOG (milliseconds of
// CLOCK_MONOTONIC, which is what Python's time.monotonic() reads). Every
// other name goes to the system's getaddrinfo unchanged.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void note(const char* what) {
    const char* path = std::getenv("SLOW_LOOKUP_LOG");
    if (path == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s %lld\n", what, static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        std::fclose(log);
    }
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const char* slow = std::getenv("SLOW_LOOKUP_HOST");
    if (node == nullptr || slow == nullptr || std::strcmp(node, slow) != 0) {
        return real(node, service, hints, result);
    }
    note("start");
    const char* ms = std::getenv("SLOW_LOOKUP_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms != nullptr ? std::atoll(ms) : 0));
    const int status = real("127.0.0.1", service, hints, result);
    note("end");
    return status;
}
