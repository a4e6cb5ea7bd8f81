// Writes a small PE32 image, one code section that only returns and a version
// resource, for the signature tests to sign: Linux builds nothing else that
// Authenticode can sign. The file version is VERSION (four numbers), 2.1.0.0 unless
// given.
//   zelvo-stub-pe OUT [VERSION]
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
  unsigned version[4] = {2, 1, 0, 0};
  if (argc < 2 || argc > 3 ||
      (argc == 3 && std::sscanf(argv[2], "%u.%u.%u.%u", &version[0], &version[1], &version[2], &version[3]) != 4)) {
    std::fprintf(stderr, "usage: zelvo-stub-pe OUT [VERSION]\n");
    return 2;
  }
  std::vector<unsigned char> image(0x600, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3c, 0x40);
  image[0x40] = 'P';
  image[0x41] = 'E';
  const std::size_t coff = 0x44;
  Put16(image, coff, 0x014c);       // i386
  Put16(image, coff + 2, 2);        // code and resources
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
  Put32(image, optional + 56, 0x3000);  // image size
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
  for (std::size_t i = 0x201; i < 0x400; ++i) image[i] = static_cast<unsigned char>(i * 7);

  // The resources: one RT_VERSION (16), name 1, language 0x409, as a linker lays
  // them out, at RVA 0x2000 from file offset 0x400.
  const std::size_t rsrc = section + 40;
  const char rsrcName[] = ".rsrc";
  for (std::size_t i = 0; i < sizeof rsrcName - 1; ++i) image[rsrc + i] = static_cast<unsigned char>(rsrcName[i]);
  Put32(image, rsrc + 8, 0x200);
  Put32(image, rsrc + 12, 0x2000);
  Put32(image, rsrc + 16, 0x200);
  Put32(image, rsrc + 20, 0x400);
  Put32(image, rsrc + 36, 0x40000040);  // initialized data, readable
  const std::size_t base = 0x400;
  const std::uint32_t subdirectory = 0x80000000u;
  Put16(image, base + 14, 1);
  Put32(image, base + 16, 16);
  Put32(image, base + 20, subdirectory | 0x18);
  Put16(image, base + 0x18 + 14, 1);
  Put32(image, base + 0x28, 1);
  Put32(image, base + 0x2c, subdirectory | 0x30);
  Put16(image, base + 0x30 + 14, 1);
  Put32(image, base + 0x40, 0x409);
  Put32(image, base + 0x44, 0x48);
  const std::size_t info = 0x58;
  const std::uint16_t infoLength = 40 + 52;
  Put32(image, base + 0x48, 0x2000 + info);
  Put32(image, base + 0x4c, infoLength);
  Put16(image, base + info, infoLength);
  Put16(image, base + info + 2, 52);
  const char key[] = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < sizeof key - 1; ++i) image[base + info + 6 + 2 * i] = static_cast<unsigned char>(key[i]);
  const std::size_t fixed = base + info + 40;
  Put32(image, fixed, 0xFEEF04BDu);
  Put32(image, fixed + 4, 0x00010000u);
  Put32(image, fixed + 8, version[0] << 16 | (version[1] & 0xFFFFu));
  Put32(image, fixed + 12, version[2] << 16 | (version[3] & 0xFFFFu));
  Put32(image, fixed + 16, version[0] << 16 | (version[1] & 0xFFFFu));
  Put32(image, fixed + 20, version[2] << 16 | (version[3] & 0xFFFFu));
  Put32(image, fixed + 24, 0x3F);
  Put32(image, fixed + 32, 0x40004);  // VOS_NT_WINDOWS32
  Put32(image, fixed + 36, 1);        // VFT_APP
  // The resource directory's entry among the data directories.
  Put32(image, optional + 96 + 2 * 8, 0x2000);
  Put32(image, optional + 96 + 2 * 8 + 4, static_cast<std::uint32_t>(info + infoLength));
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
