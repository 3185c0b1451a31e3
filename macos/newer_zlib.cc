// Built only by the Mac check, which expects the link to refuse it: crc32_combine_gen came
// with zlib 1.2.12, after the zlib 1.2.11 of the deployment target (whose header the
// toolchain's Darwin headers hold, so it is declared here).
extern "C" unsigned long crc32_combine_gen(long length);

int main() { return crc32_combine_gen(16) != 0 ? 0 : 1; }
