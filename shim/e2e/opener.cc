// The end-to-end tests' opener: instead of launching a browser, it records its arguments,
// one a line, in "opener-args" in its working directory (the shim's, which the test
// chooses). The file appears whole, through a rename.

#include <cstdio>

int main(int argc, char** argv) {
  std::FILE* out = std::fopen("opener-args.part", "w");
  if (out == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  if (std::fclose(out) != 0) return 1;
  return std::rename("opener-args.part", "opener-args") == 0 ? 0 : 1;
}
