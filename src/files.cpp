/*
 * Repeats a file operation while its error is transient, pausing between tries until a deadline.
 */
#include "files.hpp"

#include <algorithm>
#include <thread>

namespace qz::platform {

FileResult<void> patiently(const std::function<FileResult<void>()>& op,
                           std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + patience;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    auto result = op();
    if (result || !isTransientFileError(result.error().code)) return result;
    // Rounded up: the whole patience passes before the last failure is reported.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return result;
    // With 50 ms of patience the pauses are 20 ms and then about 30, so op gets a last try at the
    // deadline.
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace qz::platform
