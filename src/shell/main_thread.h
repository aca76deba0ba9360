// GTK is touched only on its main thread. Other threads hand their work over with these.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace vire::shell {

using Work = std::function<void()>;

// Queued on the default main context, never run in place: a thread that could acquire the
// context before the loop runs must not touch GTK.
void onMainThread(Work work);

// Runs work on the main thread and waits for the value it sets. Never call it from the main
// thread itself.
template <class T> T onMainThreadAndWait(std::function<void(std::promise<T>&)> work) {
    std::promise<T> result;
    std::future<T> done = result.get_future();
    onMainThread([&] { work(result); });
    return done.get();
}

// The same, waiting at most limit: nothing when no value came by then. Work still queued at that
// point is skipped; work already under way keeps the promise alive through its own reference, so
// a value it sets later (from a GTK callback, say) lands harmlessly.
template <class T>
std::optional<T> onMainThreadWithin(std::chrono::milliseconds limit,
                                    std::function<void(std::shared_ptr<std::promise<T>>)> work) {
    struct Call {
        std::promise<T> result;
        std::atomic<bool> abandoned{false};
    };
    const auto call = std::make_shared<Call>();
    std::future<T> done = call->result.get_future();
    onMainThread([call, work = std::move(work)] {
        if (!call->abandoned) work(std::shared_ptr<std::promise<T>>(call, &call->result));
    });
    if (done.wait_for(limit) == std::future_status::ready) return done.get();
    call->abandoned = true;
    return std::nullopt;
}

} // namespace vire::shell
