// A proxy's answer to CONNECT, on arbitrary bytes, read as the tunnel reads it: interim heads
// one after another, then the verdict. Each head read is taken whole from the front, the
// verdict depends on the head alone (not on what follows it), and a refusal's message is
// terminal-safe.

#include "fuzz_support.hpp"
#include "proxy_answer.hpp"
#include "safe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz;
  using Kind = proxy::ConnectAnswer::Kind;
  proxy::Proxy via;
  via.scheme = "http";
  via.host = "proxy.test";
  via.port = "3128";
  std::string_view rest = fuzz::asText(data, size);
  for (;;) {
    auto answer = proxy::readConnectAnswer(rest, via, "service.test:443");
    if (answer.kind == Kind::incomplete) break;
    if (answer.kind == Kind::refused) {
      fuzz::require(!answer.error.empty(), "a refusal says why");
      fuzz::require(isSafe(answer.error, false), "a refusal's message is terminal-safe",
                    answer.error);
      break;
    }
    fuzz::require(answer.length > 0 && answer.length <= rest.size(),
                  "a head read lies within the input");
    fuzz::require(answer.length <= proxy::connectAnswerHeadLimit + 4, "a head read is bounded");
    auto alone = proxy::readConnectAnswer(rest.substr(0, answer.length), via, "service.test:443");
    fuzz::require(alone.kind == answer.kind && alone.length == answer.length,
                  "the head alone gives the same verdict", rest.substr(0, answer.length));
    rest.remove_prefix(answer.length);
    if (answer.kind == Kind::established) break;
  }
  return 0;
}
