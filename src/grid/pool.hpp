// The threads the walks run on, kept across walks: a call pays for waking threads, not for starting them.
// Threads start as walks first need them and then wait for the next; a child process made by fork starts
// with a pool of its own (the parent's threads do not exist in it).
#pragma once

#include <cstddef>
#include <functional>

namespace ravelin::grid {

// Runs job(0), ..., job(count - 1) at once, each on a thread of the pool of its own, starting threads as
// needed, and returns without waiting for them. Returns how many of the jobs were handed to threads: the
// first ones, fewer than count when no more threads could be started (the others are not run). The job
// must not throw.
std::size_t runonpool(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace ravelin::grid
