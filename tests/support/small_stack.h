// Runs a piece of a test on a thread with a small stack, as a driver's thread
// may have, so that a walk that recurses without bound shows as a crash.
#ifndef KESTOVA_TESTS_SUPPORT_SMALL_STACK_H
#define KESTOVA_TESTS_SUPPORT_SMALL_STACK_H

#include <pthread.h>

#include <cstddef>
#include <type_traits>

namespace kstest {

// False when the thread could not be started.
template <class F> bool on_small_stack(F&& body, size_t bytes = 256 * 1024) {
    using Fn = std::remove_reference_t<F>;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    auto run = [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
    };
    pthread_t t;
    bool started = pthread_create(&t, &attr, run, static_cast<void*>(&body)) == 0;
    if (started)
        pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

} // namespace kstest

#endif
