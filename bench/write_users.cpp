// Writes a users.json of N accounts in the server's written form, for
// bench/slow_work's accounts-scale table: names "seed<i>", each with a
// well-formed record of the server's settings (its tag matches no password).
// Usage: write_users <file> <accounts>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file> <accounts>\n", argv[0]);
    return 2;
  }
  const long accounts = std::atol(argv[2]);
  std::ofstream out(argv[1], std::ios::binary);
  if (accounts <= 0) {
    out << "{}";
    return out ? 0 : 1;
  }
  const std::string record = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(43, 'A') + "$" + std::string(43, 'B');
  out << "{\n";
  for (long i = 0; i < accounts; ++i) {
    out << "  \"seed" << i << "\": \"" << record << (i + 1 < accounts ? "\",\n" : "\"\n");
  }
  out << "}";
  return out ? 0 : 1;
}
