/*
 * Runs the work on a POSIX thread with the requested stack size and learns through a condition
 * variable whether it ended in time. Caller and thread each hold a shared_ptr to the same Job, so
 * whichever lets go last frees it.
 */
#include "support/BoundedThread.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
// Shared with the thread, which may outlive the caller's wait.
struct Job
{
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
};

void* runJob(void* argument)
{
    const std::unique_ptr<std::shared_ptr<Job>> handle(static_cast<std::shared_ptr<Job>*>(argument));
    const auto job = *handle;
    job->work();

    const std::lock_guard lock(job->mutex);
    job->finished = true;
    job->finishedChanged.notify_all();
    return nullptr;
}
} // namespace

bool finishesOnThread(std::function<void()> work, std::chrono::milliseconds limit, std::size_t stackBytes)
{
    auto job = std::make_shared<Job>();
    job->work = std::move(work);

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;

    pthread_t thread {};
    // pthread_create passes one raw pointer, so the thread owns this handle once it is created;
    // otherwise it is deleted below.
    auto* handle = new std::shared_ptr<Job>(job);
    const auto created = pthread_attr_setstacksize(&attributes, stackBytes) == 0
                         && pthread_create(&thread, &attributes, runJob, handle) == 0;
    pthread_attr_destroy(&attributes);
    if (! created)
    {
        delete handle;
        return false;
    }

    bool finished = false;
    {
        std::unique_lock lock(job->mutex);
        // The predicate covers work that finished before this wait began, as well as spurious
        // wake-ups.
        finished = job->finishedChanged.wait_for(lock, limit, [&] { return job->finished; });
    }

    if (finished)
        pthread_join(thread, nullptr);
    else
        pthread_detach(thread);

    return finished;
}
