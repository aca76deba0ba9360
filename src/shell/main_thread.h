// GTK is touched only on its main thread. Other threads hand their work over with these.
#pragma once

#include <functional>
#include <future>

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

} // namespace vire::shell
