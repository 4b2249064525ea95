// Test-only: records the cameras of a database with the ingest manager until
// it is killed, so a test can kill a recording process in mid-segment.
//   retention-record-child <database> <recordings folder>
// Prints "RECORDING" once the manager has started.
#include <unistd.h>

#include <cstdio>

#include "internal/base/context.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: retention-record-child <database> <recordings folder>\n");
    return 2;
  }
  auto store = store::Store::Open(argv[1]);
  auto box = secrets::Box::New(std::string(32, 'k'));
  if (!store || !box) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  storage::Storage storage(argv[2], "");
  ingest::Manager manager(**store, *box, storage, nullptr);
  if (auto s = manager.Start(Background()); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().what().c_str());
    return 1;
  }
  std::printf("RECORDING\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until SIGKILL
}
