// Loads globalpool_module.cpp's module with dlopen(), has it run work on the
// default pool, and unloads it, which unloads libTrelm6Core and
// libTrelm6Concurrent too: this program is not linked against them. The
// unload must wait for the pool's work and join its threads first. A thread
// left behind would run on in unmapped code and crash the program during the
// pause at the end, or be counted among the threads still alive. The second
// argument says in which state the pool is unloaded:
//
//   spinning  right after the work, while the threads spin for more
//   asleep    once they have gone to sleep
//   busy      while work still runs and waits in the queue
#include "globalpool_module.h"
#include "testsync.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <dlfcn.h>

namespace {

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "FAIL: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Whether a library whose file name contains `name` is mapped.
bool mapped(std::string_view name)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        fail("usage: trelm_test_globalpool_unload MODULE spinning|asleep|busy");
    const std::string_view mode = argv[2];
    if (mode != "spinning" && mode != "asleep" && mode != "busy")
        fail("unknown mode " + std::string(mode));
    const bool busy = mode == "busy";

    const int baseline = TrelmTest::threadBaseline();
    for (const char* library : {"libTrelm6Core", "libTrelm6Concurrent"}) {
        if (mapped(library))
            fail(std::string(library) + " is loaded before the module: the test cannot tell");
    }

    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module)
        fail(std::string("dlopen: ") + dlerror());
    // POSIX guarantees that a function pointer survives the trip through void*.
    const auto use = reinterpret_cast<TrelmTest::UseDefaultPool>( // NOLINT
        dlsym(module, TrelmTest::UseDefaultPoolName));
    if (!use)
        fail(std::string("dlsym: ") + dlerror());

    constexpr int Callables = 300;
    TrelmTest::PoolReport report;
    const int threads =
        use(Callables, busy ? TrelmTest::ModuleWork::Leave : TrelmTest::ModuleWork::Wait, &report);
    if (threads < 1)
        fail("the module found no default pool");
    if (!busy && report.calls != Callables)
        fail("waitForDone() returned before the work was done");
    // An idle thread spins for at most a few milliseconds.
    if (mode == "asleep")
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    if (dlclose(module) != 0)
        fail(std::string("dlclose: ") + dlerror());

    if (report.calls != Callables)
        fail("the unload left " + std::to_string(Callables - report.calls) + " callables undone");
    if (busy && !report.sawShutdown)
        fail("work still running at the unload did not see globalInstance() return null");
    for (const char* library : {"libTrelm6Core", "libTrelm6Concurrent"}) {
        if (mapped(library))
            fail(std::string(library) + " is still loaded after dlclose()");
    }
    // Long enough for a thread left running in the unmapped code to fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!TrelmTest::eventually([&] { return TrelmTest::processThreadCount() == baseline; }))
        fail(std::to_string(TrelmTest::processThreadCount() - baseline)
             + " threads outlived the unload");
    std::printf("%d pool threads ran %d callables and were joined at the unload\n", threads,
                Callables + (busy ? 1 : 0));
    return 0;
}
