#include "runtime/runtime.hpp"

#include "host_inspect/work_pool.hpp"

#include <algorithm>
#include <exception>

namespace studio {

Runtime::~Runtime() {
  work.reset();
  io.stop();
  for (auto& worker : workers) {
    worker.join();
  }
}

host_inspect::Result<std::unique_ptr<Runtime>> build_runtime() {
  try {
    share_allocator_arenas();
    ignore_broken_pipes();
    auto runtime = std::make_unique<Runtime>();
    runtime->work.emplace(asio::make_work_guard(runtime->io));
    const unsigned count = host_inspect::usable_cpus();
    runtime->workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      runtime->workers.emplace_back([&io = runtime->io] { io.run(); });
    }
    return runtime;
  } catch (const std::exception& e) {
    return host_inspect::fail(e.what());
  }
}

}  // namespace studio
