#include "runtime.hpp"

#include <algorithm>
#include <system_error>

namespace studio {

host_inspect::Result<void> start_workers(Runtime& runtime) {
  if (!runtime.workers.empty()) {
    return {};
  }
  const unsigned count = std::max(1U, std::thread::hardware_concurrency());
  runtime.work.emplace(asio::make_work_guard(runtime.io));
  try {
    runtime.workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      runtime.workers.emplace_back([&io = runtime.io] { io.run(); });
    }
  } catch (const std::system_error& e) {
    stop_runtime(runtime);
    return host_inspect::fail(e.what());
  }
  return {};
}

void stop_runtime(Runtime& runtime) {
  runtime.work.reset();
  runtime.io.stop();
  for (auto& worker : runtime.workers) {
    worker.join();
  }
  runtime.workers.clear();
}

}  // namespace studio
