// The interface between globalpool_module.cpp, a module that uses the
// default pool, and globalpool_unload.cpp, the program that loads it with
// dlopen() and unloads it.
#ifndef TRELM_TESTS_GLOBALPOOL_MODULE_H
#define TRELM_TESTS_GLOBALPOOL_MODULE_H

#include <atomic>

namespace TrelmTest {

// Written by the module's work; it lives in the program, so that the program
// can read it once the module and the libraries are gone.
struct PoolReport
{
    std::atomic<int> calls{0};
    // Set by work that was still running when the shutdown began, once
    // globalInstance() returned null to it.
    std::atomic<bool> sawShutdown{false};
};

enum class ModuleWork : int {
    // Starts the work and waits for it.
    Wait,
    // Starts the work, and one more runnable that runs until the shutdown
    // begins, and returns at once.
    Leave,
};

// Starts `count` small callables on the default pool; returns the pool's
// thread limit, or -1 without a pool.
using UseDefaultPool = int (*)(int count, ModuleWork work, PoolReport* report);
inline constexpr const char* UseDefaultPoolName = "trelmTestUseDefaultPool";

} // namespace TrelmTest

#endif // TRELM_TESTS_GLOBALPOOL_MODULE_H
