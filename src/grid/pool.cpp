#include "grid/pool.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace ravelin::grid {

namespace {

class Pool {
public:
    std::size_t run(std::size_t count, const std::function<void(std::size_t)>& job) {
        std::unique_lock<std::mutex> lock(mutex);
        // Every job handed over has a thread waiting for it, so that none waits behind another walk's.
        while (idle < queue.size() + count) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (...) {
                // No more threads (no memory for a stack, or the process's limit): fewer jobs.
                break;
            }
            ++idle;
        }
        const std::size_t handed = std::min(count, idle - queue.size());
        // Made before any is queued, so that running out of memory here hands over nothing.
        std::list<std::function<void()>> jobs;
        for (std::size_t k = 0; k < handed; ++k) jobs.emplace_back([job, k] { job(k); });
        queue.splice(queue.end(), jobs);
        lock.unlock();
        if (handed > 0) wake.notify_all();
        return handed;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // A timed wait, as the walks' own: the untimed one of GCC 12's libstdc++ is a symbol of
            // GLIBCXX_3.4.30, which would raise the glibc a wheel needs from 2.34 to 2.35.
            while (queue.empty()) wake.wait_for(lock, std::chrono::hours(1));
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            --idle;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            ++idle;
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::list<std::function<void()>> queue;
    // Threads waiting for a job.
    std::size_t idle = 0;
};

// Never destroyed: its threads wait for jobs until the process ends.
Pool* pool = nullptr;
std::once_flag made;

#if defined(__unix__) || defined(__APPLE__)
// The parent's pool, its threads and perhaps its locked mutex, stay behind in the child, unused.
void forked() { pool = new Pool; }
#endif

}  // namespace

std::size_t runonpool(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::call_once(made, [] {
        pool = new Pool;
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork(nullptr, nullptr, forked);
#endif
    });
    return pool->run(count, job);
}

}  // namespace ravelin::grid
