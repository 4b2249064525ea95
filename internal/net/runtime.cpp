/*
 * Keeps a pool of threads inside one io_context until Stop, with a work guard so that run() does
 * not return while there is nothing to do.
 */
#include "internal/net/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::net {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> threads;
  std::mutex mu;  // guards stopping
  bool stopped = false;
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  // Zero or a negative count still gives one thread.
  for (int i = 0; i < std::max(1, options.threads); ++i)
    impl_->threads.emplace_back([this] {
      // A handler that throws would end the thread; our handlers catch their own.
      for (;;) {
        try {
          impl_->io.run();
          // run() returns normally once the context is stopped; after an exception the loop enters
          // it again.
          return;
        } catch (...) {
        }
      }
    });
}

Runtime::~Runtime() { Stop(); }

asio::io_context& Runtime::Io() { return impl_->io; }

void Runtime::Stop() {
  // Held through the joins, so a second caller returns only when the threads are gone.
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace orvane::net
