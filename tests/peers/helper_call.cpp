// One system helper operation through the service's own client, for tests
// that must make the call as another user (setpriv) or from inside a
// namespace: prints the answer line, or "error: " and the failure.
//   orvane-helper-call <socket> <op>
#include <cstdio>

#include "internal/helper/client.hpp"
#include "internal/helper/protocol.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvane-helper-call <socket> <op>\n");
    return 2;
  }
  orvane::helper::Client client;
  client.Socket = argv[1];
  orvane::helper::Request request;
  request.Op = argv[2];
  auto answer = client.Call(orvane::Context(), request, std::chrono::seconds(30));
  if (!answer.status) {
    std::printf("error: %s\n", answer.status.error().what().c_str());
    return 1;
  }
  std::fputs(orvane::helper::Line(answer.value).c_str(), stdout);
  return 0;
}
