// Clones one database with CloneDatabase, for bench/clone.sh.
// Usage: vesk_bench_clone <compose-project> <source> <target>
#include <cstdio>

#include "postgres/session.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <compose-project> <source> <target>\n", argv[0]);
    return 2;
  }
  auto st = vesk::postgres::CloneDatabase(argv[1], argv[2], argv[3]);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
