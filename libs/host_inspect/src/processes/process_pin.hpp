// A handle that keeps hold of one process rather than of its PID: a pidfd on
// Linux, a process handle on Windows. Whatever is asked through it (is it
// still running, end it) reaches that process or nothing, never another one
// that took its PID later.
#pragma once

#include <cstdint>
#include <utility>

namespace host_inspect {

// Move-only; closed when its owner goes away.
class ProcessPin {
 public:
  ProcessPin() = default;
  // Takes a pidfd (Linux) or a process HANDLE (Windows) as an integer.
  explicit ProcessPin(std::intptr_t raw) : m_raw(raw) {}
  ProcessPin(ProcessPin&& other) noexcept : m_raw(std::exchange(other.m_raw, k_none)) {}
  ProcessPin& operator=(ProcessPin&& other) noexcept {
    if (this != &other) {
      close();
      m_raw = std::exchange(other.m_raw, k_none);
    }
    return *this;
  }
  ProcessPin(const ProcessPin&) = delete;
  ProcessPin& operator=(const ProcessPin&) = delete;
  ~ProcessPin() { close(); }

  std::intptr_t get() const { return m_raw; }
  explicit operator bool() const { return m_raw != k_none; }

 private:
  static constexpr std::intptr_t k_none = -1;
  void close();  // per platform
  std::intptr_t m_raw = k_none;
};

// A pin on the process that has `pid` now; an empty one when there is none
// (it has ended, or the PID is a thread's) or none can be had (no pidfds,
// no access, no descriptors left), with errno saying which on Linux.
ProcessPin pin_process(std::uint32_t pid);

// Whether the pinned process is still running (not ended, not a zombie).
bool pinned_process_running(const ProcessPin& pin);

}  // namespace host_inspect
