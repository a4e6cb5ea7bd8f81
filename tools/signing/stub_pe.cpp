// Writes a small PE32 image, one code section that only returns, for the signature
// tests to sign: Linux builds nothing else that Authenticode can sign.
//   zelvo-stub-pe OUT
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void Put16(std::vector<unsigned char>& image, std::size_t at, std::uint16_t value) {
  image[at] = static_cast<unsigned char>(value);
  image[at + 1] = static_cast<unsigned char>(value >> 8);
}
void Put32(std::vector<unsigned char>& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvo-stub-pe OUT\n");
    return 2;
  }
  std::vector<unsigned char> image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3c, 0x40);
  image[0x40] = 'P';
  image[0x41] = 'E';
  const std::size_t coff = 0x44;
  Put16(image, coff, 0x014c);       // i386
  Put16(image, coff + 2, 1);        // one section
  Put16(image, coff + 16, 0xe0);    // optional header size
  Put16(image, coff + 18, 0x0102);  // executable, 32-bit
  const std::size_t optional = coff + 20;
  Put16(image, optional, 0x10b);  // PE32
  Put32(image, optional + 4, 0x200);
  Put32(image, optional + 16, 0x1000);  // entry point
  Put32(image, optional + 20, 0x1000);
  Put32(image, optional + 24, 0x2000);
  Put32(image, optional + 28, 0x400000);
  Put32(image, optional + 32, 0x1000);
  Put32(image, optional + 36, 0x200);
  Put16(image, optional + 40, 4);
  Put16(image, optional + 48, 4);
  Put32(image, optional + 56, 0x2000);  // image size
  Put32(image, optional + 60, 0x200);   // header size
  Put16(image, optional + 68, 3);       // console
  Put32(image, optional + 72, 0x100000);
  Put32(image, optional + 76, 0x1000);
  Put32(image, optional + 80, 0x100000);
  Put32(image, optional + 84, 0x1000);
  Put32(image, optional + 92, 16);  // data directories
  const std::size_t section = optional + 0xe0;
  const char name[] = ".text";
  for (std::size_t i = 0; i < sizeof name - 1; ++i) image[section + i] = static_cast<unsigned char>(name[i]);
  Put32(image, section + 8, 0x200);
  Put32(image, section + 12, 0x1000);
  Put32(image, section + 16, 0x200);
  Put32(image, section + 20, 0x200);
  Put32(image, section + 36, 0x60000020);  // code, readable, executable
  image[0x200] = 0xc3;                       // ret
  for (std::size_t i = 0x201; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
